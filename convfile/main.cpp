// convfile: upgrades the news add-on's files in the current directory, in
// place. No arguments or environment are read.
#include "console/console.h"
#include "convfile/convfile.h"

int main() {
  con_init();
  cv_convert_options();
  // The news text database conversion (cv_convert_news) runs here, once it
  // is written.
  return 0;
}
