// An in-memory table for the filter tests: record slots (live and deleted), indexes
// on a memory page store maintained with every change, and the record source and
// index interfaces a cursor gives its filters. Reads are counted.
//
// Fields: 1 Type Integer, 2 Name String(10), 3 Amount Float, 4 Active Boolean,
// 5 Code String(6). Indexes are chosen per test.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/index/index_tree.h"
#include "engine/index/key_layout.h"
#include "engine/index/memory_page_store.h"
#include "expr/filter_host.h"
#include "expr/records_bitmap.h"

namespace kiln::test {

TFieldDefinition MakeField(std::string name, FieldType type, std::uint16_t size = 0);

// Starts `engine` with short lock retries (failures show at once) and opens `path`
// as the directory `name` of a new session.
TDataDirectory* OpenQuickDirectory(TDataEngine& engine, const std::string& name, const std::string& path);

struct Row {
  std::optional<std::int64_t> type;
  std::optional<std::string> name;
  std::optional<double> amount;
  std::optional<bool> active;
  std::optional<std::string> code;
};

struct IndexSpec {
  std::string name;
  std::vector<int> fields;
  bool case_insensitive = false;
  bool unique = false;
  std::vector<bool> descending = {};
};

class MemoryTable : public TFilterRecordSource, public TFilterIndexes {
 public:
  explicit MemoryTable(const std::vector<IndexSpec>& indexes = {});

  std::uint32_t Insert(const Row& row);
  void Modify(std::uint32_t number, const Row& row);
  void Delete(std::uint32_t number);
  // Row of a live slot (nullopt for a deleted one).
  std::optional<Row> RowAt(std::uint32_t number) const;
  std::vector<std::uint8_t> Image(std::uint32_t number) const { return slots_.at(number - 1); }

  TFilterCursor Cursor();

  // TFilterRecordSource
  std::uint32_t PhysicalRecordCount() override { return static_cast<std::uint32_t>(slots_.size()); }
  std::size_t RecordSize() const override { return record_size_; }
  bool ReadRecord(std::uint32_t number, std::vector<std::uint8_t>& image) override;
  void RemoveDeleted(TRecordsBitmap& bitmap) override;
  void PauseReadLock() override { ++pauses; }

  // TFilterIndexes
  std::vector<int> Slots() override;
  const TKeyLayout& Layout(int slot) override;
  bool Compressed(int) override { return false; }
  std::int64_t CountKeysInRange(int slot, KeyView start, KeyView end) override;
  void MarkRange(int slot, KeyView start, KeyView end, const std::function<void(std::int32_t)>& mark) override;
  int CurrentSlot() override { return current_slot; }

  TDataEngine engine;
  std::vector<TFieldDefinition> fields;
  std::uint64_t reads = 0;
  int pauses = 0;
  int current_slot = -1;
  std::set<std::uint32_t> changed_by_others;  // ReadRecord raises 8708 for these
  std::int32_t threshold = 1;
  std::int32_t max_read_lock_count = 100;
  bool offer_indexes = true;

 private:
  struct Index {
    int slot;
    TKeyLayout layout;
    std::unique_ptr<TIndexTree> tree;
  };
  Index& IndexAt(int slot);
  std::vector<std::uint8_t> Build(const Row& row, std::int32_t record_id) const;
  void AddKeys(std::uint32_t number);
  void RemoveKeys(std::uint32_t number);

  std::size_t record_size_ = 0;
  std::vector<std::vector<std::uint8_t>> slots_;
  std::int32_t next_id_ = 1;
  std::unique_ptr<TMemoryPageStore> store_;
  std::vector<Index> indexes_;
};

// Live record numbers in the bitmap, ascending.
std::vector<std::uint32_t> Members(const TRecordsBitmap& bitmap);

}  // namespace kiln::test
