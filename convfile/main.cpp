// convfile: upgrades the news add-on's files in the current directory, in
// place. No arguments or environment are read.
#include "console/console.h"
#include "convfile/convfile.h"
#include "convfile/news.h"

int main() {
  con_init();
  if (!cv_check_names()) return CV_EXIT_REFUSED;
  cv_convert_options();
  cv_convert_news();
  return 0;
}
