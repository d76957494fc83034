// A small table for cursor tests: Code (AutoInc), Name (String 10), Age (Integer),
// with the RecordID primary index, "ByName" (non-unique, Name then Age) and
// "ByCode" (unique on Code) kept in memory pages.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/handle/data_table.h"
#include "engine/index/memory_page_store.h"
#include "engine/lock/lock_test_support.h"

namespace kiln::test {

inline constexpr int kByName = 1;
inline constexpr int kByCode = 2;

struct TCursorTable {
  explicit TCursorTable(std::int32_t page_size = 1024);
  ~TCursorTable();

  // A cursor on the table, opened on `slot` (First done).
  std::unique_ptr<TDataCursor> NewCursor(int slot = 0);
  // Inserts (Name, Age) with Code null (auto-increment) unless given.
  std::int32_t Insert(TDataCursor& cursor, std::optional<std::string> name, std::optional<std::int64_t> age,
                      std::optional<std::int64_t> code = std::nullopt);
  std::vector<std::uint8_t> Record(std::optional<std::string> name, std::optional<std::int64_t> age,
                                   std::optional<std::int64_t> code = std::nullopt) const;
  std::string NameOf(const std::vector<std::uint8_t>& record) const;
  std::int64_t AgeOf(const std::vector<std::uint8_t>& record) const;
  std::int64_t CodeOf(const std::vector<std::uint8_t>& record) const;
  const TFieldDefinition& FieldOf(int number) const { return table->DataFile().Fields()[static_cast<std::size_t>(number - 1)]; }
  std::size_t RecordSize() const { return table->DataFile().Header().record_size; }

  // Names in the order Next returns them from First.
  std::vector<std::string> Walk(TDataCursor& cursor) const;
  std::vector<std::string> WalkBack(TDataCursor& cursor) const;

  testing::TTempDir dir;
  TDataEngine engine;
  TDataSession* session = nullptr;
  TDataDirectory* directory = nullptr;
  TDataTable* table = nullptr;
  std::unique_ptr<TMemoryPageStore> pages;
};

}  // namespace kiln::test
