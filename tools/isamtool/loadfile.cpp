#include "tools/isamtool/loadfile.h"

#include <nlohmann/json.hpp>

#include "tools/isamtool/progress.h"
#include "tools/isamtool/shape.h"
#include "tools/isamtool/text.h"

namespace isamtool {

namespace {

using Json = nlohmann::ordered_json;

constexpr size_t kLongestLine = 1u << 20;  // far above the longest record as hex

std::string one_line(const Json &j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool from_hex(const std::string &s, std::vector<uint8_t> &out, std::string &why) {
  if (s.size() % 2 != 0) {
    why = "\"hex\" has an odd number of digits";
    return false;
  }
  out.clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    const int hi = hex_digit(s[i]);
    const int lo = hex_digit(s[i + 1]);
    if (hi < 0 || lo < 0) {
      why = "\"hex\" holds a character that is not a hex digit at " + std::to_string(i);
      return false;
    }
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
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
  if (j.contains("length") &&
      (!j["length"].is_number_unsigned() || j["length"].get<uint64_t>() != r.user.size())) {
    why = "\"length\" is not the number of the record's bytes (" + std::to_string(r.user.size()) +
          ")";
    return false;
  }
  return true;
}

// The bytes the stream holds from where it stands, or 0 when it cannot
// tell (a pipe).
uint64_t bytes_left(std::istream &in) {
  if (!in.good()) return 0;
  const std::istream::pos_type here = in.tellg();
  if (here == std::istream::pos_type(-1)) return 0;
  in.seekg(0, std::ios::end);
  const std::istream::pos_type end = in.tellg();
  in.clear();
  in.seekg(here);
  if (end == std::istream::pos_type(-1) || end < here || !in.good()) {
    in.clear();
    return 0;
  }
  return static_cast<uint64_t>(end - here);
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

bool read_load_file(std::istream &in, RepairShape &shape, std::vector<LoadRecord> &records,
                    std::string &why) {
  std::string text;
  size_t line = 0;
  bool have_definition = false;
  // Every line is checked before anything is built: on a large dump this
  // is most of a load's time.
  Progress progress("checking the input", bytes_left(in), Progress::Unit::kBytes);
  uint64_t consumed = 0;
  while (std::getline(in, text)) {
    ++line;
    consumed += text.size() + 1;
    progress.step(consumed);
    const std::string at = "line " + std::to_string(line) + ": ";
    if (text.size() > kLongestLine) {
      why = at + "longer than any record line can be";
      return false;
    }
    if (!have_definition) {
      const Json j = Json::parse(text, nullptr, false);
      if (j.is_discarded()) {
        why = at + "not JSON";
        return false;
      }
      if (j.is_object() && j.contains("problem") && j["problem"].is_string() &&
          j.contains("definition") && j["definition"].is_null()) {
        why = at + "the dump could not read the definition: " + j["problem"].get<std::string>();
        return false;
      }
      if (!shape_from_json(j, shape, why)) {
        why = at + why;
        return false;
      }
      have_definition = true;
      continue;
    }
    if (text.empty()) {
      why = at + "empty";
      return false;
    }
    const Json j = Json::parse(text, nullptr, false);
    LoadRecord r;
    r.line = line;
    if (j.is_discarded()) {
      why = at + "not JSON";
      return false;
    }
    if (!record_from(j, r.record, why)) {
      why = at + why;
      return false;
    }
    records.push_back(std::move(r));
  }
  if (in.bad()) {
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
