// The records of a database as the export reads them, through the engine's
// public interface only: the definition from isam_inspect_open, the records
// in key 0's order by isam_first / isam_next on a read-only isam_open (each
// record then read by isam_inspect_read, so a record that cannot be read is
// named and the walk goes on), or in record address order from the
// inspection handle, which needs no index and opens what isam_open refuses.
#ifndef TOOLS_ISAMTOOL_EXPORT_SOURCE_H
#define TOOLS_ISAMTOOL_EXPORT_SOURCE_H

#include <cstdint>
#include <string>
#include <vector>

#include "isam/isamv3.h"

namespace isamtool {

// One key as the definition gives it: its kind and its segments (offset and
// length in the user record).
struct ExportKey {
  uint16_t kind = 0;
  std::vector<std::pair<int16_t, int16_t>> segments;
};

class ExportSource {
 public:
  ExportSource() = default;
  ~ExportSource();
  ExportSource(const ExportSource &) = delete;
  ExportSource &operator=(const ExportSource &) = delete;

  // Opens database `name`; false with a sentence in `error`.
  bool open(const std::string &name, bool by_address, std::string &error);

  bool fixed() const { return data_kind_ == ISAM_INSPECT_FIXED; }
  const std::vector<ExportKey> &keys() const { return keys_; }
  const std::string &definition_problem() const { return definition_problem_; }
  FlenFile *fixed_file() const;
  VlenFile *var_file() const;
  // Records the data file counts.
  uint32_t counted() const { return counted_; }

  // The next record: true with its address and its bytes as stored
  // (serial, then the user record) in `stored`; false at the end. A record
  // that cannot be read is said in `skipped` (empty when none) and true is
  // returned with `stored` empty, so the caller counts it and goes on.
  bool next(uint32_t &address, std::vector<uint8_t> &stored, std::string &skipped);
  // The sentence when the walk ended on a failed step ("" after a normal
  // end).
  const std::string &stop() const { return stop_; }
  // Entries of the index the walk reached (key order).
  uint32_t reached() const { return reached_; }
  // For progress: what has been looked at out of what there is to look at
  // (key order: index entries out of the records counted; address order:
  // record numbers).
  uint32_t progress_done() const { return by_address_ ? cursor_ : reached_; }
  uint32_t progress_total() const { return by_address_ ? slots_ : counted_; }

 private:
  bool read(uint32_t address, std::vector<uint8_t> &stored, std::string &skipped);

  bool by_address_ = false;
  int16_t data_kind_ = 0;
  std::vector<ExportKey> keys_;
  std::string definition_problem_;
  IsamInspect *inspect_ = nullptr;  // by address
  IsamDb *db_ = nullptr;            // key order
  uint32_t counted_ = 0;
  uint32_t slots_ = 0;
  uint32_t cursor_ = 0;  // by address: the last address read
  bool started_ = false;
  bool ended_ = false;
  uint32_t reached_ = 0;
  std::string stop_;
  std::vector<uint8_t> buffer_;
};

// The engine's last error as a sentence: its record and what the code means.
std::string engine_sentence();

}  // namespace isamtool

#endif
