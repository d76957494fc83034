// The B-tree on a real index file against a model: random inserts and removes on
// two indexes of one file (a unique primary and a non-unique secondary, so that
// they share the free list), a cache small enough to evict and re-read pages, and
// every so often the file written back, closed and opened again. After each round
// the tree checker passes and random key ranges hold exactly the model's keys.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <random>

#include "engine/index/btree_support.h"
#include "engine/index/index_file_support.h"
#include "engine/index/index_tree.h"

namespace kiln {
namespace {

using test::CodeIndex;
using test::CodeRankFields;
using test::CompareOf;
using test::IndexFileEnv;
using test::MakeKey;

constexpr std::int32_t kPageSize = 1024;
constexpr int kSecondary = 1;

struct ModelConfig {
  IndexCompression compression;
  bool encrypted;
};

std::string Name(const ::testing::TestParamInfo<ModelConfig>& info) {
  static const char* const kKinds[] = {"None", "Duplicate", "Trailing", "Full"};
  return std::string(kKinds[static_cast<int>(info.param.compression)]) + (info.param.encrypted ? "Encrypted" : "");
}

class IndexFileModel : public ::testing::TestWithParam<ModelConfig> {
 protected:
  IndexFileModel() : env_("model_" + Name({GetParam(), 0})) {
    env_.engine.Stop();
    TEngineSettings settings = env_.engine.Settings();
    settings.max_table_index_buffer_size = 6 * (kPageSize - 13 + 56);  // six pages
    env_.engine.SetSettings(settings);
    env_.engine.Start();
  }

  void Create() {
    file_ = env_.NewFile("Model", kPageSize, GetParam().encrypted);
    file_->CreateIndexFile();
    file_->SetPrimary(CodeIndex(GetParam().compression), fields_);
    TIndexDescriptor by_code = CodeIndex(GetParam().compression);
    by_code.name = "ByCode";
    by_code.unique = false;
    ASSERT_EQ(file_->AddSecondary(by_code, fields_), kSecondary);
  }

  void Reopen() {
    IndexFileEnv::FlushAndClose(*file_);
    file_->Open();
  }

  KeyBytes Key(int slot, std::uint32_t value, std::int32_t record_id) {
    bool unique = slot == kPrimarySlot;
    return MakeKey(file_->Descriptor(slot).key_length, value, unique, unique ? 0 : record_id);
  }

  // The keys of `slot` in [lo, hi] of the model and of the tree agree.
  void CompareRange(int slot, std::uint32_t lo, std::uint32_t hi) {
    TIndexTree tree(*file_, slot, CompareOf(*file_, slot, fields_));
    const std::int32_t min = std::numeric_limits<std::int32_t>::min(), max = std::numeric_limits<std::int32_t>::max();
    KeyBytes start = Key(slot, lo, min), end = Key(slot, hi, max);
    std::vector<std::int32_t> expected;
    for (auto it = model_.lower_bound(lo); it != model_.end() && it->first <= hi; ++it) expected.push_back(it->second);
    std::vector<std::int32_t> walked;
    tree.MarkRange(start, end, [&](std::int32_t r) { walked.push_back(r); });
    ASSERT_EQ(walked, expected) << "slot " << slot << " range " << lo << ".." << hi;
    EXPECT_EQ(tree.CountKeysInRange(start, end), static_cast<std::int64_t>(expected.size()));
  }

  void CheckAll(std::mt19937& random) {
    auto fault = file_->CheckTrees(fields_);
    ASSERT_FALSE(fault) << "page " << fault->page << ": " << fault->what;
    std::uniform_int_distribution<std::uint32_t> value(0, kValues);
    for (int i = 0; i < 4; ++i) {
      std::uint32_t a = value(random), b = value(random);
      for (int slot : {kPrimarySlot, kSecondary}) CompareRange(slot, std::min(a, b), std::max(a, b));
    }
    for (int slot : {kPrimarySlot, kSecondary}) CompareRange(slot, 0, kValues);
  }

  static constexpr std::uint32_t kValues = 5000;
  IndexFileEnv env_;
  std::vector<TFieldDefinition> fields_ = CodeRankFields();
  std::unique_ptr<TIndexFile> file_;
  // value -> record number; the record's RecordID is its record number here.
  std::map<std::uint32_t, std::int32_t> model_;
};

TEST_P(IndexFileModel, RandomChangesKeepTheTreesSound) {
  Create();
  std::mt19937 random(20'261'212u + static_cast<unsigned>(GetParam().compression));
  std::uniform_int_distribution<std::uint32_t> value(0, kValues);
  std::int32_t next_record = 1;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Grow in the first rounds, shrink in the later ones, to the point of emptying.
    const int inserts = round < 6 ? 160 : 40;
    const int removes = round < 6 ? 55 : 200;
    TIndexTree primary(*file_, kPrimarySlot, CompareOf(*file_, kPrimarySlot, fields_));
    TIndexTree secondary(*file_, kSecondary, CompareOf(*file_, kSecondary, fields_));
    for (int i = 0; i < inserts; ++i) {
      std::uint32_t v = value(random);
      if (model_.count(v) != 0) continue;
      std::int32_t record = next_record++;
      primary.InsertKey(Key(kPrimarySlot, v, record), record);
      secondary.InsertKey(Key(kSecondary, v, record), record);
      model_[v] = record;
    }
    for (int i = 0; i < removes && !model_.empty(); ++i) {
      auto it = model_.lower_bound(value(random));
      if (it == model_.end()) it = model_.begin();
      primary.RemoveKey(Key(kPrimarySlot, it->first, it->second));
      secondary.RemoveKey(Key(kSecondary, it->first, it->second));
      model_.erase(it);
    }
    CheckAll(random);
    if (round % 3 == 2) {
      Reopen();
      CheckAll(random);
    }
  }
  if (model_.empty()) {
    EXPECT_EQ(file_->RootPage(kPrimarySlot), 0);
    EXPECT_EQ(file_->RootPage(kSecondary), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, IndexFileModel,
                         ::testing::Values(ModelConfig{IndexCompression::icNone, false},
                                           ModelConfig{IndexCompression::icDuplicateByte, false},
                                           ModelConfig{IndexCompression::icTrailingByte, false},
                                           ModelConfig{IndexCompression::icFull, false},
                                           ModelConfig{IndexCompression::icFull, true}),
                         Name);

}  // namespace
}  // namespace kiln
