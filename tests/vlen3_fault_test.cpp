// Failure paths driven through the platform's fault plan: each transfer of
// each record operation fails in turn, the error record names the routine
// and code, and what is on disk stays a consistent pair whose records read
// back as before (or as after, where the failing step came after the record
// was already changed).
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "vlen3_check.h"
#include "vlen3_support.h"

namespace vlen3_test {
namespace {

enum class Op { kNew, kWrite, kDelete, kRead, kReadUserHeader, kWriteUserHeader };
enum class After { kOld, kChanged, kGone };

struct FaultCase {
  const char *name;
  Op op;
  PlatOp fault_op;
  uint32_t nth;
  PlatFaultKind kind;
  int16_t routine, code;
  After after;  // what record 1 holds afterwards
  friend std::ostream &operator<<(std::ostream &os, const FaultCase &c) { return os << c.name; }
};

// The pair before each case: record 1 (100 bytes, block 125), record 2
// deleted (its 150 block on the heap, its number on the chain), record 3
// (10 bytes); flushed, so the header says 42.
class VlenFaults : public VlenTest, public testing::WithParamInterface<FaultCase> {
 protected:
  void SetUp() override {
    VlenTest::SetUp();
    open_news();
    add(100, 1);
    add(130, 2);
    add(10, 3);
    ASSERT_EQ(vlen_delete(file_, 2), 130);
    // Closed and opened again: the header says 42 and the handle has no
    // entries in memory, so every transfer listed below goes to the files.
    reopen();
    plat_calls_reset();
    clear_error();
  }

  int64_t run(Op op) {
    static const auto kNewData = pattern(140, 9);  // length 142: the heap's 150 block
    std::vector<uint8_t> buf(4096);
    switch (op) {
      case Op::kNew:
        return vlen_new_record(file_);
      case Op::kWrite:
        return vlen_write(file_, 1, kNewData.data(), 140);
      case Op::kDelete:
        return vlen_delete(file_, 1);
      case Op::kRead:
        return vlen_read(file_, 1, buf.data(), 0);
      case Op::kReadUserHeader:
        return vlen_read_user_header(file_, buf.data());
      case Op::kWriteUserHeader:
        return vlen_write_user_header(file_, buf.data());
    }
    return 0;
  }

  void expect_record_one(After after) {
    switch (after) {
      case After::kOld:
        EXPECT_EQ(read(1), pattern(100, 1));
        break;
      case After::kChanged:
        EXPECT_EQ(read(1), pattern(140, 9));
        break;
      case After::kGone:
        EXPECT_EQ(vlen_read(file_, 1, nullptr, 0), 0);
        break;
    }
    EXPECT_EQ(read(3), pattern(10, 3));
  }
};

TEST_P(VlenFaults, FailCleanly) {
  const FaultCase c = GetParam();
  plat_fault_on(c.fault_op, c.nth, c.kind);
  EXPECT_EQ(run(c.op), -1);
  EXPECT_TRUE(plat_fault_fired());
  EXPECT_ERROR(c.routine, c.code);
  plat_fault_clear();

  const PairCheck now = check_pair(file_);
  EXPECT_TRUE(now.ok) << now.problem;
  expect_record_one(c.after);
  reopen();
  const PairCheck later = check_pair(file_);
  EXPECT_TRUE(later.ok) << later.problem;
  expect_record_one(c.after);
}

using enum Op;
using enum After;
constexpr PlatOp R = PLAT_OP_READ;
constexpr PlatOp W = PLAT_OP_WRITE;
constexpr PlatFaultKind E = PLAT_FAULT_ERROR;
constexpr PlatFaultKind S = PLAT_FAULT_SHORT;
constexpr PlatFaultKind K = PLAT_FAULT_SEEK;

// Transfers of each operation in order:
//   new:    read freed entry, write entry, write header (38)
//   write:  write header, read entry, read size word, read head, read
//           freed image, write head, write block, write entry, then for the
//           old block: read head, write freed image, write head
//   delete: write header, read entry, read size word, write entry (freed
//           number), read head, write freed image, write head
//   read:   read entry, read block
INSTANTIATE_TEST_SUITE_P(
    Vlen3, VlenFaults,
    testing::Values(FaultCase{"new_entry_read", kNew, R, 1, E, 416, 2, kOld},
                    FaultCase{"new_entry_seek", kNew, R, 1, K, 409, 1, kOld},
                    FaultCase{"new_entry_write", kNew, W, 1, E, 415, 5, kOld},
                    FaultCase{"new_header", kNew, W, 2, E, 417, 5, kOld},
                    FaultCase{"write_header", kWrite, W, 1, E, 417, 5, kOld},
                    FaultCase{"write_header_seek", kWrite, W, 1, K, 417, 1, kOld},
                    FaultCase{"write_entry_read", kWrite, R, 1, E, 403, 2, kOld},
                    FaultCase{"write_size_word", kWrite, R, 2, S, 403, 2, kOld},
                    FaultCase{"write_head_read", kWrite, R, 3, S, 413, 1, kOld},
                    FaultCase{"write_head_seek", kWrite, R, 3, K, 414, 1, kOld},
                    FaultCase{"write_link_read", kWrite, R, 4, S, 410, 2, kOld},
                    FaultCase{"write_link_seek", kWrite, R, 4, K, 410, 1, kOld},
                    FaultCase{"write_head_write", kWrite, W, 2, E, 412, 5, kOld},
                    FaultCase{"write_block", kWrite, W, 3, S, 403, 5, kOld},
                    FaultCase{"write_block_seek", kWrite, W, 3, K, 403, 1, kOld},
                    FaultCase{"write_entry_write", kWrite, W, 4, E, 415, 5, kOld},
                    FaultCase{"write_old_head_read", kWrite, R, 5, S, 413, 1, kChanged},
                    FaultCase{"write_old_image", kWrite, W, 5, S, 411, 5, kChanged},
                    FaultCase{"write_old_head_write", kWrite, W, 6, E, 412, 5, kChanged},
                    FaultCase{"delete_header", kDelete, W, 1, E, 417, 5, kOld},
                    FaultCase{"delete_entry_read", kDelete, R, 1, E, 404, 2, kOld},
                    FaultCase{"delete_size_word", kDelete, R, 2, K, 404, 1, kOld},
                    FaultCase{"delete_number", kDelete, W, 2, E, 415, 5, kOld},
                    FaultCase{"delete_head_read", kDelete, R, 3, S, 413, 1, kGone},
                    FaultCase{"delete_image", kDelete, W, 3, E, 411, 5, kGone},
                    FaultCase{"delete_image_seek", kDelete, W, 3, K, 411, 1, kGone},
                    FaultCase{"delete_head_write", kDelete, W, 4, E, 412, 5, kGone},
                    FaultCase{"read_entry", kRead, R, 1, S, 416, 2, kOld},
                    FaultCase{"read_entry_seek", kRead, R, 1, K, 409, 1, kOld},
                    FaultCase{"read_block", kRead, R, 2, S, 402, 2, kOld},
                    FaultCase{"read_block_seek", kRead, R, 2, K, 402, 1, kOld},
                    FaultCase{"read_user_header", kReadUserHeader, R, 1, S, 426, 2, kOld},
                    FaultCase{"read_user_header_seek", kReadUserHeader, R, 1, K, 426, 1, kOld},
                    FaultCase{"write_user_header", kWriteUserHeader, W, 1, E, 427, 5, kOld}),
    [](const testing::TestParamInfo<FaultCase> &i) { return std::string(i.param.name); });

class VlenFaultRetry : public VlenTest {};

TEST_F(VlenFaultRetry, AFailedChangedMarkIsTriedAgainByTheNextChange) {
  open_news();
  plat_fault_on(PLAT_OP_WRITE, 2, PLAT_FAULT_ERROR);  // the 38 header after the entry
  EXPECT_EQ(vlen_new_record(file_), -1);
  EXPECT_EQ(status_on_disk(), 42);
  const int32_t n = vlen_new_record(file_);
  EXPECT_GT(n, 0);
  EXPECT_EQ(status_on_disk(), 38) << "the next change marks the header";
}

TEST_F(VlenFaultRetry, AFailedAppendGivesItsSpaceBack) {
  open_news();
  const int32_t n = vlen_new_record(file_);
  const auto data = pattern(300, 1);
  plat_fault_on(PLAT_OP_WRITE, 1, PLAT_FAULT_SHORT);  // the block (header is 38 already)
  EXPECT_EQ(vlen_write(file_, n, data.data(), 300), -1);
  EXPECT_EQ(info_of(file_).store_end, kNewsFirstBlock);
  EXPECT_EQ(vlen_write(file_, n, data.data(), 300), 300);
  EXPECT_EQ(entry_link(n), kNewsFirstBlock);
  EXPECT_EQ(read(n), data);
}

TEST_F(VlenFaultRetry, WriteThroughFailureIsReported) {
  open_news();
  reopen(0x0008);
  const int32_t n = vlen_new_record(file_);
  const auto data = pattern(20, 1);
  plat_fault_on(PLAT_OP_WRITE, 4, PLAT_FAULT_ERROR);  // 38 header, block, entry, clean header
  EXPECT_EQ(vlen_write(file_, n, data.data(), 20), -1);
  EXPECT_ERROR(417, 5);
  EXPECT_EQ(status_on_disk(), 38);
  EXPECT_EQ(read(n), data) << "the record itself was written";
}

// Half a record rewritten in its own block leaves it neither old nor new:
// the pair is damaged. Its flush writes the counters but refuses with 444,
// its close leaves 38, and the next open is read-only.
TEST_F(VlenFaultRetry, ADamagedPairRefusesItsFlushWith444) {
  open_news();
  const int32_t n = add(100, 1);
  reopen();  // 42 on disk, no entry in memory
  const auto data = pattern(100, 9);
  plat_fault_on(PLAT_OP_WRITE, 2, PLAT_FAULT_SHORT);  // the 38 header, then the block
  EXPECT_EQ(vlen_write(file_, n, data.data(), 100), -1);
  EXPECT_TRUE(plat_fault_fired());
  plat_fault_clear();
  ASSERT_EQ(status_on_disk(), 38);

  clear_error();
  EXPECT_EQ(vlen_flush(file_), -1);
  EXPECT_ERROR(405, 444);
  EXPECT_EQ(status_on_disk(), 38) << "never marked clean while it is open";
  clear_error();
  EXPECT_EQ(vlen_flush(file_), -1) << "and not by a second flush either";
  EXPECT_ERROR(405, 444);

  EXPECT_EQ(vlen_close(file_), 0);
  file_ = nullptr;
  EXPECT_EQ(status_on_disk(), 38);
  clear_error();
  file_ = vlen_open("news", 1);
  ASSERT_NE(file_, nullptr);
  EXPECT_ERROR(401, 435);
  EXPECT_EQ(vlen_mode(file_), VLEN_MODE_READ_ONLY);
}

}  // namespace
}  // namespace vlen3_test
