// isamtool: looks inside ISAM databases, checks them and gets their data
// out, without ever changing a file.
#include <iostream>

#include "tools/isamtool/commands.h"

int main(int argc, char **argv) {
  return isamtool::isamtool_main(argc, argv, std::cout, std::cerr);
}
