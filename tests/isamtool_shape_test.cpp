// isamtool load: the block sizes a definition gives are the ones the new
// database gets, its largest record included, or the load is refused when a
// store cannot have them.
#include <gtest/gtest.h>

#include <string>

#include "isam/isamv3.h"
#include "isamtool_support.h"
#include "support/tempdir.h"

namespace isamtool_test {
namespace {

class IsamtoolShape : public testsupport::InTempDir {};

TEST_F(IsamtoolShape, VariableBlockSizesAreMadeExactlyOrRefused) {
  struct Case {
    uint16_t min, max, unit;
    const char *refusal;  // null: loaded
  };
  const Case cases[] = {
      {125, 3350, 25, nullptr},
      {11, 30000, 1, nullptr},
      // With a large unit the largest block lies above the largest length
      // a create takes.
      {1024, 30720, 1024, nullptr},
      {11, 31000, 1, "block sizes 11..31000 in units of 1 are not sizes the store can have"},
  };
  for (const Case &c : cases) {
    const std::string sizes = std::to_string(c.min) + ".." + std::to_string(c.max);
    SCOPED_TRACE(sizes);
    testsupport::TempDir dir;
    // The largest record: max_block less the size word and the serial.
    const std::string largest(c.max - 6u, 'r');
    const std::string json =
        "{\"definition\":{\"data\":\"variable\",\"min_block\":" + std::to_string(c.min) +
        ",\"max_block\":" + std::to_string(c.max) + ",\"unit\":" + std::to_string(c.unit) +
        ",\"keys\":[{\"type\":1,\"segments\":[[0,2]]}]}}\n{\"text\":\"" + largest + "\"}\n";
    testsupport::write_file("d.json", Bytes(json.begin(), json.end()));
    const Outcome r = tool({"load", "shaped", "--from", "d.json"});
    if (c.refusal != nullptr) {
      EXPECT_EQ(r.status, 2);
      EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
      EXPECT_FALSE(testsupport::file_exists("shaped.mp"));
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    IsamDb *db = isam_open("shaped", 0x0002);
    ASSERT_NE(db, nullptr) << isam_error_text();
    EXPECT_EQ(vlen_min_block(db->var_file), c.min);
    EXPECT_EQ(vlen_max_block(db->var_file), c.max);
    EXPECT_EQ(isam_record_count(db), 1);
    EXPECT_EQ(isam_close(db), 0);
  }
}

}  // namespace
}  // namespace isamtool_test
