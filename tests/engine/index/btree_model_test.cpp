// Randomised inserts and removals against a std::map model, for every compression
// kind, unique and non-unique keys, tiny and large pages. After every batch the tree
// must pass the checker, hold exactly the model's keys in order, count ranges as the
// model does, and survive a round trip through its on-disk page images.
#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <random>
#include <vector>

#include "engine/index/btree_support.h"

namespace kiln::test {
namespace {

class BTreeModelTest : public ::testing::TestWithParam<BTreeConfig> {};

struct Model {
  std::map<KeyBytes, std::int32_t> keys;

  std::int64_t CountInRange(const KeyBytes& start, const KeyBytes& end) const {
    if (CompareBytes(start, end) > 0) return 0;
    return std::distance(keys.lower_bound(start), keys.upper_bound(end));
  }
};

// Keys with runs of shared prefixes and varying trailing zeros, so that every
// compression kind has something to do.
KeyBytes RandomKey(const BTreeConfig& config, std::mt19937& rng, std::int32_t record_id) {
  std::uint32_t domain = config.unique ? 200000u : 400u;
  std::uint32_t value = static_cast<std::uint32_t>(rng() % domain);
  KeyBytes key = MakeKey(config.key_length, value, config.unique, record_id);
  std::size_t room = config.unique ? config.key_length : config.key_length - 4u;
  if (value % 3 == 0) {
    std::size_t end = std::min<std::size_t>(room, 9 + value % 41);
    for (std::size_t i = 9; i < end; ++i) key[i] = static_cast<std::uint8_t>('a' + (value + i) % 26);
  }
  return key;
}

void ExpectSameAsModel(BTreeFixture& fx, const Model& model, std::mt19937& rng) {
  ASSERT_EQ(fx.Check(), "");
  ASSERT_EQ(fx.store.PinCount(), 0);
  ASSERT_EQ(fx.tree.KeyCount(), static_cast<std::int64_t>(model.keys.size()));

  KeyBytes lowest(fx.config.key_length, 0x00), highest(fx.config.key_length, 0xFF);
  std::vector<std::int32_t> marked;
  fx.tree.MarkRange(lowest, highest, [&marked](std::int32_t record) { marked.push_back(record); });
  std::vector<std::int32_t> expected;
  for (const auto& [key, record] : model.keys) expected.push_back(record);
  ASSERT_EQ(marked, expected);

  for (int i = 0; i < 6; ++i) {
    KeyBytes a = RandomKey(fx.config, rng, static_cast<std::int32_t>(rng() % 100000));
    KeyBytes b = RandomKey(fx.config, rng, static_cast<std::int32_t>(rng() % 100000));
    if (i % 3 == 0 && !model.keys.empty()) a = std::next(model.keys.begin(), rng() % model.keys.size())->first;
    ASSERT_EQ(fx.tree.CountKeysInRange(a, b), model.CountInRange(a, b)) << "range " << i;
  }
  fx.store.DropCache();
}

TEST_P(BTreeModelTest, RandomChangesMatchModel) {
  const BTreeConfig config = GetParam();
  BTreeFixture fx(config);
  Model model;
  std::mt19937 rng(12345u + config.key_length + static_cast<unsigned>(config.compression));
  std::int32_t next_record = 1;
  constexpr int kBatches = 12;
  // Two keys per page make deep trees: fewer keys show the same cases there.
  const int kOpsPerBatch = config.key_length > 300 ? 500 : 1200;
  for (int batch = 0; batch < kBatches; ++batch) {
    // Grow, shrink to nothing, grow again: splits, merges, root collapse, page reuse.
    const int insert_percent = batch < 4 ? 80 : (batch < 8 ? 15 : 65);
    for (int op = 0; op < kOpsPerBatch; ++op) {
      if (static_cast<int>(rng() % 100) < insert_percent || model.keys.empty()) {
        std::int32_t record = next_record++;
        KeyBytes key = RandomKey(config, rng, record);
        if (model.keys.contains(key)) continue;
        fx.tree.InsertKey(key, record);
        model.keys.emplace(key, record);
      } else {
        auto it = std::next(model.keys.begin(), rng() % model.keys.size());
        fx.tree.RemoveKey(it->first);
        model.keys.erase(it);
      }
    }
    ASSERT_NO_FATAL_FAILURE(ExpectSameAsModel(fx, model, rng)) << "batch " << batch;
    if (batch == 7) {
      while (!model.keys.empty()) {
        fx.tree.RemoveKey(model.keys.begin()->first);
        model.keys.erase(model.keys.begin());
      }
      ASSERT_EQ(fx.store.RootPage(fx.slot), 0);
      ASSERT_EQ(fx.FreePages(), fx.Pages());
    }
  }
  // Present keys exist, removed ones do not.
  for (int i = 0; i < 200 && !model.keys.empty(); ++i) {
    auto it = std::next(model.keys.begin(), rng() % model.keys.size());
    ASSERT_TRUE(fx.tree.KeyExists(it->first));
    fx.tree.RemoveKey(it->first);
    ASSERT_FALSE(fx.tree.KeyExists(it->first));
    model.keys.erase(it);
  }
  ASSERT_NO_FATAL_FAILURE(ExpectSameAsModel(fx, model, rng));
}

std::vector<BTreeConfig> ModelConfigs() {
  std::vector<BTreeConfig> configs;
  struct Shape {
    std::int32_t page_size;
    std::uint16_t key_size;
  };
  // 337 is the largest key a 1,024-byte page allows: two entries per page.
  for (Shape shape : {Shape{1024, 20}, Shape{1024, 337}, Shape{16384, 40}}) {
    for (int kind = 0; kind < 4; ++kind) {
      for (bool unique : {true, false}) {
        BTreeConfig c;
        c.page_size = shape.page_size;
        c.key_length = static_cast<std::uint16_t>(shape.key_size + (unique ? 0 : 4));
        c.unique = unique;
        c.compression = static_cast<IndexCompression>(kind);
        configs.push_back(c);
      }
    }
  }
  // Shaped like the text index: full compression, no counts.
  configs.push_back(BTreeConfig{4096, 68, false, IndexCompression::icFull, true});
  return configs;
}

INSTANTIATE_TEST_SUITE_P(AllShapes, BTreeModelTest, ::testing::ValuesIn(ModelConfigs()),
                         [](const ::testing::TestParamInfo<BTreeConfig>& info) { return Describe(info.param); });

}  // namespace
}  // namespace kiln::test
