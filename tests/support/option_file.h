// The option record conversion as the tests see it: the lines it prints,
// the record it must leave in PAGEWIRE.OPT, and a run of it in this process.
#ifndef TESTS_SUPPORT_OPTION_FILE_H
#define TESTS_SUPPORT_OPTION_FILE_H

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

inline constexpr char kOptionBanner[] = "\n\nOption Record conversion \n";
inline constexpr char kOptionSuccess[] = "Option Record successuflly updated";

// What a converted PAGEWIRE.OPT holds: the old first 150 bytes (zeros where
// the file was shorter) with the settings the conversion gives fixed values.
std::vector<uint8_t> converted_options(const std::vector<uint8_t> &old);

// What the option conversion printed.
struct OptionOutput {
  std::string out;
  std::string err;
};

// Converts the option file of the current directory in this process, its
// standard output and error captured.
OptionOutput convert_options_here();

}  // namespace testsupport

#endif
