/*
 * Carries out the kilntool commands info, dump, verify, repair, create and load on one table.
 * RunKilnTool lets CLI11 fill a single TRequest shared by every subcommand, keeps each command's
 * run function in a map under the command's name, and after parsing calls the one that was chosen.
 * The commands open the table through TToolTable, or through TToolSession for repair and create,
 * and print engine text through Utf8. Every exception a command throws ends up in RunKilnTool,
 * which prints it on the error stream and returns kExitFailure; parse errors give kExitUsage.
 */
#include "kilntool_commands.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include <CLI/CLI.hpp>

#include "access/database_error.h"
#include "engine/core/table_repair.h"
#include "engine/core/table_verifier.h"
#include "engine/cursor/data_cursor.h"
#include "engine/index/index_tree.h"
#include "engine/index/key_range.h"
#include "kilntool_schema.h"
#include "kilntool_table.h"
#include "kilntool_values.h"
#include "platform/ansi_text.h"
#include "platform/date_time.h"
#include "platform/os_file.h"

namespace kilntool {
namespace {

using nlohmann::json;

// Every name, description or message taken from the table files or the engine passes through here
// before it is printed.
std::string Utf8(const std::string& ansi) { return kiln::AnsiToUtf8(ansi); }

// The tool's own messages are UTF-8; the engine's are Windows-1252.
std::string MessageOf(const std::exception& error) {
  // Converting a TToolError message again would mangle its non-ASCII characters, because UTF-8
  // bytes read as Windows-1252 turn into other characters.
  return dynamic_cast<const TToolError*>(&error) != nullptr ? error.what() : Utf8(error.what());
}

// Field numbers count from 1 into fields, and the pseudo fields have numbers of their own. Any
// other number prints as "#n" instead of indexing the vector: with 12 fields, number 13 prints
// "#13".
std::string FieldNameOf(const std::vector<kiln::TFieldDefinition>& fields, int number) {
  if (number == kiln::kRecordIdFieldNumber) return "RecordID";
  if (number == kiln::kRecordHashFieldNumber) return "RecordHash";
  if (number >= 1 && static_cast<std::size_t>(number) <= fields.size())
    return Utf8(fields[static_cast<std::size_t>(number - 1)].name);
  return "#" + std::to_string(number);
}

// The switch has no default, so AsEntered, and any stored value outside the enumeration, both end
// at the return of "as entered".
std::string CaseName(kiln::CharacterCase value) {
  switch (value) {
    case kiln::CharacterCase::Upper:
      return "upper";
    case kiln::CharacterCase::Lower:
      return "lower";
    case kiln::CharacterCase::AsEntered:
      break;
  }
  return "as entered";
}

// ---- info

std::string LastUpdatedText(const kiln::TTableHeader& header) {
  // The stored value is checked before it is converted, so an unusable timestamp prints
  // "(invalid)" rather than going through the date conversion.
  if (!kiln::TTableStructure::ValidLastUpdated(header.last_updated_stored)) return "(invalid)";
  return kiln::FormatTimestampMSecs(kiln::DateTimeToTimestampMSecs(header.LastUpdated()));
}

void PrintHeader(TToolTable& table, std::ostream& out) {
  const kiln::TTableHeader& h = table.Data().Header();
  // Physical records is next_record_number minus 1, widened to 64 bits first so the subtraction
  // cannot wrap in the header's own type; a value of 0 prints as -1.
  out << "Table: " << Utf8(table.Name()) << "\n"
      << "Data file: " << table.Handle().DataFileName() << "\n"
      << "Format version: " << static_cast<int>(h.version) << "\n"
      << "Change counter: " << h.change_counter << "\n"
      << "Record count: " << h.record_count << "\n"
      << "Physical records: " << std::int64_t{h.next_record_number} - 1 << "\n"
      << "First free record: " << h.first_free_record << "\n"
      << "Last record ID: " << h.last_record_id << "\n"
      << "Last auto-increment value: " << h.last_auto_inc << "\n"
      << "Record size: " << h.record_size << "\n"
      << "Field count: " << h.field_count << "\n"
      << "BLOB field count: " << h.blob_field_count << "\n"
      << "BLOB block size: " << h.blob_block_size << "\n"
      << "BLOB change counter: " << h.blob_change_counter << "\n"
      << "Index page size: " << h.index_page_size << "\n"
      << "Last updated: " << LastUpdatedText(h) << "\n"
      << "Description: " << Utf8(h.description) << "\n"
      << "Encrypted: " << (h.encrypted ? "yes" : "no") << "\n"
      << "Locale id: " << h.locale_id << "\n"
      << "User version: " << h.user_major_version << "." << h.user_minor_version << "\n";
}

void PrintFields(TToolTable& table, std::ostream& out) {
  out << "Fields:\n";
  // Only attributes that are set get printed, so a plain field shows just its number, name, type
  // and offset.
  for (const kiln::TFieldDefinition& f : table.Fields()) {
    out << "  " << f.number << " " << Utf8(f.name) << ": " << FieldTypeName(f);
    if (f.IsSized()) out << " size " << f.size;
    // Decimals is cast so that it prints as a number even if it is held in a character type.
    if (f.type == kiln::FieldType::BCD) out << " decimals " << static_cast<int>(f.decimals);
    out << ", offset " << f.offset;
    if (f.required) out << ", required";
    if (f.character_case != kiln::CharacterCase::AsEntered) out << ", case " << CaseName(f.character_case);
    if (!f.default_value.empty()) out << ", default \"" << Utf8(f.default_value) << "\"";
    if (!f.minimum.empty()) out << ", minimum \"" << Utf8(f.minimum) << "\"";
    if (!f.maximum.empty()) out << ", maximum \"" << Utf8(f.maximum) << "\"";
    if (f.compression != 0) out << ", compression " << static_cast<int>(f.compression);
    if (!f.description.empty()) out << ", description \"" << Utf8(f.description) << "\"";
    out << "\n";
  }
}

// The primary slot and the text index slot get their own labels; every other slot is shown by its
// number and name.
void PrintIndex(TToolTable& table, int slot, std::ostream& out) {
  const kiln::TIndexFile& index = *table.Index();
  const kiln::TIndexDescriptor& d = index.Descriptor(slot);
  if (slot == kiln::kPrimarySlot)
    out << "  Primary:";
  else if (slot == kiln::kTextIndexSlot)
    out << "  Text index " << Utf8(d.name) << ":";
  else
    out << "  " << slot << " " << Utf8(d.name) << ":";
  const std::vector<int> fields = d.FieldList();
  for (std::size_t k = 0; k < fields.size(); ++k) {
    out << (k == 0 ? " " : ", ") << FieldNameOf(table.Fields(), fields[k]);
    // The descending flag is looked up by the key part's position k, not by its field number.
    if (d.FieldDescending(static_cast<int>(k))) out << " descending";
  }
  // An index whose descriptor lists no fields still gets a line, so the printed index count
  // matches the slots.
  if (fields.empty()) out << " (no fields)";
  out << " [" << (d.unique ? "unique" : "not unique");
  if (d.case_insensitive) out << ", case-insensitive";
  out << ", compression " << CompressionName(d.compression) << ", key length " << d.key_length << ", root page "
      << index.RootPage(slot) << "]\n";
}


// What one command line asks for.
struct TRequest {
  // One TRequest serves all subcommands; options that a subcommand does not define keep the
  // defaults given here.
  std::string directory;
  std::string table;  // as given (UTF-8)
  std::string password;
  std::string index;
  std::string format = "csv";
  std::string schema;
  std::string csv;
  bool with_hidden = false;
  bool replace = false;
  bool truncate = false;
  bool quick = false;
  // Set only when the error stream is a terminal; load writes its carriage-return progress lines
  // only then.
  bool terminal = false;  // progress may be shown on the error stream

  // The engine takes ANSI names, while table keeps the UTF-8 text as the user typed it, for
  // messages.
  std::string Table() const { return kiln::Utf8ToAnsi(table); }
};

// Header and fields are always printed. The index part is left out when the index file cannot be
// read or the field definitions do not fit the records. Both of those cases still return kExitOk,
// so info can report on a table that other commands refuse.
int CmdInfo(const TRequest& request, std::ostream& out) {
  TToolTable table(request.directory, request.Table(), request.password);
  TToolTable::ReadSection read(table);
  PrintHeader(table, out);
  PrintFields(table, out);
  out << "Indexes:\n";
  if (table.Index() == nullptr) {
    out << "  (index file not readable: " << Utf8(table.IndexError()) << ")\n";
    return kExitOk;
  }
  if (!table.Data().Structure().RecordLayoutSound()) {
    out << "  (not shown: the field definitions do not fit the records)\n";
    return kExitOk;
  }
  // Page numbers start at 1, so NextPageNumber minus 1 is the number of pages in use.
  out << "  Index pages: " << std::int64_t{table.Index()->NextPageNumber()} - 1 << "\n";
  // The loop runs from slot 0 up to SecondaryCount inclusive. The text index sits in a slot of its
  // own and is printed after them.
  for (int slot = 0; slot <= table.Index()->SecondaryCount(); ++slot) PrintIndex(table, slot, out);
  PrintIndex(table, kiln::kTextIndexSlot, out);
  return kExitOk;
}

// ---- dump

kiln::KeyCompare CompareOf(TToolTable& table, int slot) {
  // The lambda captures the layout by value, so the comparator stays usable after this function
  // returns.
  kiln::TKeyLayout layout = table.Index()->Layout(slot, table.Fields());
  return [layout](kiln::KeyView a, kiln::KeyView b) { return layout.Compare(a, b); };
}

// The name is first looked up among the indexes, and only a failed lookup falls back to "Primary",
// compared case-insensitively. A secondary index actually named Primary therefore wins over the
// primary index.
int SlotNamed(TToolTable& table, const std::string& name) {
  if (table.Index() == nullptr) throw TToolError("The index file cannot be read: " + table.IndexError());
  const int slot = table.Index()->FindIndexByName(kiln::Utf8ToAnsi(name));
  if (slot > kiln::kPrimarySlot) return slot;
  if (kiln::SameText(name, "Primary")) return kiln::kPrimarySlot;
  throw TToolError("Index " + name + " not found in table " + Utf8(table.Name()));
}

// With no slot, records are read in physical order and deleted ones are skipped. With a slot, the
// order is whatever the index tree reports across its whole key range.
std::vector<std::int32_t> RecordOrder(TToolTable& table, const std::optional<int>& slot) {
  std::vector<std::int32_t> order;
  if (!slot) {
    // Record numbers count from 1 up to BlockCount inclusive.
    const auto count = static_cast<std::int32_t>(table.Data().BlockCount());
    for (std::int32_t r = 1; r <= count; ++r) {
      std::vector<std::uint8_t> image = table.Data().ReadRecord(r);
      if (!kiln::TConstRecordView(image).IsDeleted()) order.push_back(r);
    }
    return order;
  }
  kiln::TIndexFile& index = *table.Index();
  kiln::TKeyLayout layout = index.Layout(*slot, table.Fields());
  kiln::TIndexTree tree(index, *slot, CompareOf(table, *slot));
  // LowestKey to HighestKey spans every possible key, so each entry of the tree is reported, in
  // key order.
  tree.MarkRange(kiln::LowestKey(layout), kiln::HighestKey(layout), [&](std::int32_t r) { order.push_back(r); });
  return order;
}

// A memo's text; other BLOB values in hexadecimal. A value the BLOB file no longer
// holds (another stamp) shows as "(stale BLOB)".
std::string BlobValueText(TToolTable& table, const kiln::TConstRecordView& record, const kiln::TFieldDefinition& field) {
  // The check happens only when a record actually needs a BLOB value. A table with an unreadable
  // BLOB file can still be dumped if it has no BLOB fields.
  if (table.Blob() == nullptr) throw TToolError("The BLOB file cannot be read: " + table.BlobError());
  std::vector<std::uint8_t> value;
  if (table.Blob()->ReadValue(record.GetBlobReference(field), value) == kiln::TBlobFile::TReadResult::Stale)
    return "(stale BLOB)";
  // Compressed values are decompressed before display; an empty value is shown as empty without a
  // decompression call.
  if (field.compression != 0 && !value.empty()) value = table.Engine().Decompress(value);
  if (field.IsMemo()) return Utf8(std::string(value.begin(), value.end()));
  // Each byte becomes two uppercase hex digits. For byte 0x3C, b >> 4 is 3 and b & 15 is 12,
  // giving "3C".
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (std::uint8_t b : value) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

int CmdDump(const TRequest& request, std::ostream& out) {
  TToolTable table(request.directory, request.Table(), request.password);
  TToolTable::ReadSection read(table);
  // Records are read only with definitions that fit them (8961 otherwise).
  table.Data().CheckStructure();
  std::optional<int> slot;
  // The index name is resolved before any record is read, so an unknown index fails without any
  // output.
  if (!request.index.empty()) slot = SlotNamed(table, request.index);

  std::vector<kiln::TFieldDefinition> columns;
  // With --with-hidden, RecordID and RecordHash come first, ahead of the table's fields.
  if (request.with_hidden) {
    columns.push_back(*table.Data().FieldByNumber(kiln::kRecordIdFieldNumber));
    columns.push_back(*table.Data().FieldByNumber(kiln::kRecordHashFieldNumber));
  }
  for (const kiln::TFieldDefinition& f : table.Fields()) columns.push_back(f);
  // FieldText and FieldJson call this to turn a record's BLOB reference into text.
  const TBlobText blob_text = [&table](const kiln::TConstRecordView& record, const kiln::TFieldDefinition& field) {
    return BlobValueText(table, record, field);
  };

  const bool csv = request.format == "csv";
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  std::ostringstream text;
  if (csv) {
    std::vector<std::optional<std::string>> names;
    // Pseudo field names are written as they are; only the table's own field names are converted.
    for (const auto& c : columns) names.emplace_back(c.IsPseudo() ? c.name : Utf8(c.name));
    text << CsvLine(names) << "\n";
  }
  for (std::int32_t r : RecordOrder(table, slot)) {
    std::vector<std::uint8_t> image = table.Data().ReadRecord(r);
    kiln::TConstRecordView record(image);
    if (csv) {
      std::vector<std::optional<std::string>> values;
      for (const auto& c : columns) values.push_back(FieldText(record, c, blob_text));
      text << CsvLine(values) << "\n";
    } else {
      nlohmann::ordered_json row = nlohmann::ordered_json::object();
      for (const auto& c : columns) row[c.IsPseudo() ? c.name : Utf8(c.name)] = FieldJson(record, c, blob_text);
      rows.push_back(std::move(row));
    }
  }
  // Nothing is printed until every record was read: a failed dump shows no records.
  if (csv)
    out << text.str();
  else
    out << rows.dump(1) << "\n";
  return kExitOk;
}

// ---- verify and repair

// Prints each finding and the closing line; the number of findings.
class TFindingPrinter {
 public:
  // Log returns a callback holding this, so the printer must outlive whatever verifier or repair
  // uses the callback. Both commands below declare it first for that reason.
  explicit TFindingPrinter(std::ostream& out) : out_(out) {}
  kiln::TRepairLog Log() {
    return [this](const std::string& line) {
      ++lines_;
      out_ << Utf8(line) << "\n";
    };
  }
  int Lines() const { return lines_; }

 private:
  std::ostream& out_;
  int lines_ = 0;
};

// Returns kExitFailure (1) when the verifier reports any finding, and kExitOk otherwise; the exit
// code alone tells a caller whether the table verified sound.
int CmdVerify(const TRequest& request, std::ostream& out) {
  TToolTable table(request.directory, request.Table(), request.password);
  TToolTable::ReadSection read(table);
  TFindingPrinter printer(out);
  // The exit code and the closing line use the verifier's own count, not the number of lines the
  // printer wrote.
  const int findings = kiln::TTableVerifier(table.Handle(), printer.Log()).Run(request.quick);
  const std::string name = Utf8(table.Name());
  if (findings == 0) {
    out << "Table " << name << " is sound\n";
    return kExitOk;
  }
  out << "Table " << name << ": " << findings << (findings == 1 ? " finding" : " findings") << "\n";
  return kExitFailure;
}

// A schema file, when given, supplies field and index definitions for the repair; without one, the
// repair gets empty definitions.
int CmdRepair(const TRequest& request, std::ostream& out) {
  kiln::TRepairDefinitions definitions;
  if (!request.schema.empty()) {
    TToolSchema schema = ReadSchemaFile(request.schema);
    definitions.fields = schema.fields;
    definitions.indexes = kiln::TTableIndexes{schema.primary, schema.indexes};
  }
  TToolSession session(request.directory, request.password);
  TFindingPrinter printer(out);
  kiln::TTableRepair repair(session.Directory(), request.Table(), std::move(definitions), printer.Log());
  const kiln::TRepairOutcome outcome = repair.Run();
  const std::string name = Utf8(request.Table());
  // Sound and Repaired return 0, while Refused and Failed share one message and return 1. An
  // exception from the repair also ends as 1, by way of RunKilnTool.
  switch (outcome) {
    case kiln::TRepairOutcome::Sound:
      out << "Table " << name << " is sound\n";
      return kExitOk;
    case kiln::TRepairOutcome::Repaired:
      out << "Table " << name << " repaired; the old files are kept with the backup extensions\n";
      return kExitOk;
    case kiln::TRepairOutcome::Refused:
    case kiln::TRepairOutcome::Failed:
      break;
  }
  out << "Table " << name << " not repaired\n";
  return kExitFailure;
}

// ---- create

bool TableExists(const std::string& directory, const std::string& table) {
  // Any one of the three files counts as the table existing, so a leftover .blb file alone blocks
  // create unless --replace is given.
  for (const char* extension : {".dat", ".idx", ".blb"})
    if (kiln::IsExistingFile((std::filesystem::path(directory) / (table + extension)).string())) return true;
  return false;
}

// A password on the command line overrides the schema and makes the new table encrypted with it.
int CmdCreate(const TRequest& request, std::ostream& out) {
  TToolSchema schema = ReadSchemaFile(request.schema);
  if (!request.password.empty()) {
    schema.properties.password = request.password;
    schema.properties.encrypted = true;
  }
  const std::string name = request.Table();
  // The existence check runs before a session is opened, so a refused create touches nothing.
  if (!request.replace && TableExists(request.directory, name))
    throw TToolError("Table " + request.table + " already exists in " + request.directory +
                     "; give --replace to replace it and everything it holds");
  TToolSession session(request.directory, request.password);
  session.Directory().CreateTable(name, false, schema.properties, schema.fields, {schema.primary, schema.indexes});
  // The primary index is counted together with the secondaries, so a schema with 2 secondary
  // indexes reports 3 indexes.
  out << "Table " << Utf8(name) << " created with " << schema.fields.size() << " fields and "
      << schema.indexes.size() + 1 << " indexes\n";
  return kExitOk;
}

// ---- load

// The table field of each CSV column; null for the hidden fields a dump may carry.
std::vector<const kiln::TFieldDefinition*> ColumnFields(TToolTable& table, const std::vector<std::string>& names) {
  // Header names are trimmed before matching, and RecordID or RecordHash become null. That lets a
  // dump written with --with-hidden be loaded back, with those two columns ignored.
  std::vector<const kiln::TFieldDefinition*> columns;
  for (const std::string& name : names) {
    const std::string ansi = kiln::Utf8ToAnsi(kiln::Trim(name));
    if (kiln::SameText(ansi, "RecordID") || kiln::SameText(ansi, "RecordHash")) {
      columns.push_back(nullptr);
      continue;
    }
    const kiln::TFieldDefinition* field = table.Data().FieldNamed(ansi);
    if (field == nullptr) throw TToolError("Table " + Utf8(table.Name()) + " has no field named " + name);
    // Duplicates are caught by field pointer after trimming, so "Name" and " Name" count as the
    // same field.
    if (std::find(columns.begin(), columns.end(), field) != columns.end())
      throw TToolError("The CSV file names field " + name + " twice");
    columns.push_back(field);
  }
  return columns;
}

std::string ReadTextFile(const std::string& path) {
  // Binary mode hands the bytes over unchanged, line endings included, for ParseCsv to handle.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw TToolError("Cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One CSV row made ready to insert: the record and the BLOB values beside it.
struct TLoadRow {
  std::size_t number = 0;  // of the data rows, the first being 1
  std::vector<std::uint8_t> record;
  std::vector<std::pair<const kiln::TFieldDefinition*, std::vector<std::uint8_t>>> blobs;
};

// Every row converted before anything is inserted, so that bad input changes
// nothing; each failure names the row (the first after the header being row 1) and
// the field.
std::vector<TLoadRow> ConvertRows(kiln::TDataCursor& cursor, const std::vector<std::vector<std::string>>& rows,
                                  const std::vector<const kiln::TFieldDefinition*>& columns, bool lenient) {
  std::vector<TLoadRow> converted;
  // Row 0 is the header, so r is already the data row number that error messages use.
  for (std::size_t r = 1; r < rows.size(); ++r) {
    if (rows[r].size() == 1 && rows[r][0].empty()) continue;  // a blank line
    const std::string where = "Row " + std::to_string(r);
    // Every data row needs exactly one value per header column, hidden columns included.
    if (rows[r].size() != columns.size())
      throw TToolError(where + " has " + std::to_string(rows[r].size()) + " values for " +
                       std::to_string(columns.size()) + " columns");
    TLoadRow row;
    row.number = r;
    row.record.resize(cursor.RecordSize());
    // The record is initialised before any value is stored, so fields missing from the CSV keep
    // whatever InitRecord puts there.
    cursor.InitRecord(row.record);
    kiln::TRecordView record(row.record);
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (columns[c] == nullptr) continue;
      try {
        // Non-BLOB values go into the record right away. BLOB bytes are only kept beside it until
        // insert, and an empty BLOB cell adds no BLOB at all.
        if (!columns[c]->IsBlob())
          StoreText(record, *columns[c], rows[r][c], lenient);
        else if (!rows[r][c].empty())
          row.blobs.emplace_back(columns[c], BlobBytes(*columns[c], rows[r][c], lenient));
      } catch (const std::exception& error) {
        // The conversion error is wrapped with its row and field, for example: Row 3, field Zip:
        // the value "ABC" followed by the engine's reason.
        throw TToolError(where + ", field " + Utf8(columns[c]->name) + ": the value \"" + rows[r][c] + "\" " +
                         MessageOf(error));
      }
    }
    converted.push_back(std::move(row));
  }
  return converted;
}

// The BLOB calls work on the record buffer and run before InsertRecord, which receives that same
// buffer. Each value is truncated to 0 and then written from offset 0, so only the new bytes
// remain.
void InsertRow(kiln::TDataCursor& cursor, TLoadRow& row) {
  for (auto& [field, bytes] : row.blobs) {
    cursor.OpenBlob(field->number, row.record, kiln::TBlobOpenMode::ReadWrite, true);
    cursor.TruncateBlob(field->number, row.record, 0);
    cursor.WriteBlob(field->number, row.record, 0, bytes);
  }
  cursor.InsertRecord(row.record, false);
}

// Inserts the rows of a CSV file through a cursor, so that defaults, field checks,
// unique keys and index maintenance apply as for any other insert. The table is
// opened shared, as the application opens it, and the rows go in as one
// transaction: another program goes on reading the table meanwhile, and a failure
// leaves the table as it was.
int CmdLoad(const TRequest& request, std::ostream& out, std::ostream& err) {
  // The whole file is parsed before the table is opened, so malformed CSV fails without touching
  // the table.
  const std::vector<std::vector<std::string>> rows = ParseCsv(ReadTextFile(request.csv));
  if (rows.empty()) throw TToolError("The CSV file has no header line");
  // Called while the table is in use elsewhere, to show the current attempt number on a terminal.
  auto waiting = [&](int attempt, int attempts) {
    if (request.terminal)
      err << "\rTable " << request.table << " is in use elsewhere; attempt " << attempt << " of " << attempts
          << std::flush;
  };
  TToolTable table(request.directory, request.Table(), request.password, false, waiting);
  // Carriage return followed by erase-line clears any waiting message before work goes on.
  if (request.terminal) err << "\r\033[K" << std::flush;
  // Inserting maintains every index, so a table without a readable index file is refused before
  // anything is converted.
  if (table.Index() == nullptr)
    throw TToolError("The index file cannot be read (" + Utf8(table.IndexError()) + "); repair the table first");
  const std::vector<const kiln::TFieldDefinition*> columns = ColumnFields(table, rows[0]);
  kiln::TDataCursor cursor(table.Handle(), table.Index());
  cursor.Open();
  // Conversion errors are thrown before StartTransaction, so there is nothing to roll back.
  std::vector<TLoadRow> converted = ConvertRows(cursor, rows, columns, request.truncate);

  const std::vector<std::string> names = {table.Name()};
  table.Directory().StartTransaction(&names);
  std::size_t loaded = 0;
  try {
    // Progress is shown about every 1% of the rows: 250 rows give a step of 2, and 50 rows give 0,
    // which is raised to 1.
    const std::size_t step = std::max<std::size_t>(1, converted.size() / 100);
    for (TLoadRow& row : converted) {
      try {
        InsertRow(cursor, row);
      } catch (const std::exception& error) {
        // The message can say no row was loaded because the outer catch rolls back the whole
        // transaction.
        throw TToolError("Row " + std::to_string(row.number) + ": " + MessageOf(error) + "; no row was loaded");
      }
      if (request.terminal && ++loaded % step == 0)
        err << "\rLoading " << request.table << ": " << loaded << " of " << converted.size() << " rows" << std::flush;
    }
    table.Directory().Commit(true, true);
  } catch (...) {
    table.Directory().Rollback();
    if (request.terminal) err << "\n";
    throw;
  }
  if (request.terminal) err << "\r\033[K" << std::flush;
  out << converted.size() << (converted.size() == 1 ? " row" : " rows") << " loaded into " << Utf8(table.Name()) << "\n";
  return kExitOk;
}

// ---- the command line

// A table name names a table in DIR, never a path.
std::string CheckTableName(const std::string& name) {
  // CLI11 treats an empty return as accepted. The search set is built with length 3 so that it
  // includes the NUL character, which a plain literal would cut off.
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
    return "must name a table in DIR, not a path: " + name;
  return {};
}

void AddTableArguments(CLI::App& command, TRequest& request) {
  // DIR must already exist; TABLE is checked by CheckTableName.
  command.add_option("DIR", request.directory, "the folder of the table")->required()->check(CLI::ExistingDirectory);
  command.add_option("TABLE", request.table, "the table's name")->required()->check(CheckTableName);
  command.add_option("--password", request.password, "the password of an encrypted table");
}

}  // namespace

std::string UsageText() {
  return "Usage: kilntool COMMAND DIR TABLE [options]\n"
         "Commands:\n"
         "  info    DIR TABLE                 header values, fields and indexes\n"
         "  dump    DIR TABLE [--index NAME] [--format csv|json] [--with-hidden]\n"
         "                                    records in index order (or physical order)\n"
         "  create  DIR TABLE --schema FILE [--replace]\n"
         "                                    a new table from a JSON schema\n"
         "  load    DIR TABLE --csv FILE [--truncate]\n"
         "                                    inserts the rows of a CSV file\n"
         "  verify  DIR TABLE [--quick]       checks data, index and BLOB files\n"
         "  repair  DIR TABLE [--schema FILE] rebuilds a damaged table beside the old one\n"
         "Options:\n"
         "  --password TEXT                   the password of an encrypted table\n"
         "  --help                            this text (with a command: that command's)\n";
}

// CLI11 fills the request; the map then runs the chosen command. Only the error stream and exit
// code carry failures, and no exception leaves this function.
int RunKilnTool(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err, bool terminal) {
  TRequest request;
  request.terminal = terminal;
  CLI::App app("Looks after Kiln tables.", "kilntool");
  // Exactly one subcommand is required, which the call through app.get_subcommands().front() below
  // relies on.
  app.require_subcommand(1, 1);
  // Every parse failure message ends with the full usage text.
  app.failure_message([](const CLI::App*, const CLI::Error& error) {
    return "kilntool: " + std::string(error.what()) + "\n" + UsageText();
  });
  std::map<std::string, std::function<int()>> commands;
  // Each subcommand gets DIR, TABLE and --password bound to the same request, and its run function
  // is stored under its name.
  auto command = [&](const char* name, const char* description, std::function<int()> run) {
    CLI::App* sub = app.add_subcommand(name, description);
    AddTableArguments(*sub, request);
    commands[name] = std::move(run);
    return sub;
  };
  CLI::App* dump = command("dump", "records in index order (or physical order)", [&] { return CmdDump(request, out); });
  dump->add_option("--index", request.index, "the index whose order to follow; Primary for the primary index");
  dump->add_option("--format", request.format, "csv or json")->check(CLI::IsMember({"csv", "json"}));
  dump->add_flag("--with-hidden", request.with_hidden, "RecordID and RecordHash first");
  command("info", "header values, fields and indexes", [&] { return CmdInfo(request, out); });
  CLI::App* create = command("create", "a new table from a JSON schema", [&] { return CmdCreate(request, out); });
  create->add_option("--schema", request.schema, "the table's JSON schema")->required()->check(CLI::ExistingFile);
  create->add_flag("--replace", request.replace, "replace an existing table and everything it holds");
  CLI::App* load = command("load", "inserts the rows of a CSV file", [&] { return CmdLoad(request, out, err); });
  load->add_option("--csv", request.csv, "the CSV file, with a header line")->required()->check(CLI::ExistingFile);
  load->add_flag("--truncate", request.truncate, "cut values too long for their field instead of refusing them");
  CLI::App* verify = command("verify", "checks data, index and BLOB files", [&] { return CmdVerify(request, out); });
  verify->add_flag("--quick", request.quick, "only the checks of headers, index trees and key counts");
  CLI::App* repair = command("repair", "rebuilds a damaged table beside the old one", [&] { return CmdRepair(request, out); });
  repair->add_option("--schema", request.schema, "the table's JSON schema, for definitions the files lost")
      ->check(CLI::ExistingFile);

  // A first word that is neither an option nor a known command gets this message and kExitUsage
  // before CLI11 parses anything; words starting with '-', such as --help, still go to CLI11.
  if (!argv.empty() && !argv[0].empty() && argv[0][0] != '-' && commands.count(argv[0]) == 0) {
    err << "kilntool: Unknown command " << argv[0] << "\n" << UsageText();
    return kExitUsage;
  }
  // CLI11's vector form of parse expects the arguments in reverse order.
  std::vector<std::string> reversed(argv.rbegin(), argv.rend());
  try {
    app.parse(std::move(reversed));
  } catch (const CLI::ParseError& error) {
    // app.exit prints help or the error. For --help it returns 0, which maps to kExitOk; every
    // other parse error maps to kExitUsage.
    const int code = app.exit(error, out, err);
    return code == 0 ? kExitOk : kExitUsage;
  }
  try {
    return commands.at(app.get_subcommands().front()->get_name())();
  } catch (const std::exception& error) {
    // Tool and engine errors alike end here with exit code kExitFailure, their text converted as
    // MessageOf decides.
    err << "kilntool: " << MessageOf(error) << "\n";
    return kExitFailure;
  }
}

}  // namespace kilntool
