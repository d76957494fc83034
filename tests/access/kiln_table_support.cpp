/*
 * Test helpers that drive a private engine directly, below the component layer. TOwnEngine starts
 * its own engine, creates one session with low lock retry settings, and opens a directory named
 * "Own" on the given path. CreateTable, Cursor, InsertRows and ReadRows all work through that
 * directory, so they can only be used between construction and destruction. Rows travel as vectors
 * of optional strings: SetCells writes one into a record buffer and CellsOf reads one back, with
 * std::nullopt standing for a NULL field.
 */
#include "access/kiln_table_support.h"

#include <stdexcept>

#include "engine/handle/data_table.h"
#include "engine/index/key_layout.h"
#include "engine/table/data_file.h"
#include "engine/table/record_view.h"

namespace kiln::test {

// Fills only name, type and size; every other member keeps its default value.
TFieldDefinition KilnField(std::string name, FieldType type, std::uint16_t size) {
  TFieldDefinition field;
  field.name = std::move(name);
  field.type = type;
  field.size = size;
  return field;
}

TIndexDescriptor KilnIndex(std::string name, std::vector<int> fields, bool unique) {
  TIndexDescriptor descriptor;
  descriptor.name = std::move(name);
  descriptor.unique = unique;
  descriptor.SetFields(fields);
  return descriptor;
}

TOwnEngine::TOwnEngine(const std::string& directory) {
  TEngineSettings settings;
  // Lock retry counts and wait times are set low: 50 retries and a wait of 1 at table level, 2
  // retries and a wait of 1 at session level.
  settings.table_read_lock_retry_count = settings.table_write_lock_retry_count = 50;
  settings.table_read_lock_wait_time = settings.table_write_lock_wait_time = 1;
  engine_.SetSettings(settings);
  engine_.Start();
  session_ = engine_.CreateSession();
  session_->SetLockRetryCount(2);
  session_->SetLockWaitTime(1);
  directory_ = session_->OpenDirectory("Own", directory, false, false);
}

// Teardown runs in reverse order of setup: the directory is closed before the engine stops.
TOwnEngine::~TOwnEngine() {
  session_->CloseDirectory(directory_);
  engine_.Stop();
}

void TOwnEngine::CreateTable(const std::string& name, std::vector<TFieldDefinition> fields,
                             std::vector<TIndexDescriptor> secondary, const TTableProperties& properties) {
  TTableIndexes indexes;
  std::vector<TFieldDefinition> laid_out = fields;
  // Key layout needs 1-based field numbers, so a numbered copy is made; CreateTable still receives
  // the fields as given.
  for (std::size_t i = 0; i < laid_out.size(); ++i) laid_out[i].number = static_cast<int>(i + 1);
  for (TIndexDescriptor& descriptor : secondary) {
    // Each secondary index gets its key length computed from its fields' layout before the table
    // is created.
    descriptor.key_length = TKeyLayout::Describe(descriptor, laid_out).KeyLength();
    indexes.secondary.push_back(descriptor);
  }
  directory_->CreateTable(name, false, properties, std::move(fields), indexes);
}

std::unique_ptr<TDataCursor> TOwnEngine::Cursor(const std::string& table) {
  return directory_->OpenCursor(table, false, false);
}

void TOwnEngine::InsertRows(const std::string& table, const std::vector<Row>& rows) {
  std::unique_ptr<TDataCursor> cursor = Cursor(table);
  const std::vector<TFieldDefinition>& fields = cursor->Table().DataFile().Fields();
  for (const Row& row : rows) {
    // A fresh record is made for each row, and InitRecord runs before SetCells so any fields the
    // row leaves unset keep their initial state.
    std::vector<std::uint8_t> record(cursor->RecordSize());
    cursor->InitRecord(record);
    SetCells(fields, record, row);
    cursor->InsertRecord(record);
  }
}

std::vector<Row> TOwnEngine::ReadRows(const std::string& table) {
  std::unique_ptr<TDataCursor> cursor = Cursor(table);
  const std::vector<TFieldDefinition>& fields = cursor->Table().DataFile().Fields();
  std::vector<std::uint8_t> record(cursor->RecordSize());
  std::vector<Row> rows;
  cursor->First();
  while (cursor->Next(record) == 0) rows.push_back(CellsOf(fields, record));
  return rows;
}

// NULL fields become std::nullopt, integer and smallint fields become decimal text, and strings
// are copied as they are. Any other field type throws.
Row CellsOf(const std::vector<TFieldDefinition>& fields, std::span<const std::uint8_t> record) {
  TConstRecordView view(record);
  Row row;
  for (const TFieldDefinition& field : fields) {
    if (view.IsNull(field)) {
      row.push_back(std::nullopt);
    } else if (field.type == FieldType::Integer || field.type == FieldType::SmallInt) {
      row.push_back(std::to_string(*view.GetInteger(field)));
    } else if (field.type == FieldType::String) {
      row.push_back(*view.GetString(field));
    } else {
      throw std::invalid_argument("test tables hold strings and integers");
    }
  }
  return row;
}

void SetCells(const std::vector<TFieldDefinition>& fields, std::span<std::uint8_t> record, const Row& row) {
  TRecordView view(record);
  // Stops at the shorter of fields and row: extra cells are ignored, and trailing fields keep
  // whatever the record already held.
  for (std::size_t i = 0; i < fields.size() && i < row.size(); ++i) {
    const TFieldDefinition& field = fields[i];
    if (!row[i]) {
      view.SetNull(field);
    } else if (field.type == FieldType::Integer || field.type == FieldType::SmallInt) {
      // std::stoll throws on text that does not start with a number.
      view.SetInteger(field, std::stoll(*row[i]));
    } else {
      view.SetString(field, *row[i]);
    }
  }
}

}  // namespace kiln::test
