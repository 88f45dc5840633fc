#include "target.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/harness/harness.h"

namespace fuzzing {

namespace {

// Flags of libFuzzer whose value is a path.
constexpr const char *kPathFlags[] = {
    "-artifact_prefix=",    "-exact_artifact_path=", "-dict=",
    "-merge_control_file=", "-features_dir=",        "-seed_inputs="};

std::vector<std::string> arguments;
std::vector<char *> pointers;

std::string absolute(const std::string &base, const std::string &path) {
  if (path.empty() || path[0] == '/') return path;
  return base + "/" + path;
}

// The replays work in a private directory, so every path libFuzzer is given
// (corpus folders, artifact prefix, ...) is made absolute first, and
// findings land in the directory the program was started from unless the
// caller says otherwise.
void make_paths_absolute(int *argc, char ***argv) {
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return;
  const std::string base = cwd;
  bool artifact_prefix = false;
  for (int i = 0; i < *argc; ++i) {
    std::string arg = (*argv)[i];
    if (i > 0 && arg[0] != '-') {
      arg = absolute(base, arg);
    } else {
      for (const char *flag : kPathFlags) {
        const size_t n = std::strlen(flag);
        if (arg.compare(0, n, flag) == 0) {
          arg = flag + absolute(base, arg.substr(n));
          if (std::strcmp(flag, "-artifact_prefix=") == 0) artifact_prefix = true;
        }
      }
    }
    arguments.push_back(arg);
  }
  if (!artifact_prefix) arguments.insert(arguments.begin() + 1, "-artifact_prefix=" + base + "/");
  for (std::string &arg : arguments) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  *argc = static_cast<int>(arguments.size());
  *argv = pointers.data();
}

}  // namespace

void start_fuzzing(int *argc, char ***argv) {
  if (argc != nullptr && argv != nullptr) make_paths_absolute(argc, argv);
  std::fflush(stdout);
  const int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
}

void in_private_directory() {
  static bool entered = false;
  if (entered) return;
  if (!enter_private_directory()) {
    std::perror("fuzz: temporary directory");
    std::exit(1);
  }
  entered = true;
}

void require(bool holds, const char *what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz finding: %s\n", what);
  std::abort();
}

}  // namespace fuzzing
