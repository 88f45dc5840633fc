// Record bytes written as hex digits, two a byte, the high half first,
// either case: checked and decoded sixteen digits at a time.
#ifndef TOOLS_ISAMTOOL_HEXDIGITS_H
#define TOOLS_ISAMTOOL_HEXDIGITS_H

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace isamtool {

// True when every character of `digits` is one of 0-9, a-f, A-F.
bool hex_digits_only(std::string_view digits);

// The bytes of an even number of digits into out (digits.size() / 2 of
// them); false, with out holding unspecified bytes, when a character is no
// hex digit. Exactly the strings hex_digits_only accepts decode.
bool decode_hex_digits(std::string_view digits, uint8_t *out);

// The value of one digit, or -1.
int hex_digit_value(char c);

}  // namespace isamtool

#endif
