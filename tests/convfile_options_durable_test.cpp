// The converter replacing a PAGEWIRE.OPT longer than its record, as the
// kernel sees it: PAGEWIRE.OP$ is synced before it is renamed over
// PAGEWIRE.OPT, and the directory after, so a crash right after the step
// cannot leave the name on an empty file. Needs strace; skipped without.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/tempdir.h"

namespace {

using testsupport::run_program;

// Places in the trace of the calls that matter, -1 for none.
struct Order {
  int sync_new = -1;
  int rename = -1;
  int sync_directory = -1;
};

Order order_of(const std::string &trace_path) {
  const std::regex open_call(R"re(open(?:at)?\((?:AT_FDCWD, )?"([^"]*)".*\)\s*= (\d+))re");
  const std::regex sync_call(R"re(f(?:data)?sync\((\d+)\)\s*= 0)re");
  const std::regex rename_call(
      R"re(rename(?:at2?)?\(.*"PAGEWIRE\.OP\$".*"PAGEWIRE\.OPT".*\)\s*= 0)re");
  std::map<std::string, std::string> names;  // fd -> the name it was opened by
  Order order;
  std::ifstream trace(trace_path);
  std::string line;
  std::smatch m;
  for (int at = 0; std::getline(trace, line); ++at) {
    if (std::regex_search(line, m, open_call)) {
      names[m[2]] = m[1];
    } else if (std::regex_search(line, m, sync_call)) {
      const std::string &name = names[m[1]];
      if (name == "PAGEWIRE.OP$") order.sync_new = at;
      if (name == "." && order.rename >= 0 && order.sync_directory < 0) order.sync_directory = at;
    } else if (std::regex_search(line, rename_call)) {
      order.rename = at;
    }
  }
  return order;
}

class OptionFileDurable : public testsupport::InTempDir {};

TEST_F(OptionFileDurable, TheNewFileIsSyncedBeforeTheRenameAndTheDirectoryAfter) {
  if (run_program({"strace", "-o", "/dev/null", "true"}).exit_status != 0) {
    GTEST_SKIP() << "strace is missing or may not trace here";
  }
  std::vector<uint8_t> old(230);
  for (size_t i = 0; i < old.size(); ++i) old[i] = static_cast<uint8_t>(i * 3);
  testsupport::write_file("PAGEWIRE.OPT", old);
  // The leak checker of a sanitizer build cannot run under a tracer: it is
  // turned off for the traced program (other builds ignore the setting).
  const auto r =
      run_program({"env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-o", "trace.txt", "-e",
                   "trace=open,openat,fsync,fdatasync,rename,renameat,renameat2", CONVFILE_BIN});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  ASSERT_EQ(testsupport::read_file("PAGEWIRE.OPT").size(), 150u) << "the file was replaced";
  const Order o = order_of("trace.txt");
  ASSERT_GE(o.rename, 0);
  EXPECT_GE(o.sync_new, 0) << "PAGEWIRE.OP$ was never synced";
  EXPECT_LT(o.sync_new, o.rename);
  EXPECT_GT(o.sync_directory, o.rename) << "the directory was not synced after the rename";
}

}  // namespace
