// convfile: upgrades the news add-on's files in the current directory, in
// place. No arguments or environment are read.
#include "console/console.h"
#include "convfile/convfile.h"
#include "convfile/news.h"
#include "isam/vlen3_warning.h"

int main() {
  con_init();
  // A run ended by a signal says so below its screen, with the way back.
  con_set_stop_note("convfile stopped part way; " CV_NEXT_STEP);
  // The store's warnings take their place among the progress lines.
  vlen_set_warning_sink(con_print_text);
  if (!cv_check_names()) return CV_EXIT_REFUSED;
  cv_convert_options();
  cv_convert_news();
  return 0;
}
