#include "kilntool_commands.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "access/database_error.h"
#include "engine/cursor/data_cursor.h"
#include "engine/index/index_builder.h"
#include "engine/index/index_tree.h"
#include "engine/index/key_range.h"
#include "kilntool_schema.h"
#include "kilntool_table.h"
#include "kilntool_values.h"
#include "platform/ansi_text.h"
#include "platform/date_time.h"

namespace kilntool {
namespace {

using nlohmann::json;

struct TArguments {
  std::string command;
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;  // "--index" -> value
  bool with_hidden = false;
  bool help = false;

  std::string Option(const std::string& name) const {
    auto it = options.find(name);
    return it == options.end() ? std::string() : it->second;
  }
};

class TUsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

TArguments ParseArguments(const std::vector<std::string>& args) {
  static const char* const kValued[] = {"--password", "--index", "--format", "--schema", "--csv"};
  TArguments parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      parsed.help = true;
    } else if (arg == "--with-hidden") {
      parsed.with_hidden = true;
    } else if (arg.rfind("--", 0) == 0) {
      std::string name = arg, value;
      const std::size_t equals = arg.find('=');
      if (equals != std::string::npos) {
        name = arg.substr(0, equals);
        value = arg.substr(equals + 1);
      }
      if (std::find(std::begin(kValued), std::end(kValued), name) == std::end(kValued))
        throw TUsageError("Unknown option " + name);
      if (equals == std::string::npos) {
        if (i + 1 >= args.size()) throw TUsageError("Option " + name + " needs a value");
        value = args[++i];
      }
      parsed.options[name] = value;
    } else if (parsed.command.empty()) {
      parsed.command = arg;
    } else {
      parsed.positional.push_back(arg);
    }
  }
  return parsed;
}

std::string Utf8(const std::string& ansi) { return kiln::AnsiToUtf8(ansi); }

std::string FieldNameOf(const std::vector<kiln::TFieldDefinition>& fields, int number) {
  if (number == kiln::kRecordIdFieldNumber) return "RecordID";
  if (number == kiln::kRecordHashFieldNumber) return "RecordHash";
  if (number >= 1 && static_cast<std::size_t>(number) <= fields.size())
    return Utf8(fields[static_cast<std::size_t>(number - 1)].name);
  return "#" + std::to_string(number);
}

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

void PrintHeader(TToolTable& table, std::ostream& out) {
  const kiln::TTableHeader& h = table.Data().Header();
  out << "Table: " << Utf8(table.Name()) << "\n"
      << "Data file: " << table.Handle().DataFileName() << "\n"
      << "Format version: " << static_cast<int>(h.version) << "\n"
      << "Change counter: " << h.change_counter << "\n"
      << "Record count: " << h.record_count << "\n"
      << "Physical records: " << h.next_record_number - 1 << "\n"
      << "First free record: " << h.first_free_record << "\n"
      << "Last record ID: " << h.last_record_id << "\n"
      << "Last auto-increment value: " << h.last_auto_inc << "\n"
      << "Record size: " << h.record_size << "\n"
      << "Field count: " << h.field_count << "\n"
      << "BLOB field count: " << h.blob_field_count << "\n"
      << "BLOB block size: " << h.blob_block_size << "\n"
      << "BLOB change counter: " << h.blob_change_counter << "\n"
      << "Index page size: " << h.index_page_size << "\n"
      << "Last updated: " << kiln::FormatTimestampMSecs(kiln::DateTimeToTimestampMSecs(h.LastUpdated())) << "\n"
      << "Description: " << Utf8(h.description) << "\n"
      << "Encrypted: " << (h.encrypted ? "yes" : "no") << "\n"
      << "Locale id: " << h.locale_id << "\n"
      << "User version: " << h.user_major_version << "." << h.user_minor_version << "\n";
}

void PrintFields(TToolTable& table, std::ostream& out) {
  out << "Fields:\n";
  for (const kiln::TFieldDefinition& f : table.Fields()) {
    out << "  " << f.number << " " << Utf8(f.name) << ": " << FieldTypeName(f);
    if (f.IsSized()) out << " size " << f.size;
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
    if (d.FieldDescending(static_cast<int>(k))) out << " descending";
  }
  if (fields.empty()) out << " (no fields)";
  out << " [" << (d.unique ? "unique" : "not unique");
  if (d.case_insensitive) out << ", case-insensitive";
  out << ", compression " << CompressionName(d.compression) << ", key length " << d.key_length << ", root page "
      << index.RootPage(slot) << "]\n";
}

int CmdInfo(const TArguments& args, std::ostream& out) {
  TToolTable table(args.positional[0], kiln::Utf8ToAnsi(args.positional[1]), args.Option("--password"), false);
  TToolTable::ReadSection read(table);
  PrintHeader(table, out);
  PrintFields(table, out);
  out << "Indexes:\n";
  if (table.Index() == nullptr) {
    out << "  (index file not readable: " << table.IndexError() << ")\n";
    return kExitOk;
  }
  out << "  Index pages: " << table.Index()->NextPageNumber() - 1 << "\n";
  for (int slot = 0; slot <= table.Index()->SecondaryCount(); ++slot) PrintIndex(table, slot, out);
  PrintIndex(table, kiln::kTextIndexSlot, out);
  return kExitOk;
}

// ---- dump

kiln::KeyCompare CompareOf(TToolTable& table, int slot) {
  kiln::TKeyLayout layout = table.Index()->Layout(slot, table.Fields());
  return [layout](kiln::KeyView a, kiln::KeyView b) { return layout.Compare(a, b); };
}

int SlotNamed(TToolTable& table, const std::string& name) {
  if (table.Index() == nullptr) throw TToolError("The index file cannot be read: " + table.IndexError());
  const int slot = table.Index()->FindIndexByName(kiln::Utf8ToAnsi(name));
  if (slot > kiln::kPrimarySlot) return slot;
  if (kiln::SameText(name, "Primary")) return kiln::kPrimarySlot;
  throw TToolError("Index " + name + " not found in table " + Utf8(table.Name()));
}

std::vector<std::int32_t> RecordOrder(TToolTable& table, const std::optional<int>& slot) {
  std::vector<std::int32_t> order;
  if (!slot) {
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
  tree.MarkRange(kiln::LowestKey(layout), kiln::HighestKey(layout), [&](std::int32_t r) { order.push_back(r); });
  return order;
}

// A memo's text; other BLOB values in hexadecimal. A value the BLOB file no longer
// holds (another stamp) shows as "(stale BLOB)".
std::string BlobValueText(TToolTable& table, const kiln::TConstRecordView& record, const kiln::TFieldDefinition& field) {
  if (table.Blob() == nullptr) throw TToolError("The BLOB file cannot be read: " + table.BlobError());
  std::vector<std::uint8_t> value;
  if (table.Blob()->ReadValue(record.GetBlobReference(field), value) == kiln::TBlobFile::TReadResult::Stale)
    return "(stale BLOB)";
  if (field.compression != 0 && !value.empty()) value = table.Engine().Decompress(value);
  if (field.IsMemo()) return Utf8(std::string(value.begin(), value.end()));
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (std::uint8_t b : value) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

int CmdDump(const TArguments& args, std::ostream& out) {
  const std::string format = args.options.count("--format") ? args.Option("--format") : "csv";
  if (format != "csv" && format != "json") throw TUsageError("--format must be csv or json");
  TToolTable table(args.positional[0], kiln::Utf8ToAnsi(args.positional[1]), args.Option("--password"), false);
  TToolTable::ReadSection read(table);
  std::optional<int> slot;
  if (args.options.count("--index")) slot = SlotNamed(table, args.Option("--index"));

  std::vector<kiln::TFieldDefinition> columns;
  if (args.with_hidden) {
    columns.push_back(*table.Data().FieldByNumber(kiln::kRecordIdFieldNumber));
    columns.push_back(*table.Data().FieldByNumber(kiln::kRecordHashFieldNumber));
  }
  for (const kiln::TFieldDefinition& f : table.Fields()) columns.push_back(f);
  const TBlobText blob_text = [&table](const kiln::TConstRecordView& record, const kiln::TFieldDefinition& field) {
    return BlobValueText(table, record, field);
  };

  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  if (format == "csv") {
    std::vector<std::optional<std::string>> names;
    for (const auto& c : columns) names.emplace_back(c.IsPseudo() ? c.name : Utf8(c.name));
    out << CsvLine(names) << "\n";
  }
  for (std::int32_t r : RecordOrder(table, slot)) {
    std::vector<std::uint8_t> image = table.Data().ReadRecord(r);
    kiln::TConstRecordView record(image);
    if (format == "csv") {
      std::vector<std::optional<std::string>> values;
      for (const auto& c : columns) values.push_back(FieldText(record, c, blob_text));
      out << CsvLine(values) << "\n";
    } else {
      nlohmann::ordered_json row = nlohmann::ordered_json::object();
      for (const auto& c : columns) row[c.IsPseudo() ? c.name : Utf8(c.name)] = FieldJson(record, c, blob_text);
      rows.push_back(std::move(row));
    }
  }
  if (format == "json") out << rows.dump(1) << "\n";
  return kExitOk;
}

// ---- verify and repair

class TRecordKeys : public kiln::TIndexBuildSource {
 public:
  TRecordKeys(TToolTable& table, kiln::TKeyLayout layout) : table_(table), layout_(std::move(layout)) {}
  std::int32_t RecordCount() override { return static_cast<std::int32_t>(table_.Data().BlockCount()); }
  bool KeyOf(std::int32_t record, kiln::KeyBytes& key) override {
    std::vector<std::uint8_t> image = table_.Data().ReadRecord(record);
    kiln::TConstRecordView view(image);
    if (view.IsDeleted()) return false;
    key = layout_.BuildKey(view);
    return true;
  }
  void DeleteRecord(std::int32_t) override { throw TToolError("a repair never deletes records"); }

 private:
  TToolTable& table_;
  kiln::TKeyLayout layout_;
};

std::string IndexLabel(const kiln::TIndexFile& index, int slot) {
  return slot == kiln::kPrimarySlot ? std::string("Primary") : Utf8(index.Descriptor(slot).name);
}

// True when every index of slots 0..count holds one key per live record and the
// trees pass the checker; each finding goes to `log`.
bool TreesMatchRecords(TToolTable& table, const std::function<void(const std::string&)>& log) {
  kiln::TIndexFile& index = *table.Index();
  if (auto fault = index.CheckTrees(table.Fields())) {
    log("Index tree fault on page " + std::to_string(fault->page) + ": " + fault->what);
    return false;
  }
  bool sound = true;
  const std::int64_t records = table.Data().Header().record_count;
  for (int slot = 0; slot <= index.SecondaryCount(); ++slot) {
    kiln::TIndexTree tree(index, slot, CompareOf(table, slot));
    const std::int64_t keys = tree.KeyCount();
    if (keys != records) {
      log("Index " + IndexLabel(index, slot) + " holds " + std::to_string(keys) + " keys for " +
          std::to_string(records) + " records");
      sound = false;
    }
  }
  return sound;
}

// Empties the index file and builds every index again from the records.
bool RebuildIndexes(TToolTable& table, const std::function<void(const std::string&)>& log) {
  kiln::TIndexFile& index = *table.Index();
  index.Empty();
  bool complete = true;
  for (int slot = 0; slot <= index.SecondaryCount(); ++slot) {
    kiln::TIndexTree tree(index, slot, CompareOf(table, slot));
    TRecordKeys source(table, index.Layout(slot, table.Fields()));
    kiln::TIndexBuildOptions options;
    options.unique = index.Descriptor(slot).unique;
    options.index_name = IndexLabel(index, slot);
    options.on_error = [&](std::int32_t record, const kiln::EKilnEngineError& error) {
      log("Index " + options.index_name + " cannot take record " + std::to_string(record) + ": " + error.what());
      return kiln::BuildErrorAction::Stop;
    };
    if (!kiln::BuildIndex(tree, index, source, options)) complete = false;
  }
  if (!index.Descriptor(kiln::kTextIndexSlot).FieldList().empty()) {
    log("Text index " + Utf8(index.Descriptor(kiln::kTextIndexSlot).name) + " is left empty");
    complete = false;
  }
  log(complete ? "Indexes rebuilt from the records" : "Indexes rebuilt from the records, with the failures above");
  return complete;
}

int CmdCheck(const TArguments& args, std::ostream& out, bool repair) {
  TToolTable table(args.positional[0], kiln::Utf8ToAnsi(args.positional[1]), args.Option("--password"), true);
  int findings = 0;
  bool unfixed = false;
  auto log = [&](const std::string& line) {
    ++findings;
    if (line.find("cannot") != std::string::npos) unfixed = true;
    out << Utf8(line) << "\n";
  };
  if (repair)
    table.Data().Repair(log);
  else
    table.Data().Verify(log);

  if (table.Index() == nullptr) {
    log("Index file missing or unreadable (" + table.IndexError() + ")" +
        (repair ? ", index file recreated with the default primary index" : ""));
    if (repair) {
      table.RecreateIndexFile();
      RebuildIndexes(table, [&](const std::string& line) { out << line << "\n"; });
    }
  } else {
    const bool header_sound = table.Index()->Repair(table.Fields(), !repair, log);
    const bool trees_sound = TreesMatchRecords(table, log);
    if (repair && (!header_sound || !trees_sound) &&
        !RebuildIndexes(table, [&](const std::string& line) { out << line << "\n"; }))
      unfixed = true;
  }
  if (table.HasBlobFields()) {
    if (table.Blob() == nullptr) {
      log("BLOB file missing or unreadable (" + table.BlobError() + "), error cannot be fixed");
    } else if (repair) {
      table.Blob()->Repair(log);
    } else {
      table.Blob()->VerifyStructure(log);
    }
  }
  if (repair) table.Flush();

  const std::string name = Utf8(table.Name());
  if (findings == 0) {
    out << "Table " << name << " is sound\n";
    return kExitOk;
  }
  out << "Table " << name << ": " << findings << (findings == 1 ? " finding" : " findings")
      << (repair ? (unfixed ? ", not all fixed" : ", fixed") : "") << "\n";
  return repair && !unfixed ? kExitOk : kExitFailure;
}

// ---- create

void RemoveTableFiles(const std::string& directory, const std::string& table) {
  std::error_code ignored;
  for (const char* extension : {".dat", ".idx", ".blb"})
    std::filesystem::remove(std::filesystem::path(directory) / (table + extension), ignored);
}

int CmdCreate(const TArguments& args, std::ostream& out) {
  if (!args.options.count("--schema")) throw TUsageError("create needs --schema FILE.json");
  TToolSchema schema = ReadSchemaFile(args.Option("--schema"));
  if (args.options.count("--password")) {
    schema.properties.password = args.Option("--password");
    schema.properties.encrypted = !schema.properties.password.empty();
  }
  const std::string& directory = args.positional[0];
  const std::string name = kiln::Utf8ToAnsi(args.positional[1]);
  bool created = false;
  try {
    {
      kiln::TDataEngine engine;
      engine.Start();
      kiln::TDataSession* session = engine.CreateSession();
      kiln::TDataDirectory* dir = session->OpenDirectory("kilntool", directory, false, false);
      created = true;
      dir->CreateTable(name, false, schema.properties, schema.fields, {schema.primary, schema.indexes});
      session->CloseDirectory(dir);
    }
  } catch (...) {
    if (created) RemoveTableFiles(directory, name);
    throw;
  }
  out << "Table " << Utf8(name) << " created with " << schema.fields.size() << " fields and "
      << schema.indexes.size() + 1 << " indexes\n";
  return kExitOk;
}

// ---- load

// The table field of each CSV column; null for the hidden fields a dump may carry.
std::vector<const kiln::TFieldDefinition*> ColumnFields(TToolTable& table, const std::vector<std::string>& names) {
  std::vector<const kiln::TFieldDefinition*> columns;
  for (const std::string& name : names) {
    const std::string ansi = kiln::Utf8ToAnsi(kiln::Trim(name));
    if (kiln::SameText(ansi, "RecordID") || kiln::SameText(ansi, "RecordHash")) {
      columns.push_back(nullptr);
      continue;
    }
    const kiln::TFieldDefinition* field = table.Data().FieldNamed(ansi);
    if (field == nullptr) throw TToolError("Table " + Utf8(table.Name()) + " has no field named " + name);
    columns.push_back(field);
  }
  return columns;
}

std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw TToolError("Cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes a BLOB column's value into the new record through the cursor; the opening
// is released when the record is posted. An empty text leaves the value null.
void LoadBlob(kiln::TDataCursor& cursor, std::vector<std::uint8_t>& buffer, const kiln::TFieldDefinition& field,
              const std::string& text) {
  if (text.empty()) return;
  const std::vector<std::uint8_t> bytes = BlobBytes(field, text);
  cursor.OpenBlob(field.number, buffer, kiln::TBlobOpenMode::ReadWrite, true);
  cursor.TruncateBlob(field.number, buffer, 0);
  cursor.WriteBlob(field.number, buffer, 0, bytes);
}

// Inserts every CSV row through a cursor, so that defaults, field checks, unique
// keys and index maintenance apply as they do for any other insert. Rows before a
// failing one stay inserted.
int CmdLoad(const TArguments& args, std::ostream& out) {
  if (!args.options.count("--csv")) throw TUsageError("load needs --csv FILE");
  const std::vector<std::vector<std::string>> rows = ParseCsv(ReadTextFile(args.Option("--csv")));
  TToolTable table(args.positional[0], kiln::Utf8ToAnsi(args.positional[1]), args.Option("--password"), true);
  if (table.Index() == nullptr)
    throw TToolError("The index file cannot be read (" + table.IndexError() + "); repair the table first");
  if (rows.empty()) throw TToolError("The CSV file has no header line");
  const std::vector<const kiln::TFieldDefinition*> columns = ColumnFields(table, rows[0]);
  kiln::TDataCursor cursor(table.Handle(), table.Index());
  cursor.Open();
  std::size_t loaded = 0, row = 0;
  try {
    for (std::size_t r = 1; r < rows.size(); ++r) {
      row = r;
      if (rows[r].size() == 1 && rows[r][0].empty()) continue;  // a blank line
      if (rows[r].size() != columns.size())
        throw TToolError("has " + std::to_string(rows[r].size()) + " values for " + std::to_string(columns.size()) +
                         " columns");
      std::vector<std::uint8_t> buffer(cursor.RecordSize());
      cursor.InitRecord(buffer);
      kiln::TRecordView record(buffer);
      for (std::size_t c = 0; c < columns.size(); ++c)
        if (columns[c] != nullptr && !columns[c]->IsBlob()) StoreText(record, *columns[c], rows[r][c]);
      for (std::size_t c = 0; c < columns.size(); ++c)
        if (columns[c] != nullptr && columns[c]->IsBlob()) LoadBlob(cursor, buffer, *columns[c], rows[r][c]);
      cursor.InsertRecord(buffer, false);
      ++loaded;
    }
  } catch (const std::exception& error) {
    table.Flush();
    throw TToolError("Row " + std::to_string(row) + ": " + kiln::AnsiToUtf8(error.what()) + " (" +
                     std::to_string(loaded) + " rows loaded before it)");
  }
  table.Flush();
  out << loaded << (loaded == 1 ? " row" : " rows") << " loaded into " << Utf8(table.Name()) << "\n";
  return kExitOk;
}

int Dispatch(const TArguments& args, std::ostream& out) {
  static const std::map<std::string, int (*)(const TArguments&, std::ostream&)> kCommands = {
      {"info", CmdInfo},
      {"dump", CmdDump},
      {"create", CmdCreate},
      {"load", CmdLoad},
      {"verify", [](const TArguments& a, std::ostream& o) { return CmdCheck(a, o, false); }},
      {"repair", [](const TArguments& a, std::ostream& o) { return CmdCheck(a, o, true); }},
  };
  auto command = kCommands.find(args.command);
  if (command == kCommands.end()) throw TUsageError("Unknown command " + args.command);
  if (args.positional.size() != 2) throw TUsageError(args.command + " needs DIR TABLE");
  return command->second(args, out);
}

}  // namespace

std::string UsageText() {
  return "Usage: kilntool COMMAND DIR TABLE [options]\n"
         "Commands:\n"
         "  info    DIR TABLE                 header values, fields and indexes\n"
         "  dump    DIR TABLE [--index NAME] [--format csv|json] [--with-hidden]\n"
         "                                    records in index order (or physical order)\n"
         "  create  DIR TABLE --schema FILE   a new table from a JSON schema\n"
         "  load    DIR TABLE --csv FILE      inserts the rows of a CSV file\n"
         "  verify  DIR TABLE                 checks data and index files\n"
         "  repair  DIR TABLE                 checks and fixes data and index files\n"
         "Options:\n"
         "  --password TEXT                   the password of an encrypted table\n"
         "  --help                            this text\n";
}

int RunKilnTool(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  try {
    TArguments args = ParseArguments(argv);
    if (args.help) {
      out << UsageText();
      return kExitOk;
    }
    if (args.command.empty()) throw TUsageError("No command given");
    return Dispatch(args, out);
  } catch (const TUsageError& error) {
    err << "kilntool: " << error.what() << "\n" << UsageText();
    return kExitUsage;
  } catch (const std::exception& error) {
    err << "kilntool: " << kiln::AnsiToUtf8(error.what()) << "\n";
    return kExitFailure;
  }
}

}  // namespace kilntool
