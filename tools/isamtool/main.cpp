// isamtool: looks inside ISAM databases, checks them and gets their data
// out, without ever changing a file; only news-restore renames files, to put
// the old news database back after a conversion that did not finish.
#include <iostream>

#include "tools/isamtool/commands.h"

int main(int argc, char **argv) {
  return isamtool::isamtool_main(argc, argv, std::cout, std::cerr);
}
