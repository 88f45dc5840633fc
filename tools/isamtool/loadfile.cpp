#include "tools/isamtool/loadfile.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "tools/isamtool/explain.h"
#include "tools/isamtool/hexdigits.h"
#include "tools/isamtool/progress.h"
#include "tools/isamtool/shape.h"
#include "tools/isamtool/text.h"

namespace isamtool {

namespace {

using Json = nlohmann::ordered_json;

constexpr size_t kLongestLine = kLongestLoadLine;
// A positioned read of the input takes this much at a time when it reads
// on, and a jump (a line read again by its offset) as much as a line
// usually is, so that a record costs its own bytes.
constexpr uint32_t kWindow = 64u << 10;
constexpr uint32_t kJumpWindow = 4u << 10;
// A file read where it lies is below this (the platform's offsets are 32-bit).
constexpr uint64_t kReadWhereItLies = uint64_t{1} << 32;

std::string one_line(const Json &j) {
  // The indent of -1 keeps the object on one line, which the format depends on. Bytes that are not
  // valid UTF-8 are replaced; the library's default would throw.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool from_hex(const std::string &s, std::vector<uint8_t> &out, std::string &why) {
  if (s.size() % 2 != 0) {
    why = "\"hex\" has an odd number of digits";
    return false;
  }
  out.resize(s.size() / 2);
  if (!decode_hex_digits(s, out.data())) {
    size_t i = 0;
    while (hex_digit_value(s[i]) >= 0 && hex_digit_value(s[i + 1]) >= 0) i += 2;
    why = "\"hex\" holds a character that is not a hex digit at " + std::to_string(i);
    return false;
  }
  return true;
}

// UTF-8 of code points below 256 back to the bytes of those values.
bool from_latin1(const std::string &s, std::vector<uint8_t> &out, std::string &why) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      out.push_back(c);
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < s.size() &&
               (static_cast<uint8_t>(s[i + 1]) & 0xC0) == 0x80) {
      // The lead byte gives the top two bits and the next byte the low six: C3 A9 gives 0xC0 |
      // 0x29, the byte 0xE9. No other lead bytes encode values from 0x80 to 0xFF.
      out.push_back(
          static_cast<uint8_t>((c & 0x03) << 6 | (static_cast<uint8_t>(s[i + 1]) & 0x3F)));
      ++i;
    } else {
      why = "\"text\" holds a character above U+00FF, which is no byte";
      return false;
    }
  }
  return true;
}

bool optional_u32(const Json &j, const char *name, uint32_t &out, std::string &why) {
  out = 0;
  if (!j.contains(name)) return true;
  // The type is tested first, which refuses negative numbers, fractions and strings. The range is
  // tested on 64 bits, before the cast could turn 4294967296 into 0. A written 0 is refused
  // because 0 in out stands for a member that is absent.
  if (!j[name].is_number_unsigned() || j[name].get<uint64_t>() > UINT32_MAX ||
      j[name].get<uint64_t>() == 0) {
    why = std::string("\"") + name + "\" must be a number from 1 to 4294967295";
    return false;
  }
  out = static_cast<uint32_t>(j[name].get<uint64_t>());
  return true;
}

bool record_from(const Json &j, Incoming &r, std::string &why) {
  if (!j.is_object()) {
    why = "not a JSON object";
    return false;
  }
  if (!optional_u32(j, "address", r.address, why) || !optional_u32(j, "serial", r.serial, why)) {
    return false;
  }
  const bool has_hex = j.contains("hex");
  const bool has_text = j.contains("text");
  // Equal flags mean both or neither; exactly one form must be present.
  if (has_hex == has_text) {
    why = "a record needs its bytes as \"hex\" or as \"text\"";
    return false;
  }
  const Json &bytes = has_hex ? j["hex"] : j["text"];
  if (!bytes.is_string()) {
    why = std::string("\"") + (has_hex ? "hex" : "text") + "\" must be a string";
    return false;
  }
  if (!(has_hex ? from_hex(bytes.get<std::string>(), r.user, why)
                : from_latin1(bytes.get<std::string>(), r.user, why))) {
    return false;
  }
  // The length may be left out, but when given it must match, which catches bytes lost or added by
  // editing. Other members, such as the "key" that dump writes, are ignored.
  if (j.contains("length") &&
      (!j["length"].is_number_unsigned() || j["length"].get<uint64_t>() != r.user.size())) {
    why = "\"length\" is not the number of the record's bytes (" + std::to_string(r.user.size()) +
          ")";
    return false;
  }
  return true;
}

}  // namespace

std::string definition_line(const Database &db) {
  RepairShape shape = empty_shape();
  char why[1024];
  if (repair_shape_of(db.name().c_str(), &shape, why, sizeof why) == 0) {
    std::string line(repair_definition_line(&shape, nullptr, 0), '\0');
    repair_definition_line(&shape, line.data(), static_cast<uint32_t>(line.size() + 1));
    return line;
  }
  Json j;
  j["definition"] = nullptr;
  j["problem"] = why;
  return one_line(j);
}

LoadInput::~LoadInput() {
  if (handle_ >= 0) plat_close(handle_);
}

bool LoadInput::open(const std::string &path, std::string &why) {
  if (path == "-") {
    text_.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    if (std::cin.bad()) {
      why = "the input cannot be read";
      return false;
    }
    held_ = true;
    size_ = text_.size();
    return true;
  }
  // A pipe (or a terminal) is read to its end as it comes: it has no size to
  // hold the read to, and looking at its first bytes would take them.
  struct stat st;
  const bool stream =
      ::stat(path.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode));
  FileFacts facts;
  if (!stream) {
    facts = file_facts(path);
    if (facts.kind != FileKind::kFile) {
      why = path + " " + facts_sentence(facts);
      return false;
    }
  }
  if (!stream && static_cast<uint64_t>(facts.size) < kReadWhereItLies) {
    handle_ = plat_open_read(path.c_str());
    if (handle_ < 0) {
      why = path + " cannot be opened";
      return false;
    }
    const int64_t size = plat_size(handle_);
    if (size != facts.size) {
      why = path + " cannot be read";
      return false;
    }
    size_ = static_cast<uint64_t>(size);
    return true;
  }
  FILE *f = plat_stream_open(path.c_str(), "rb");
  if (f == nullptr) {
    why = path + " cannot be opened";
    return false;
  }
  char chunk[65536];
  size_t got = 0;
  while ((got = plat_stream_read(chunk, 1, sizeof chunk, f)) > 0) text_.append(chunk, got);
  // A failed read may end the stream as the end of the file would: only
  // the whole of it, as large as the file was found, is taken.
  const bool failed =
      std::ferror(f) != 0 || (!stream && static_cast<int64_t>(text_.size()) != facts.size);
  plat_stream_close(f);
  if (failed) {
    why = path + " cannot be read";
    return false;
  }
  held_ = true;
  size_ = text_.size();
  return true;
}

// Reads on from the end of the window: up to `span` bytes more (or what
// a short read gives) after the ones it holds; false when the read fails
// or gives nothing.
bool LoadInput::read_on(size_t span) {
  const uint64_t end = start_ + have_;
  const auto want = static_cast<uint32_t>(std::min<uint64_t>(span, size_ - end));
  if (window_.size() < have_ + want) window_.resize(have_ + want);
  const int32_t got =
      plat_read_at(handle_, static_cast<uint32_t>(end), window_.data() + have_, want);
  if (got <= 0) {
    failed_ = true;
    have_ = 0;
    return false;
  }
  have_ += static_cast<size_t>(got);
  return true;
}

bool LoadInput::line_at(uint64_t offset, std::string_view &text, uint64_t &next, size_t expected) {
  text = {};
  if (failed_ || offset >= size_) return false;
  if (held_) {
    const char *line = text_.data() + offset;
    const auto most = static_cast<size_t>(std::min<uint64_t>(size_ - offset, kLongestLine + 1));
    const auto *end = static_cast<const char *>(std::memchr(line, '\n', most));
    text = {line, end != nullptr ? static_cast<size_t>(end - line) : most};
    next = offset + text.size() + (end != nullptr ? 1 : 0);
    return true;
  }
  // Reading on, the window goes on from its end; after a jump it starts at
  // the line, as long as the line when that is known.
  size_t span = kWindow;
  if (offset < start_ || offset >= start_ + have_) {
    if (offset != start_ + have_) span = expected != 0 ? expected + 1 : kJumpWindow;
    start_ = offset;
    have_ = 0;
  }
  size_t searched = 0;  // bytes of the line already searched for its end
  for (;;) {
    const auto from = static_cast<size_t>(offset - start_);
    const size_t held = have_ - from;
    const size_t most = std::min(held, kLongestLine + 1);
    const char *line = window_.data() + from;
    const auto *end =
        most > searched
            ? static_cast<const char *>(std::memchr(line + searched, '\n', most - searched))
            : nullptr;
    if (end != nullptr) {
      text = {line, static_cast<size_t>(end - line)};
      next = offset + text.size() + 1;
      return true;
    }
    searched = most;
    if (held > kLongestLine || start_ + have_ >= size_) {
      text = {line, most};
      next = offset + most;
      return true;
    }
    // The line goes on past the window: what the window holds of it moves
    // to its front, and the rest is read after it.
    if (from > 0) {
      std::memmove(window_.data(), line, held);
      start_ = offset;
      have_ = held;
    }
    if (!read_on(span)) return false;
    span = kWindow;
  }
}

namespace {

// A record line wholly in the form the dump writes, read without the JSON
// parser:
//   {"address":A,"serial":S,"length":L,"key":"K","hex":"H"}
// with "key" left out or made of printable ASCII without quote or
// backslash, A and S from 1 to 4294967295 without leading zeros, and L the
// bytes H holds. Such a line is JSON that the parser reads to the same
// record when H is all hex digits; the digits are left to the caller.
// Anything else (false) goes to the parser, which says what is wrong with
// it.
struct DumpForm {
  uint32_t address = 0;
  uint32_t serial = 0;
  std::string_view hex;
};

bool dump_form(std::string_view t, DumpForm &f) {
  size_t at = 0;
  const auto literal = [&](std::string_view s) {
    if (t.substr(at, s.size()) != s) return false;
    at += s.size();
    return true;
  };
  const auto number = [&](uint64_t &v) {
    const size_t start = at;
    v = 0;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9' && at - start < 11) {
      v = v * 10 + static_cast<uint64_t>(t[at] - '0');
      ++at;
    }
    const size_t n = at - start;
    return n > 0 && n <= 10 && (t[start] != '0' || n == 1);
  };
  uint64_t address = 0, serial = 0, length = 0;
  if (!literal("{\"address\":") || !number(address) || !literal(",\"serial\":") ||
      !number(serial) || !literal(",\"length\":") || !number(length) || !literal(",")) {
    return false;
  }
  if (literal("\"key\":\"")) {
    while (at < t.size() && t[at] != '"') {
      if (t[at] < 0x20 || t[at] > 0x7E || t[at] == '\\') return false;
      ++at;
    }
    if (!literal("\",")) return false;
  }
  if (!literal("\"hex\":\"") || t.size() < at + 2 || t.substr(t.size() - 2) != "\"}") {
    return false;
  }
  const size_t digits = t.size() - 2 - at;
  if (digits % 2 != 0 || digits / 2 != length || address == 0 || address > UINT32_MAX ||
      serial == 0 || serial > UINT32_MAX) {
    return false;
  }
  f.address = static_cast<uint32_t>(address);
  f.serial = static_cast<uint32_t>(serial);
  f.hex = t.substr(at, digits);
  return true;
}

bool parsed_record_line(std::string_view text, Incoming &record, std::string &why) {
  if (text.empty()) {
    why = "empty";
    return false;
  }
  const Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) {
    why = "not JSON";
    return false;
  }
  return record_from(j, record, why);
}

// What record_line says of the line, without decoding the bytes of a line
// in the dump's form: the same lines pass, and a line that does not pass
// has the same why.
bool checked_record_line(std::string_view text, LoadLine &line, Incoming &scratch,
                         std::string &why) {
  DumpForm f;
  if (dump_form(text, f) && hex_digits_only(f.hex)) {
    line.address = f.address;
    line.serial = f.serial;
    return true;
  }
  if (!parsed_record_line(text, scratch, why)) return false;
  line.address = scratch.address;
  line.serial = scratch.serial;
  return true;
}

}  // namespace

bool record_line(std::string_view text, Incoming &record, std::string &why) {
  DumpForm f;
  if (dump_form(text, f)) {
    record.user.resize(f.hex.size() / 2);
    if (decode_hex_digits(f.hex, record.user.data())) {
      record.address = f.address;
      record.serial = f.serial;
      return true;
    }
  }
  return parsed_record_line(text, record, why);
}

bool check_load_file(LoadInput &in, RepairShape &shape, std::vector<LoadLine> &lines,
                     std::string &why) {
  std::string_view text;
  size_t line = 0;
  bool have_definition = false;
  // Every line is checked before anything is built: on a large dump this
  // is most of a load's time.
  Progress progress("checking the input", in.size(), Progress::Unit::kBytes);
  Incoming scratch;
  uint64_t offset = 0, next = 0;
  const auto at = [&line]() { return "line " + std::to_string(line) + ": "; };
  for (; in.line_at(offset, text, next); offset = next) {
    ++line;
    progress.step(next);
    if (text.size() > kLongestLine) {
      why = at() + "longer than any record line can be";
      return false;
    }
    if (!have_definition) {
      const Json j = Json::parse(text.begin(), text.end(), nullptr, false);
      if (j.is_discarded()) {
        why = at() + "not JSON";
        return false;
      }
      if (j.is_object() && j.contains("problem") && j["problem"].is_string() &&
          j.contains("definition") && j["definition"].is_null()) {
        why = at() + "the dump could not read the definition: " + j["problem"].get<std::string>();
        return false;
      }
      if (!shape_from_json(j, shape, why)) {
        why = at() + why;
        return false;
      }
      have_definition = true;
      continue;
    }
    LoadLine l;
    if (!checked_record_line(text, l, scratch, why)) {
      why = at() + why;
      return false;
    }
    l.offset = offset & kLoadOffsetMask;
    l.length = text.size() & kLoadLengthMask;
    lines.push_back(l);
  }
  if (in.failed()) {
    why = "the file cannot be read";
    return false;
  }
  if (!have_definition) {
    why = "line 1: missing; the first line must be the definition";
    return false;
  }
  return true;
}

}  // namespace isamtool
