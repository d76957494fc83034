// Verify and Repair over an index file whose header or descriptor block was damaged
// on disk: Verify raises 8961, a verifying pass logs the findings and leaves the file
// as it is, a repairing pass logs them with their fix and writes the fixed header and
// descriptors back, so that the reopened file verifies (pointers aside, which are
// left for the rebuild of the indexes).
#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "engine/base/image_bytes.h"
#include "engine/index/btree_support.h"
#include "engine/index/index_file_support.h"

namespace kiln {
namespace {

using test::Bytes;
using test::CodeIndex;
using test::CodeOf;
using test::CodeRankFields;
using test::IndexFileEnv;

constexpr std::int32_t kPageSize = 1024;

// Descriptors are 768 bytes each, so slot 2 starts 1536 bytes after kDescriptorBlockOffset.
std::size_t DescriptorAt(int slot) { return static_cast<std::size_t>(kDescriptorBlockOffset) + 768u * slot; }

void SetName(Bytes& b, int slot, const std::string& name) {
  // The name is stored as a short string at the start of the slot's descriptor, with 60 passed as
  // its size.
  image::StoreShortString(b.data() + DescriptorAt(slot), name, 60);
}

struct RepairCase {
  const char* what;
  std::function<void(Bytes&)> damage;
  std::vector<std::string> lines;  // as a verifying pass logs them
  std::vector<std::string> fixed;  // as a repairing pass logs them
  bool sound_after;                // the repaired file verifies
  // The check runs on the reopened file, after the repair.
  std::function<void(const TIndexFile&)> check = {};
};

class IndexFileRepair : public ::testing::TestWithParam<RepairCase> {
 protected:
  IndexFileRepair() : env_("repair") {}

  IndexFileEnv env_;
  std::vector<TFieldDefinition> fields_ = CodeRankFields();
};

// The damage goes into a file with primary slot 0, ByRank in slot 1 and ByCode in slot 2. Faulty
// names are fixed by prefixing "_", and a primary name is cleared. Pointer faults stay unsound
// after repair.
const RepairCase kCases[] = {
    {"free list head outside the file",
     [](Bytes& b) { image::Store<std::int32_t>(b.data() + 25, 99); },
     {"Invalid free index page pointer"},
     {"Invalid free index page pointer, error fixed"},
     false},
    {"secondary name starting with a digit",
     [](Bytes& b) { SetName(b, 1, "9Lives"); },
     {"Invalid index name for index 9Lives"},
     {"Invalid index name for index 9Lives, error fixed"},
     true,
     [](const TIndexFile& f) { EXPECT_EQ(f.Descriptor(1).name, "_9Lives"); }},
    {"two secondary indexes of one name",
     [](Bytes& b) { SetName(b, 2, "byrank"); },
     {"Duplicate index name for index ByRank"},
     {"Duplicate index name for index ByRank, error fixed"},
     true,
     [](const TIndexFile& f) {
       // The names differ only in case and still count as duplicates. The slot 1 name is the one
       // logged and renamed.
       EXPECT_EQ(f.Descriptor(1).name, "_ByRank");
       EXPECT_EQ(f.Descriptor(2).name, "byrank");
     }},
    {"primary index with a name",
     [](Bytes& b) { SetName(b, 0, "Main"); },
     {"Invalid primary index definition"},
     {"Invalid primary index definition, error fixed"},
     true,
     [](const TIndexFile& f) { EXPECT_EQ(f.Descriptor(0).name, ""); }},
    {"stored key length that the fields do not give",
     [](Bytes& b) { image::Store<std::uint16_t>(b.data() + DescriptorAt(1) + 61, 12); },
     {"Invalid key size of 12 for index ByRank"},
     {"Invalid key size of 12 for index ByRank, error fixed"},
     true,
     [](const TIndexFile& f) { EXPECT_EQ(f.Descriptor(1).key_length, 9); }},
    {"a field that the table does not have",
     [](Bytes& b) {
       // A second field, number 7, is written into ByCode's field list, and the count byte is
       // raised to 2. Repair removes the field, which leaves field 1.
       image::Store<std::int16_t>(b.data() + DescriptorAt(2) + 259 + 2, 7);
       b[DescriptorAt(2) + 130] = 2;
     },
     {"Invalid field number 7 in index ByCode", "Invalid key field count of 2 for index ByCode"},
     {"Invalid field number 7 in index ByCode, error fixed and field removed from index",
      "Invalid key field count of 2 for index ByCode, error fixed"},
     true,
     [](const TIndexFile& f) { EXPECT_EQ(f.Descriptor(2).FieldList(), std::vector<int>{1}); }},
    {"root page outside the file",
     [](Bytes& b) { image::Store<std::int32_t>(b.data() + 34 + 4 * 2, 99); },
     {"Invalid root page pointer for index ByCode"},
     {"Invalid root page pointer for index ByCode, error fixed"},
     false},
    {"text index that is not the text index form",
     [](Bytes& b) { image::Store<std::uint16_t>(b.data() + DescriptorAt(kTextIndexSlot) + 61, 60); },
     {"Invalid index definition for index Sys Text"},
     {"Invalid index definition for index Sys Text, error fixed"},
     true,
     [](const TIndexFile& f) { EXPECT_EQ(f.Descriptor(kTextIndexSlot), TIndexDescriptor::EmptyTextIndex()); }},
};

TEST_P(IndexFileRepair, FindingsAreLoggedAndFixedOnDisk) {
  const RepairCase& c = GetParam();
  {
    // The inner scope closes and destroys the file before its bytes are read raw.
    auto file = env_.NewFile("Damaged", kPageSize);
    file->CreateIndexFile();
    file->SetPrimary(CodeIndex(), fields_);
    TIndexDescriptor by_rank;
    by_rank.name = "ByRank";
    by_rank.SetFields({2});
    file->AddSecondary(by_rank, fields_);
    TIndexDescriptor by_code = CodeIndex(IndexCompression::icFull);
    by_code.name = "ByCode";
    file->AddSecondary(by_code, fields_);
    IndexFileEnv::FlushAndClose(*file);
  }
  Bytes bytes = test::ReadBytes(env_.PathOf("Damaged"));
  c.damage(bytes);
  test::WriteBytes(env_.PathOf("Damaged"), bytes);

  auto file = env_.NewFile("Damaged", kPageSize);
  file->Open();
  EXPECT_EQ(CodeOf([&] { file->Verify(fields_); }), KILN_HEADERCORRUPT);

  std::vector<std::string> logged;
  auto log = [&](const std::string& line) { logged.push_back(line); };
  // The checking pass returns false and logs the findings without the fix. The byte comparison
  // that follows proves it wrote nothing.
  EXPECT_FALSE(file->Repair(fields_, true, log));
  EXPECT_EQ(logged, c.lines);
  EXPECT_EQ(test::ReadBytes(env_.PathOf("Damaged")), bytes);

  logged.clear();
  // The repairing pass still returns false because it had findings to fix.
  EXPECT_FALSE(file->Repair(fields_, false, log));
  EXPECT_EQ(logged, c.fixed);
  file->Close();

  // Reopening reads the repaired header and descriptors back from disk.
  file->Open();
  // The primary index keeps its single field in every case.
  EXPECT_EQ(file->Descriptor(0).FieldList(), std::vector<int>{1});
  if (c.check) c.check(*file);
  logged.clear();
  if (c.sound_after) {
    EXPECT_NO_THROW(file->Verify(fields_));
    EXPECT_TRUE(file->Repair(fields_, true, log));
    // logged.front() is evaluated only when the expectation fails, which means logged is not
    // empty.
    EXPECT_TRUE(logged.empty()) << logged.front();
  } else {
    // Pointers are not fixed, so the same findings come back.
    EXPECT_EQ(CodeOf([&] { file->Verify(fields_); }), KILN_HEADERCORRUPT);
    EXPECT_FALSE(file->Repair(fields_, true, log));
    EXPECT_EQ(logged, c.lines);
  }
}

INSTANTIATE_TEST_SUITE_P(Damage, IndexFileRepair, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RepairCase>& info) {
                           // The test name keeps only letters and digits: "free list head outside
                           // the file" becomes freelistheadoutsidethefile.
                           std::string name;
                           for (const char* p = info.param.what; *p != 0; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           return name;
                         });

}  // namespace
}  // namespace kiln
