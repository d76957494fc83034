// A table with its index file for the text index, engine event and index building
// tests: "Notes" with Code (AutoInc), Title (String 40), Body (String 120), Rank
// (Integer) and Memo (Memo); its index file holds the RecordID primary index and a text index over
// Title and Body (unless asked otherwise). The hooks are installed before the
// engine starts.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/handle/data_table.h"
#include "engine/index/index_file.h"
#include "engine/lock/lock_test_support.h"

namespace kiln::test {

inline constexpr int kTitleField = 2;
inline constexpr int kBodyField = 3;
inline constexpr int kRankField = 4;
inline constexpr int kMemoField = 5;

struct TIndexedTable {
  explicit TIndexedTable(TEngineHooks hooks = {}, std::vector<int> text_fields = {kTitleField, kBodyField});
  ~TIndexedTable();

  std::unique_ptr<TDataCursor> NewCursor(int slot = 0);
  std::vector<std::uint8_t> Record(std::optional<std::string> title, std::optional<std::string> body,
                                   std::optional<std::int64_t> rank = std::nullopt) const;
  // Inserts and returns the record number.
  std::int32_t Insert(TDataCursor& cursor, std::optional<std::string> title, std::optional<std::string> body,
                      std::optional<std::int64_t> rank = std::nullopt);
  std::string TitleOf(const std::vector<std::uint8_t>& record) const;
  std::int64_t RankOf(const std::vector<std::uint8_t>& record) const;
  const TFieldDefinition& FieldOf(int number) const;
  std::size_t RecordSize() const;

  // Writes the index file's pages, descriptors and header back.
  void FlushIndex();
  std::string IndexPath() const { return dir.File("Notes.idx"); }
  std::string BackupPath() const { return dir.File("Notes.ibk"); }
  // Every (key, record number) of a slot in key order.
  std::vector<std::pair<std::vector<std::uint8_t>, std::int32_t>> Entries(int slot);

  testing::TTempDir dir;
  TDataEngine engine;
  TDataSession* session = nullptr;
  TDataDirectory* directory = nullptr;
  TDataTable* table = nullptr;
  TIndexFile* index = nullptr;  // the table handle's
};

}  // namespace kiln::test
