/*
 * Keeps the engine's single last-error record and turns it into text. err_set overwrites the
 * record on each real failure, and the text routines read it afterwards without clearing it, so
 * they show the latest failure however long ago it happened. The two report routines build a
 * std::string and share one bounded copy into the caller's buffer.
 */
#include "isam/errstat.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"

// Code 0 here means that nothing has been recorded yet; the report routines test for it.
ErrorStatus error_status = {0, 0, 0, nullptr};

namespace {
constexpr int kTextSize = 66;
char text_buffer[kTextSize];

// printf's %s with a null pointer is undefined; the record's texts show "(null)".
const char *path_text() {
  return error_status.source_file != nullptr ? error_status.source_file : "(null)";
}
}  // namespace

extern "C" int16_t err_set(const char *source_file, int16_t routine, int16_t code, int16_t line) {
  // Leaves before any field is touched, so the innermost failure's record survives while -1 still
  // travels up.
  if (code == 0) return -1;
  error_status.source_file = source_file;
  error_status.code = code;
  error_status.line = line;
  error_status.routine = routine;
  return -1;
}

extern "C" const char *err_text(void) {
  // snprintf cuts a long path to fit: with four-character numbers, 41 characters of it remain.
  std::snprintf(text_buffer, sizeof text_buffer, "Error %4d (line %4d, %s)", error_status.code,
                error_status.line, path_text());
  return text_buffer;
}

namespace {

size_t put_text(const std::string &text, char *out, size_t size) {
  if (out != nullptr && size > 0) {
    // Keeps one byte for the terminator: "no error is recorded" with size 8 copies 7 characters
    // and still returns 20, so a result of size or more means the text was cut.
    const size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
  }
  return text.size();
}

std::string reference_text() {
  if (error_status.code == 0) return std::string();
  return "(engine error " + std::to_string(error_status.code) + " in routine " +
         std::to_string(error_status.routine) + ")";
}

}  // namespace

extern "C" size_t err_reference(char *out, size_t size) {
  return put_text(reference_text(), out, size);
}

extern "C" size_t err_report(char *out, size_t size) {
  if (error_status.code == 0) return put_text("no error is recorded", out, size);
  const char *sentence = err_describe(error_status.code);
  const std::string said = sentence != nullptr
                               ? std::string(sentence)
                               : std::string("a failure the engine does not describe");
  return put_text(said + " " + reference_text(), out, size);
}

extern "C" void err_print(void) {
  std::printf("Error %d: line %d of %s\n", error_status.code, error_status.line, path_text());
}

extern "C" int16_t err_read_code(int32_t result) {
  // Call this only after a transfer is known to have failed, since even a full count would yield
  // the short-read code.
  return static_cast<int16_t>(result == PLAT_SEEK_FAILED ? ERR_SEEK : ERR_SHORT_READ);
}

extern "C" int16_t err_write_code(int32_t result) {
  return static_cast<int16_t>(result == PLAT_SEEK_FAILED ? ERR_SEEK : ERR_SHORT_WRITE);
}
