// kilntool run in-process on copies of the fixture tables and on tables it creates:
// exit codes, the text it prints, and what it does to the files.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "engine/index/index_header.h"
#include "kilntool_support.h"
#include "kilntool_table.h"
#include "platform/ansi_text.h"

namespace kilntool::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class KilntoolFixtureTable : public ::testing::TestWithParam<const char*> {
 protected:
  // Each parameter gets its own scratch folder, named after the table, holding a copy of that
  // fixture.
  KilntoolFixtureTable() : dir_(std::string("fx_") + GetParam()) { dir_.CopyFixture(GetParam()); }
  // Runs command on this fixture as COMMAND DIR TABLE, followed by any extra options.
  RunResult Tool(const std::string& command, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {command, dir_.Str(), GetParam()};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunTool(args);
  }
  ToolDir dir_;
};

TEST_P(KilntoolFixtureTable, PhysicalDumpGivesTheRowsOfTheFixture) {
  RunResult result = Tool("dump", {"--format", "json"});
  ASSERT_EQ(result.code, 0) << result.err;
  // The JSON dump must equal the fixture's .rows.json exactly.
  EXPECT_EQ(json::parse(result.out), ReadJsonFile(FixtureTables() / (std::string(GetParam()) + ".rows.json")));
}

TEST_P(KilntoolFixtureTable, CsvDumpHasAHeaderAndOneLinePerRow) {
  RunResult result = Tool("dump");
  ASSERT_EQ(result.code, 0) << result.err;
  const json rows = ReadJsonFile(FixtureTables() / (std::string(GetParam()) + ".rows.json"));
  const std::vector<std::string> lines = Lines(result.out);
  // One line of column names plus one per row. Lines splits on every newline, so this count
  // assumes no dumped value holds a newline.
  ASSERT_EQ(lines.size(), rows.size() + 1);
  // Every fixture's first field is Code.
  EXPECT_EQ(lines[0].substr(0, 5), "Code,");
}

TEST_P(KilntoolFixtureTable, VerifyFindsTheFixtureSound) {
  RunResult result = Tool("verify");
  EXPECT_EQ(result.code, 0) << result.out << result.err;
  // A sound table prints this single line and nothing else.
  EXPECT_EQ(result.out, "Table " + std::string(GetParam()) + " is sound\n");
}

// A table made from the fixture's schema describes itself as the fixture does,
// root pages (and the page count) aside.
TEST_P(KilntoolFixtureTable, CreateFromTheSchemaGivesTheSameFieldsAndIndexes) {
  ToolDir created(std::string("created_") + GetParam());
  const std::string schema = (FixtureTables() / (std::string(GetParam()) + ".schema.json")).string();
  // A new table in a folder of its own, made only from the fixture's schema file.
  RunResult create = RunTool({"create", created.Str(), GetParam(), "--schema", schema});
  ASSERT_EQ(create.code, 0) << create.err;
  // Keeps the lines from "Fields:" onward, drops the "Index pages:" lines and cuts each line at ",
  // root page". Those parts depend on how the file was built, not on its definitions.
  auto describe = [](const std::string& info) {
    std::vector<std::string> kept;
    bool in_definitions = false;
    for (std::string line : Lines(info)) {
      if (line == "Fields:") in_definitions = true;
      if (!in_definitions || Contains(line, "Index pages:")) continue;
      const std::size_t root = line.find(", root page");
      if (root != std::string::npos) line.erase(root);
      kept.push_back(line);
    }
    return kept;
  };
  // The fixture's own info, read from its copy in dir_.
  RunResult original = Tool("info");
  RunResult copy = RunTool({"info", created.Str(), GetParam()});
  ASSERT_EQ(copy.code, 0) << copy.err;
  EXPECT_EQ(describe(copy.out), describe(original.out));
  // The new, empty table must also verify.
  EXPECT_EQ(RunTool({"verify", created.Str(), GetParam()}).code, 0);
}

// Every TEST_P in this file runs once for each of Provider, Address and InsurancePlan.
INSTANTIATE_TEST_SUITE_P(Fixtures, KilntoolFixtureTable, ::testing::Values("Provider", "Address", "InsurancePlan"));

TEST(Kilntool, InfoShowsHeaderFieldsAndIndexes) {
  ToolDir dir("info");
  dir.CopyFixture("Provider");
  RunResult result = RunTool({"info", dir.Str(), "Provider"});
  ASSERT_EQ(result.code, 0) << result.err;
  // These are substrings of info's output. The index lines are matched only up to the key length,
  // and the rest of each line is left unchecked.
  for (const char* expected :
       {"Record count: 300\n", "Field count: 12\n", "BLOB field count: 1\n", "BLOB block size: 256\n",
        "Index page size: 1024\n", "Description: Providers\n", "Encrypted: no\n",
        "  1 Code: string size 8, offset 25, required, case upper\n",
        "  10 Active: boolean, offset 164, default \"TRUE\"\n", "  12 Notes: memo, offset 176, compression 6\n",
        "  Primary: Code [unique, compression duplicate, key length 10",
        "  1 ByName: Last Name, First Name [not unique, case-insensitive, compression full, key length 58",
        "  Text index Sys Text: (no fields)"})
    EXPECT_TRUE(Contains(result.out, expected)) << expected;
}

TEST(Kilntool, IndexDumpsFollowTheKeyOrder) {
  ToolDir dir("order");
  dir.CopyFixture("Provider");
  // The index name is given in lower case and still finds ByName.
  RunResult result = RunTool({"dump", dir.Str(), "Provider", "--index", "byname", "--format", "json"});
  ASSERT_EQ(result.code, 0) << result.err;
  const json rows = json::parse(result.out);
  ASSERT_EQ(rows.size(), 300u);
  auto key = [](const json& row) {
    std::string key;
    for (const char* field : {"Last Name", "First Name"}) {
      const json& v = row[field];
      // Models ByName's case-insensitive key: each field is converted from UTF-8 and upper-cased
      // with AnsiUpperCase, a null counts as empty, and \x01 ends each field. The low separator
      // makes a shorter name sort first: "LEE\x01" sorts before "LEEDS\x01" because \x01 is below
      // 'D'.
      key += kiln::AnsiUpperCase(kiln::Utf8ToAnsi(v.is_null() ? "" : v.get<std::string>())) + '\x01';
    }
    return key;
  };
  // Each row's key must not sort after the key of the row that follows it.
  for (std::size_t i = 1; i < rows.size(); ++i)
    ASSERT_LE(kiln::AnsiCompareStr(key(rows[i - 1]), key(rows[i])), 0) << "row " << i;

  RunResult primary = RunTool({"dump", dir.Str(), "Provider", "--index", "Primary"});
  ASSERT_EQ(primary.code, 0) << primary.err;
  std::vector<std::string> lines = Lines(primary.out);
  // Skips the column-name line; with Code leading each line, sorted lines show the rows in primary
  // key order.
  EXPECT_TRUE(std::is_sorted(lines.begin() + 1, lines.end()));
}

TEST(Kilntool, HiddenFieldsComeFirstOnRequest) {
  ToolDir dir("hidden");
  dir.CopyFixture("InsurancePlan");
  RunResult result = RunTool({"dump", dir.Str(), "InsurancePlan", "--with-hidden"});
  ASSERT_EQ(result.code, 0) << result.err;
  const std::vector<std::string> lines = Lines(result.out);
  // The hidden columns RecordID and RecordHash come ahead of InsurancePlan's five fields.
  EXPECT_EQ(lines[0], "RecordID,RecordHash,Code,Name,Payer ID,Plan Type,Copay");
  EXPECT_EQ(lines[1].substr(0, 2), "1,");
  // Row 1 starts with "1,", so the hash starts at offset 2. Its 16 bytes as 32 hex digits put the
  // next comma at 2 + 32 = 34.
  EXPECT_EQ(lines[1].find(',', 2), 2u + 32u);  // 16 hash bytes in hexadecimal
}

TEST(Kilntool, UnknownIndexAndMissingTableFailWithAMessage) {
  ToolDir dir("missing");
  dir.CopyFixture("Address");
  RunResult index = RunTool({"dump", dir.Str(), "Address", "--index", "NoSuch"});
  EXPECT_EQ(index.code, 1);
  // An unknown index gets the tool's own message; a missing table comes back as an engine error of
  // whatever code.
  EXPECT_TRUE(Contains(index.err, "Index NoSuch not found")) << index.err;
  RunResult table = RunTool({"info", dir.Str(), "Nowhere"});
  EXPECT_EQ(table.code, 1);
  EXPECT_TRUE(Contains(table.err, "Kiln Engine Error # ")) << table.err;
}

TEST(Kilntool, UsageErrorsExitWithTwo) {
  ToolDir dir("usage");
  const std::string d = dir.Str();
  // Each case gives the arguments, the expected exit code, and a text stderr must contain, or
  // nullptr when only the code and the usage text are checked.
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* message;
  } cases[] = {
      {{}, 2, "A subcommand is required"},
      {{"--help"}, 0, nullptr},
      {{"dump", "--help"}, 0, nullptr},
      {{"frobnicate", d, "b"}, 2, "frobnicate"},
      {{"info", d}, 2, "TABLE is required"},
      {{"info", (dir.Path() / "nowhere").string(), "T"}, 2, "Directory does not exist"},
      {{"info", d, "b", "--colour", "red"}, 2, "--colour"},
      {{"verify", d, "b", "--csv", "x"}, 2, "--csv"},
      {{"dump", d, "b", "--format"}, 2, "--format"},
      {{"dump", d, "b", "--format", "xml"}, 2, "xml"},
      {{"create", d, "b"}, 2, "--schema is required"},
      {{"load", d, "b", "--csv", (dir.Path() / "none.csv").string()}, 2, "File does not exist"},
  };
  for (const Case& c : cases) {
    RunResult result = RunTool(c.args);
    // Labels failures by the subcommand, or "(none)" when there are no arguments.
    const std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(result.code, c.code) << label << "\n" << result.err;
    if (c.message != nullptr) {
      EXPECT_TRUE(Contains(result.err, c.message)) << label << "\n" << result.err;
    }
    // Help goes to stdout with exit 0; on a usage error, the usage text goes to stderr.
    EXPECT_TRUE(Contains(c.code == 0 ? result.out : result.err, "Usage: kilntool")) << label;
  }
}

// A table name names a table in DIR: no path leads the tool out of it.
TEST(Kilntool, TableNamesStayInTheirFolder) {
  ToolDir outer("names");
  fs::create_directories(outer.Path() / "inner");
  const std::string inner = (outer.Path() / "inner").string();
  const std::string schema = (FixtureTables() / "InsurancePlan.schema.json").string();
  // Parent paths, separators, an absolute path, the dot names and the empty name are each refused
  // with exit 2.
  for (const std::string name : {"../escaped", "a/b", "/tmp/abs", "..", ".", ""}) {
    RunResult create = RunTool({"create", inner, name, "--schema", schema});
    EXPECT_EQ(create.code, 2) << name;
    EXPECT_TRUE(Contains(create.err, "must name a table in DIR")) << name << create.err;
  }
  // Nothing was written outside inner, and nothing inside it either.
  EXPECT_FALSE(fs::exists(outer.Path() / "escaped.dat"));
  EXPECT_TRUE(fs::is_empty(inner));
}

// ---- create

TEST(Kilntool, CreateTakesEveryFieldAttributeAndAPassword) {
  ToolDir dir("create_all");
  const fs::path schema = dir.Path() / "t.json";
  // A schema that uses the field attributes the tool accepts, a descending key part and a
  // case-insensitive unique secondary index.
  WriteText(schema, R"({
    "description": "Everything", "index_page_size": 2048, "blob_block_size": 1024,
    "fields": [
      {"name": "Id", "type": "autoinc"},
      {"name": "Name", "type": "string", "size": 20, "case": "lower", "description": "Who", "required": true},
      {"name": "Rank", "type": "smallint", "minimum": 1, "maximum": 9, "default": 5},
      {"name": "Price", "type": "BCD", "decimals": 2},
      {"name": "Born", "type": "date"},
      {"name": "Blob", "type": "blob", "compression": 9}
    ],
    "primary_index": {"fields": ["Id"]},
    "indexes": [{"name": "ByName", "fields": ["Name", "Rank"], "descending": ["Rank"], "unique": true,
                 "case_insensitive": true, "compression": "trailing"}]
  })");
  // --password makes the new table encrypted, as info confirms below.
  RunResult create = RunTool({"create", dir.Str(), "T", "--schema", schema.string(), "--password", "Sesame"});
  ASSERT_EQ(create.code, 0) << create.err;
  // The primary index counts among the 2 indexes.
  EXPECT_EQ(create.out, "Table T created with 6 fields and 2 indexes\n");
  // The BLOB field makes the tool create a .blb file.
  EXPECT_TRUE(fs::exists(dir.Path() / "T.blb"));

  RunResult locked = RunTool({"info", dir.Str(), "T"});
  EXPECT_EQ(locked.code, 1);
  // Opened without the password, the encrypted table fails with the engine error code this test
  // expects.
  EXPECT_TRUE(Contains(locked.err, "10498")) << locked.err;

  // With the password given, info shows the table as it was defined.
  RunResult info = RunTool({"info", dir.Str(), "T", "--password", "Sesame"});
  ASSERT_EQ(info.code, 0) << info.err;
  for (const char* expected :
       {"Description: Everything\n", "Encrypted: yes\n", "Index page size: 2048\n", "BLOB block size: 1024\n",
        "  1 Id: autoinc, offset 25\n",
        "  2 Name: string size 20, offset 30, required, case lower, description \"Who\"\n",
        "  3 Rank: smallint, offset 52, default \"5\", minimum \"1\", maximum \"9\"\n",
        "  4 Price: BCD decimals 2, offset 55\n", "  6 Blob: blob, offset 95, compression 9\n",
        "  Primary: Id [unique, compression none",
        "  1 ByName: Name, Rank descending [unique, case-insensitive, compression trailing"})
    EXPECT_TRUE(Contains(info.out, expected)) << expected << "\n" << info.out;
  // verify, given the password, finds the new table sound.
  EXPECT_EQ(RunTool({"verify", dir.Str(), "T", "--password", "Sesame"}).code, 0);
}

// The cases fail at different stages, from JSON parsing to an engine error, and none may leave a
// data, index or BLOB file.
TEST(Kilntool, AFailedCreateLeavesNoFiles) {
  struct Case {
    const char* schema;
    const char* message;
  } cases[] = {
      {R"({"fields": [{"name": "A", "type": "decimal"}]})", "unknown type \"decimal\""},
      {R"({"fields": [{"name": "A", "type": "string"}]})", "\"size\" is needed"},
      {R"({"fields": [{"name": "A", "type": "integer"}], "indexes": [{"name": "X", "fields": ["B"]}]})",
       "no field named \"B\""},
      {R"({"fields": [{"name": "A", "type": "integer"}],
           "indexes": [{"name": "X", "fields": ["A"]}, {"name": "x", "fields": ["A"]}]})",
       "index 2: index 1 has the same name"},
      {R"({"fields": [{"name": "A", "type": "string", "size": 400}, {"name": "B", "type": "string", "size": 400}],
           "index_page_size": 1024, "indexes": [{"name": "X", "fields": ["A", "B"]}]})",
       "Kiln Engine Error # 10026"},
      {"[1, 2", "not valid JSON"},
  };
  for (const Case& c : cases) {
    // A fresh folder for each case, removed at the end of each iteration, so files from one case
    // cannot satisfy or spoil the next.
    ToolDir dir("create_fail");
    WriteText(dir.Path() / "s.json", c.schema);
    RunResult result = RunTool({"create", dir.Str(), "T", "--schema", (dir.Path() / "s.json").string()});
    EXPECT_EQ(result.code, 1) << c.schema;
    EXPECT_TRUE(Contains(result.err, c.message)) << c.schema << "\n" << result.err;
    // No file of T may exist, even when the engine itself refused the definitions.
    for (const char* extension : {".dat", ".idx", ".blb"})
      EXPECT_FALSE(fs::exists(dir.Path() / (std::string("T") + extension))) << c.schema << extension;
  }
}

// Every field and index definition the engine would refuse or quietly change is
// refused by name before any file is made.
TEST(Kilntool, SchemaErrorsNameTheFieldAndWhatIsWrong) {
  struct Case {
    const char* field;  // one field's JSON
    const char* message;
  } cases[] = {
      {R"({"name": "1st", "type": "integer"})", "field 1 (1st): the name must start with a letter"},
      {R"({"name": "", "type": "integer"})", "field 1 (): a name is needed"},
      {R"({"name": "RecordID", "type": "integer"})", "field 1 (RecordID): the name is that of a hidden field"},
      {R"({"name": "N", "type": "string", "size": 0})", "field 1 (N): \"size\" must lie in 1..512"},
      {R"({"name": "N", "type": "string", "size": -4})", "field 1 (N): \"size\" must lie in 1..512"},
      {R"({"name": "N", "type": "widestring", "size": 300})", "field 1 (N): \"size\" must lie in 1..256"},
      {R"({"name": "N", "type": "integer", "size": 4})", "field 1 (N): \"size\" applies only to strings"},
      {R"({"name": "N", "type": "guid", "size": 20})", "field 1 (N): \"size\" of a guid field is 38"},
      {R"({"name": "N", "type": "string", "size": 5, "decimals": 2})", "field 1 (N): \"decimals\" applies only to BCD"},
      {R"({"name": "N", "type": "BCD", "decimals": 40})", "field 1 (N): \"decimals\" must lie in 0..32"},
      {R"({"name": "N", "type": "integer", "default": "many"})", "field 1 (N): \"default\": 'many' is not a valid"},
      {R"({"name": "N", "type": "date", "minimum": "2020-13-01"})", "field 1 (N): \"minimum\": "},
      {R"({"name": "N", "type": "integer", "compression": 3})", "field 1 (N): \"compression\" applies only to BLOB"},
      {R"({"name": "N", "type": "integer", "requird": true})", "field 1 (N): unknown key \"requird\""},
      {R"({"name": "N\u65e5", "type": "integer"})", "has characters outside Windows-1252"},
  };
  ToolDir dir("schema_errors");
  for (const Case& c : cases) {
    // Each field is the schema's only field, so every message names it as field 1.
    WriteText(dir.Path() / "s.json", std::string(R"({"fields": [)") + c.field + "]}");
    RunResult result = RunTool({"create", dir.Str(), "T", "--schema", (dir.Path() / "s.json").string()});
    EXPECT_EQ(result.code, 1) << c.field;
    EXPECT_TRUE(Contains(result.err, c.message)) << c.field << "\n" << result.err;
  }
  // Table-level sizes are checked the same way: zero, a negative BLOB block size and an index page
  // size of 512 are all refused.
  for (const char* table : {R"({"index_page_size": 0, "fields": []})", R"({"blob_block_size": -512, "fields": []})",
                            R"({"index_page_size": 512, "fields": []})"}) {
    WriteText(dir.Path() / "s.json", table);
    RunResult result = RunTool({"create", dir.Str(), "T", "--schema", (dir.Path() / "s.json").string()});
    EXPECT_EQ(result.code, 1) << table;
    EXPECT_TRUE(Contains(result.err, "must lie in")) << table << "\n" << result.err;
  }
  // After all the refusals, no data file for T exists.
  EXPECT_TRUE(fs::is_empty(dir.Path()) || !fs::exists(dir.Path() / "T.dat"));
}

TEST(Kilntool, CreateReplacesATableOnlyWhenToldTo) {
  ToolDir dir("create_again");
  dir.CopyFixture("Provider");
  const std::vector<std::uint8_t> before = ReadFileBytes(dir.Path() / "Provider.dat");
  const std::string schema = (FixtureTables() / "InsurancePlan.schema.json").string();
  // The lowercase name still matches the existing Provider table, and the refusal leaves its data
  // untouched.
  RunResult refused = RunTool({"create", dir.Str(), "provider", "--schema", schema});
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(Contains(refused.err, "already exists")) << refused.err;
  EXPECT_EQ(ReadFileBytes(dir.Path() / "Provider.dat"), before);

  // --replace puts a table built from InsurancePlan's schema under the name Provider.
  RunResult replaced = RunTool({"create", dir.Str(), "Provider", "--schema", schema, "--replace"});
  ASSERT_EQ(replaced.code, 0) << replaced.err;
  // Only the column-name line remains, because the new table is empty.
  EXPECT_EQ(Lines(RunTool({"dump", dir.Str(), "Provider"}).out).size(), 1u);
  EXPECT_FALSE(fs::exists(dir.Path() / "Provider.blb")) << "the new table has no BLOB fields";
  // No Provider.rebuild file is left behind.
  EXPECT_FALSE(fs::exists(dir.Path() / "Provider.rebuild"));
  EXPECT_EQ(RunTool({"verify", dir.Str(), "Provider"}).code, 0);
}

// Another program's table is never emptied or deleted: a create that fails, or is
// refused because the table is in use, leaves every file as it was.
TEST(Kilntool, CreateNeverTouchesATableInUseOrOnBadInput) {
  ToolDir dir("create_busy");
  dir.CopyFixture("Provider");
  const std::string schema = (FixtureTables() / "InsurancePlan.schema.json").string();
  // Snapshots Provider's data, index and BLOB files for comparison.
  auto files = [&] {
    std::vector<std::vector<std::uint8_t>> all;
    for (const char* extension : {".dat", ".idx", ".blb"})
      all.push_back(ReadFileBytes(dir.Path() / (std::string("Provider") + extension)));
    return all;
  };
  const auto before = files();
  {
    // TToolTable keeps Provider open, as another program would, until the end of this block.
    TToolTable user(dir.Str(), "Provider", "");  // another user has the table open
    RunResult busy = RunTool({"create", dir.Str(), "Provider", "--schema", schema, "--replace"});
    EXPECT_EQ(busy.code, 1);
    // Refused with this engine error code, while every file stays byte for byte as it was.
    EXPECT_TRUE(Contains(busy.err, "Kiln Engine Error # 11013")) << busy.err;
    EXPECT_EQ(files(), before);
    // The open table still sees all 300 records.
    EXPECT_EQ(user.Data().Header().record_count, 300);
  }
  // Field names A and a are refused together, so this schema fails; even with --replace, the table
  // must be left alone.
  WriteText(dir.Path() / "bad.json", R"({"fields": [{"name": "A", "type": "integer"}, {"name": "a", "type": "integer"}]})");
  RunResult bad = RunTool({"create", dir.Str(), "Provider", "--schema", (dir.Path() / "bad.json").string(), "--replace"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(files(), before);
  EXPECT_EQ(RunTool({"verify", dir.Str(), "Provider"}).code, 0);
}

// create -> load -> dump gives the fixture's rows back, and the indexes the load
// maintained order the records as the fixture's own indexes do.
TEST_P(KilntoolFixtureTable, CreateLoadDumpRoundTrip) {
  ToolDir created(std::string("roundtrip_") + GetParam());
  const std::string schema = (FixtureTables() / (std::string(GetParam()) + ".schema.json")).string();
  ASSERT_EQ(RunTool({"create", created.Str(), GetParam(), "--schema", schema}).code, 0);
  // The fixture's rows, hidden columns included, become the load input for the new table.
  RunResult csv = Tool("dump", {"--with-hidden"});
  WriteText(created.Path() / "rows.csv", csv.out);
  RunResult load = RunTool({"load", created.Str(), GetParam(), "--csv", (created.Path() / "rows.csv").string()});
  ASSERT_EQ(load.code, 0) << load.err;
  const json rows = ReadJsonFile(FixtureTables() / (std::string(GetParam()) + ".rows.json"));
  // load reports how many rows it loaded.
  EXPECT_EQ(load.out, std::to_string(rows.size()) + " rows loaded into " + GetParam() + "\n");
  EXPECT_EQ(json::parse(RunTool({"dump", created.Str(), GetParam(), "--format", "json"}).out), rows);
  EXPECT_EQ(RunTool({"verify", created.Str(), GetParam()}).code, 0);
  const json schema_json = ReadJsonFile(schema);
  std::vector<std::string> indexes = {"Primary"};
  // Primary plus each secondary index the schema names; a schema without "indexes" adds none.
  for (const json& index : schema_json.value("indexes", json::array())) indexes.push_back(index["name"]);
  // Each index dump of the loaded table must match the fixture's, in order and in content.
  for (const std::string& index : indexes)
    EXPECT_EQ(RunTool({"dump", created.Str(), GetParam(), "--index", index}).out, Tool("dump", {"--index", index}).out)
        << index;
}

// A load is all or nothing: bad input, or a row the table refuses, loads no row.
TEST(Kilntool, LoadAppliesTheTableChecksAndLoadsAllOrNothing) {
  // csv is the input, message a text stderr must contain (nullptr for success), and rows the count
  // the table holds afterwards. Every failing case expects 0, showing that nothing was loaded.
  struct Case {
    const char* csv;
    const char* message;
    std::size_t rows;
  } cases[] = {
      {"Code,Name\nX1,One\nX2,Two\n", nullptr, 2},
      {"\xEF\xBB\xBF" "Code,Name\nX1,One\n", nullptr, 1},
      {"Code,Name\nX1,One\nX1,Again\nX3,Three\n", "Row 2: Kiln Engine Error # 9729", 0},
      {"Code,Name\nX1,One\n,Nameless\n", "Row 2: Kiln Engine Error # 9732", 0},
      {"Code,Copay\nX1,abc\n", "Row 1, field Copay: ", 0},
      {"Code,Colour\nX1,red\n", "has no field named Colour", 0},
      {"Code,Code\nX1,X2\n", "names field Code twice", 0},
      {"Code,Name\nX1\n", "Row 1 has 1 values for 2 columns", 0},
      {"Code,Name\n\"X1,One\n", "ends inside a quoted value", 0},
  };
  const std::string schema = (FixtureTables() / "InsurancePlan.schema.json").string();
  for (const Case& c : cases) {
    // A fresh folder and an empty Plan table for each case.
    ToolDir dir("load");
    ASSERT_EQ(RunTool({"create", dir.Str(), "Plan", "--schema", schema}).code, 0);
    WriteText(dir.Path() / "rows.csv", c.csv);
    RunResult load = RunTool({"load", dir.Str(), "Plan", "--csv", (dir.Path() / "rows.csv").string()});
    // Exit 0 when the case expects success, 1 otherwise.
    EXPECT_EQ(load.code, c.message == nullptr ? 0 : 1) << c.csv << load.err;
    if (c.message != nullptr) {
      EXPECT_TRUE(Contains(load.err, c.message)) << c.csv << "\n" << load.err;
    }
    // Counting the column-name line, rows + 1 lines show how many rows went in.
    EXPECT_EQ(Lines(RunTool({"dump", dir.Str(), "Plan"}).out).size(), c.rows + 1) << c.csv;
    // A refused load also leaves the table sound.
    EXPECT_EQ(RunTool({"verify", dir.Str(), "Plan"}).code, 0) << c.csv;
  }
}

// A value the field would keep only cut or changed is refused, naming row and field;
// --truncate lets the engine cut it.
TEST(Kilntool, LoadRefusesValuesItWouldChangeUnlessToldToTruncate) {
  ToolDir dir("load_strict");
  // A string of 4, a GUID, a BCD with 2 decimals, 2 bytes and a memo, each with a limit a value
  // can break.
  WriteText(dir.Path() / "s.json", R"({"fields": [{"name": "Code", "type": "string", "size": 4},
      {"name": "Id", "type": "guid"}, {"name": "Price", "type": "BCD", "decimals": 2},
      {"name": "Raw", "type": "bytes", "size": 2}, {"name": "Memo", "type": "memo"}]})");
  ASSERT_EQ(RunTool({"create", dir.Str(), "T", "--schema", (dir.Path() / "s.json").string()}).code, 0);
  // A well-formed GUID in braces, 38 characters: 32 hex digits, 4 hyphens and 2 braces.
  const std::string guid = "{0AE35B4C-8F67-4D5B-9B52-3C1A0E6A7F21}";
  struct Case {
    std::string row;
    const char* message;
    // truncate_accepts says whether --truncate lets the same row in.
    bool truncate_accepts;
  } cases[] = {
      {"ABCDE,,,,", "Row 1, field Code: the value \"ABCDE\" is longer than the field's 4 characters", true},
      {"\xE6\x97\xA5,,,,", "field Code: the value \"\xE6\x97\xA5\" has characters outside Windows-1252", true},
      {std::string("A\0B", 3) + ",,,,", "field Code: the value \"A", true},
      {"A,not-a-guid,,,", "field Id: the value \"not-a-guid\" is not a GUID", false},
      {"A," + guid + ",1.005,,", "field Price: the value \"1.005\" has more decimal places than the field's 2", true},
      {"A,,,ABCDEF,", "field Raw: the value \"ABCDEF\" is longer than the field's 2 bytes", true},
      {"A,,,,\xE2\x82\xAC \xE2\x9C\x93", "field Memo: the value \"\xE2\x82\xAC", true},
  };
  for (const Case& c : cases) {
    WriteText(dir.Path() / "rows.csv", "Code,Id,Price,Raw,Memo\n" + c.row + "\n");
    const std::string csv = (dir.Path() / "rows.csv").string();
    // Read afresh each time, since a lenient load that succeeds adds its row to T.
    const std::string before = RunTool({"dump", dir.Str(), "T"}).out;
    RunResult strict = RunTool({"load", dir.Str(), "T", "--csv", csv});
    EXPECT_EQ(strict.code, 1) << c.row;
    EXPECT_TRUE(Contains(strict.err, c.message)) << c.row << "\n" << strict.err;
    // The refused strict load changed nothing.
    EXPECT_EQ(RunTool({"dump", dir.Str(), "T"}).out, before) << c.row;
    RunResult lenient = RunTool({"load", dir.Str(), "T", "--csv", csv, "--truncate"});
    // Only the malformed GUID still fails with --truncate; every other value is cut to fit.
    EXPECT_EQ(lenient.code, c.truncate_accepts ? 0 : 1) << c.row << "\n" << lenient.err;
  }
  // Values at exactly their limits (4 characters, 2 decimals, 2 bytes given as 00FF, and a memo
  // with non-ASCII text) load without --truncate.
  WriteText(dir.Path() / "rows.csv", "Code,Id,Price,Raw,Memo\nABCD," + guid + ",12.30,00FF,\xE2\x82\xAC 5\n");
  RunResult exact = RunTool({"load", dir.Str(), "T", "--csv", (dir.Path() / "rows.csv").string()});
  ASSERT_EQ(exact.code, 0) << exact.err;
  // The dump shows each value exactly as it was given.
  EXPECT_TRUE(Contains(RunTool({"dump", dir.Str(), "T"}).out, "ABCD," + guid + ",12.30,00FF,\xE2\x82\xAC 5\n"));
}

// Loads running at once share the table as the application does: each waits for
// the others' writes and every row arrives.
TEST(Kilntool, LoadsAtOnceShareTheTable) {
  ToolDir dir("load_together");
  ASSERT_EQ(RunTool({"create", dir.Str(), "Plan", "--schema", (FixtureTables() / "InsurancePlan.schema.json").string()})
                .code,
            0);
  // The codes L<load>R<row> are unique across all loads, so no row clashes with another load's
  // rows.
  constexpr int kLoads = 4, kRows = 300;
  for (int l = 0; l < kLoads; ++l) {
    std::string csv = "Code,Name\n";
    for (int r = 0; r < kRows; ++r) csv += "L" + std::to_string(l) + "R" + std::to_string(r) + ",Plan\n";
    WriteText(dir.Path() / ("rows" + std::to_string(l) + ".csv"), csv);
  }
  std::vector<pid_t> children;
  for (int l = 0; l < kLoads; ++l) {
    // Each load runs the tool in a child process of its own and leaves through _exit with the
    // tool's code.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      RunResult load =
          RunTool({"load", dir.Str(), "Plan", "--csv", (dir.Path() / ("rows" + std::to_string(l) + ".csv")).string()});
      _exit(load.code);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Every child must end normally with exit 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // 4 × 300 = 1200 rows plus the column-name line give 1201 lines.
  EXPECT_EQ(Lines(RunTool({"dump", dir.Str(), "Plan"}).out).size(), static_cast<std::size_t>(kLoads * kRows + 1));
  EXPECT_EQ(RunTool({"verify", dir.Str(), "Plan"}).code, 0);
}

// Memo text and binary values in hexadecimal load as a dump shows them; bad hex stops
// the load at its row.
TEST(Kilntool, LoadedBlobValuesDumpAsTheyWereGiven) {
  ToolDir dir("load_blob");
  // 64-byte BLOB blocks make the long Photo value span many blocks.
  WriteText(dir.Path() / "s.json", R"({"blob_block_size": 64, "fields": [{"name": "Code", "type": "integer"},
      {"name": "Notes", "type": "memo"}, {"name": "Photo", "type": "graphic", "compression": 9}],
      "indexes": [{"name": "ByCode", "fields": ["Code"], "unique": true}]})");
  ASSERT_EQ(RunTool({"create", dir.Str(), "T", "--schema", (dir.Path() / "s.json").string()}).code, 0);
  // 300 repeats of 6 hex digits make 1800 digits, or 900 bytes, far more than one 64-byte block
  // before compression.
  const std::string long_hex = [] {
    std::string hex;
    for (int i = 0; i < 300; ++i) hex += "00FF7A";
    return hex;
  }();
  // Row 1 quotes a memo holding a comma, a line break and a trailing space, with a one-byte Photo.
  // Row 2 leaves both BLOBs empty, and row 3 carries the long value.
  const std::string csv =
      "Code,Notes,Photo\n1,\"M\xC3\xBCller, line one\nline two \",00\n2,,\n3,short," + long_hex + "\n";
  WriteText(dir.Path() / "rows.csv", csv);
  RunResult load = RunTool({"load", dir.Str(), "T", "--csv", (dir.Path() / "rows.csv").string()});
  ASSERT_EQ(load.code, 0) << load.err;
  // The dump reproduces the input byte for byte, quoting included.
  EXPECT_EQ(RunTool({"dump", dir.Str(), "T"}).out, csv);
  EXPECT_EQ(RunTool({"verify", dir.Str(), "T"}).code, 0);

  // A non-hex digit, an odd number of digits and a sign are each refused.
  for (const char* bad : {"4,x,0G\n", "5,x,ABC\n", "6,x,-1\n"}) {
    WriteText(dir.Path() / "bad.csv", std::string("Code,Notes,Photo\n") + bad);
    RunResult failed = RunTool({"load", dir.Str(), "T", "--csv", (dir.Path() / "bad.csv").string()});
    EXPECT_EQ(failed.code, 1) << bad;
    // The message names the row and field and says the hex is invalid.
    EXPECT_TRUE(Contains(failed.err, "Row 1, field Photo: ") && Contains(failed.err, "not valid hexadecimal"))
        << failed.err;
  }
  // The failed loads added nothing.
  EXPECT_EQ(RunTool({"dump", dir.Str(), "T"}).out, csv);
}

TEST(Kilntool, LoadedTextKeepsQuotesCommasAndAccents) {
  ToolDir dir("load_text");
  ASSERT_EQ(RunTool({"create", dir.Str(), "Plan", "--schema", (FixtureTables() / "InsurancePlan.schema.json").string()})
                .code,
            0);
  // A quoted Name with a comma, doubled quotes and an accent, plus a lower-case Code and a Copay
  // with one decimal.
  WriteText(dir.Path() / "rows.csv", "Code,Name,Copay\nx1,\"M\xC3\xBCller, \"\"Sen\"\"\",12.5\n");
  ASSERT_EQ(RunTool({"load", dir.Str(), "Plan", "--csv", (dir.Path() / "rows.csv").string()}).code, 0);
  // Code comes back upper-cased and Copay with two decimals, the unset Payer ID and Plan Type are
  // empty, and Name is quoted as it was given.
  EXPECT_EQ(RunTool({"dump", dir.Str(), "Plan"}).out,
            "Code,Name,Payer ID,Plan Type,Copay\nX1,\"M\xC3\xBCller, \"\"Sen\"\"\",,,12.50\n");
}

}  // namespace
}  // namespace kilntool::test
