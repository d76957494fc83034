// A real "Address" table for cursor-level filter tests: data file in a temporary
// directory, index pages in memory (slot 0 RecordID, slot 1 "ByType"), an open
// cursor, and helpers that add records the way the cursor's own insert would and
// walk the cursor in both directions.
//
// Fields: 1 Type Integer, 2 Name String(10).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/cursor/data_cursor.h"
#include "engine/handle/data_table.h"
#include "engine/index/memory_page_store.h"

namespace kiln::test {

class CursorTable : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Adds a record through the data file and both index trees and writes it back;
  // returns its number.
  std::uint32_t AddRecord(std::int64_t type, const std::string& name);
  // A record buffer with the two fields set.
  std::vector<std::uint8_t> Record(std::int64_t type, const std::string& name) const;
  std::int64_t TypeOf(std::span<const std::uint8_t> record) const;
  std::string NameOf(std::span<const std::uint8_t> record) const;
  // A second cursor on the same table handle and index pages.
  std::unique_ptr<TDataCursor> OtherCursor();

  // Record numbers from First with Next / from Last with Prior.
  static std::vector<std::uint32_t> WalkForward(TDataCursor& cursor);
  static std::vector<std::uint32_t> WalkBackward(TDataCursor& cursor);

  std::string path_;
  TDataEngine engine_;
  TDataDirectory* directory_ = nullptr;
  TDataTable* table_ = nullptr;
  std::unique_ptr<TMemoryPageStore> pages_;
  std::unique_ptr<TDataCursor> cursor_;
};

}  // namespace kiln::test
