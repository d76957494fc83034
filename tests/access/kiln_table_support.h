// Fixtures of the component tests: tables written and read back through an engine
// of the test's own (TDataEngine, session, directory, cursor), independent of the
// components under test and of the process-wide engine they use.
//
// Cells are texts: Integer fields take and give decimal text, String fields their
// text; nullopt is null.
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
#include "engine/index/index_descriptor.h"
#include "engine/table/field_definition.h"

namespace kiln::test {

using Cell = std::optional<std::string>;
using Row = std::vector<Cell>;

TFieldDefinition KilnField(std::string name, FieldType type, std::uint16_t size = 0);
TIndexDescriptor KilnIndex(std::string name, std::vector<int> fields, bool unique = false);

// A directory opened by an engine of its own (quick lock retries).
class TOwnEngine {
 public:
  explicit TOwnEngine(const std::string& directory);
  ~TOwnEngine();
  TDataDirectory& Directory() { return *directory_; }
  TDataSession& Session() { return *session_; }

  void CreateTable(const std::string& name, std::vector<TFieldDefinition> fields,
                   std::vector<TIndexDescriptor> secondary = {}, const TTableProperties& properties = {});
  void InsertRows(const std::string& table, const std::vector<Row>& rows);
  // Every record in primary-index order.
  std::vector<Row> ReadRows(const std::string& table);
  std::unique_ptr<TDataCursor> Cursor(const std::string& table);

 private:
  TDataEngine engine_;
  TDataSession* session_ = nullptr;
  TDataDirectory* directory_ = nullptr;
};

// Record cells of `record` for the table's fields.
Row CellsOf(const std::vector<TFieldDefinition>& fields, std::span<const std::uint8_t> record);
void SetCells(const std::vector<TFieldDefinition>& fields, std::span<std::uint8_t> record, const Row& row);

}  // namespace kiln::test
