// kilntool run in-process on copies of the fixture tables and on tables it creates:
// exit codes, the text it prints, and what it does to the files.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/index/index_header.h"
#include "kilntool_support.h"
#include "platform/ansi_text.h"

namespace kilntool::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class KilntoolFixtureTable : public ::testing::TestWithParam<const char*> {
 protected:
  KilntoolFixtureTable() : dir_(std::string("fx_") + GetParam()) { dir_.CopyFixture(GetParam()); }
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
  EXPECT_EQ(json::parse(result.out), ReadJsonFile(FixtureTables() / (std::string(GetParam()) + ".rows.json")));
}

TEST_P(KilntoolFixtureTable, CsvDumpHasAHeaderAndOneLinePerRow) {
  RunResult result = Tool("dump");
  ASSERT_EQ(result.code, 0) << result.err;
  const json rows = ReadJsonFile(FixtureTables() / (std::string(GetParam()) + ".rows.json"));
  const std::vector<std::string> lines = Lines(result.out);
  ASSERT_EQ(lines.size(), rows.size() + 1);
  EXPECT_EQ(lines[0].substr(0, 5), "Code,");
}

TEST_P(KilntoolFixtureTable, VerifyFindsTheFixtureSound) {
  RunResult result = Tool("verify");
  EXPECT_EQ(result.code, 0) << result.out << result.err;
  EXPECT_EQ(result.out, "Table " + std::string(GetParam()) + " is sound\n");
}

// A table made from the fixture's schema describes itself as the fixture does,
// root pages (and the page count) aside.
TEST_P(KilntoolFixtureTable, CreateFromTheSchemaGivesTheSameFieldsAndIndexes) {
  ToolDir created(std::string("created_") + GetParam());
  const std::string schema = (FixtureTables() / (std::string(GetParam()) + ".schema.json")).string();
  RunResult create = RunTool({"create", created.Str(), GetParam(), "--schema", schema});
  ASSERT_EQ(create.code, 0) << create.err;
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
  RunResult original = Tool("info");
  RunResult copy = RunTool({"info", created.Str(), GetParam()});
  ASSERT_EQ(copy.code, 0) << copy.err;
  EXPECT_EQ(describe(copy.out), describe(original.out));
  EXPECT_EQ(RunTool({"verify", created.Str(), GetParam()}).code, 0);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, KilntoolFixtureTable, ::testing::Values("Provider", "Address", "InsurancePlan"));

TEST(Kilntool, InfoShowsHeaderFieldsAndIndexes) {
  ToolDir dir("info");
  dir.CopyFixture("Provider");
  RunResult result = RunTool({"info", dir.Str(), "Provider"});
  ASSERT_EQ(result.code, 0) << result.err;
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
  RunResult result = RunTool({"dump", dir.Str(), "Provider", "--index", "byname", "--format", "json"});
  ASSERT_EQ(result.code, 0) << result.err;
  const json rows = json::parse(result.out);
  ASSERT_EQ(rows.size(), 300u);
  auto key = [](const json& row) {
    std::string key;
    for (const char* field : {"Last Name", "First Name"}) {
      const json& v = row[field];
      key += kiln::AnsiUpperCase(kiln::Utf8ToAnsi(v.is_null() ? "" : v.get<std::string>())) + '\x01';
    }
    return key;
  };
  for (std::size_t i = 1; i < rows.size(); ++i)
    ASSERT_LE(kiln::AnsiCompareStr(key(rows[i - 1]), key(rows[i])), 0) << "row " << i;

  RunResult primary = RunTool({"dump", dir.Str(), "Provider", "--index", "Primary"});
  ASSERT_EQ(primary.code, 0) << primary.err;
  std::vector<std::string> lines = Lines(primary.out);
  EXPECT_TRUE(std::is_sorted(lines.begin() + 1, lines.end()));
}

TEST(Kilntool, HiddenFieldsComeFirstOnRequest) {
  ToolDir dir("hidden");
  dir.CopyFixture("InsurancePlan");
  RunResult result = RunTool({"dump", dir.Str(), "InsurancePlan", "--with-hidden"});
  ASSERT_EQ(result.code, 0) << result.err;
  const std::vector<std::string> lines = Lines(result.out);
  EXPECT_EQ(lines[0], "RecordID,RecordHash,Code,Name,Payer ID,Plan Type,Copay");
  EXPECT_EQ(lines[1].substr(0, 2), "1,");
  EXPECT_EQ(lines[1].find(',', 2), 2u + 32u);  // 16 hash bytes in hexadecimal
}

TEST(Kilntool, UnknownIndexAndMissingTableFailWithAMessage) {
  ToolDir dir("missing");
  dir.CopyFixture("Address");
  RunResult index = RunTool({"dump", dir.Str(), "Address", "--index", "NoSuch"});
  EXPECT_EQ(index.code, 1);
  EXPECT_TRUE(Contains(index.err, "Index NoSuch not found")) << index.err;
  RunResult table = RunTool({"info", dir.Str(), "Nowhere"});
  EXPECT_EQ(table.code, 1);
  EXPECT_TRUE(Contains(table.err, "Kiln Engine Error # ")) << table.err;
}

TEST(Kilntool, UsageErrorsExitWithTwo) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* message;
  } cases[] = {
      {{}, 2, "No command given"},
      {{"--help"}, 0, nullptr},
      {{"frobnicate", "a", "b"}, 2, "Unknown command frobnicate"},
      {{"info", "onlydir"}, 2, "info needs DIR TABLE"},
      {{"info", "a", "b", "--colour", "red"}, 2, "Unknown option --colour"},
      {{"dump", "a", "b", "--format"}, 2, "Option --format needs a value"},
      {{"dump", "a", "b", "--format", "xml"}, 2, "--format must be csv or json"},
      {{"create", "a", "b"}, 2, "create needs --schema"},
  };
  for (const Case& c : cases) {
    RunResult result = RunTool(c.args);
    EXPECT_EQ(result.code, c.code) << (c.args.empty() ? "(none)" : c.args[0]);
    if (c.message != nullptr) {
      EXPECT_TRUE(Contains(result.err, c.message)) << result.err;
    }
    EXPECT_TRUE(Contains(c.code == 0 ? result.out : result.err, "Usage: kilntool"));
  }
}

// ---- verify and repair

TEST(Kilntool, DataHeaderFaultsAreReportedThenFixed) {
  ToolDir dir("datafault");
  dir.CopyFixture("InsurancePlan");
  const fs::path data = dir.Path() / "InsurancePlan.dat";
  std::vector<std::uint8_t> bytes = ReadFileBytes(data);
  bytes[29] = static_cast<std::uint8_t>(bytes[29] + 5);  // next record number
  bytes.push_back(0);                                     // a partial record
  WriteFileBytes(data, bytes);

  RunResult verify = RunTool({"verify", dir.Str(), "InsurancePlan"});
  EXPECT_EQ(verify.code, 1);
  EXPECT_TRUE(Contains(verify.out, "Physical records not aligned on even record size boundaries\n")) << verify.out;
  EXPECT_TRUE(Contains(verify.out, "Physical record count not correct\n")) << verify.out;
  EXPECT_EQ(ReadFileBytes(data), bytes) << "verify changed the file";

  RunResult repair = RunTool({"repair", dir.Str(), "InsurancePlan"});
  EXPECT_EQ(repair.code, 0) << repair.out << repair.err;
  EXPECT_TRUE(Contains(repair.out, "Physical record count not correct, error fixed\n")) << repair.out;
  EXPECT_TRUE(Contains(repair.out, ", fixed\n")) << repair.out;

  EXPECT_EQ(RunTool({"verify", dir.Str(), "InsurancePlan"}).out, "Table InsurancePlan is sound\n");
  RunResult dump = RunTool({"dump", dir.Str(), "InsurancePlan", "--format", "json"});
  EXPECT_EQ(json::parse(dump.out), ReadJsonFile(FixtureTables() / "InsurancePlan.rows.json"));
}

TEST(Kilntool, AnIndexThatLostItsTreeIsRebuiltFromTheRecords) {
  ToolDir dir("lost_tree");
  dir.CopyFixture("Address");
  const fs::path index = dir.Path() / "Address.idx";
  std::vector<std::uint8_t> bytes = ReadFileBytes(index);
  auto header = kiln::TIndexHeader::Decode(std::span<const std::uint8_t, kiln::kIndexHeaderSize>(bytes.data(), 512));
  header.root_pages[2] = 0;  // ByName
  header.Encode(std::span<std::uint8_t, kiln::kIndexHeaderSize>(bytes.data(), 512));
  WriteFileBytes(index, bytes);

  RunResult verify = RunTool({"verify", dir.Str(), "Address"});
  EXPECT_EQ(verify.code, 1);
  EXPECT_TRUE(Contains(verify.out, "Index tree fault on page ")) << verify.out;

  RunResult repair = RunTool({"repair", dir.Str(), "Address"});
  EXPECT_EQ(repair.code, 0) << repair.out << repair.err;
  EXPECT_TRUE(Contains(repair.out, "Indexes rebuilt from the records\n")) << repair.out;
  EXPECT_EQ(RunTool({"verify", dir.Str(), "Address"}).code, 0);
  RunResult dump = RunTool({"dump", dir.Str(), "Address", "--index", "ByName"});
  EXPECT_EQ(Lines(dump.out).size(), 401u);
}

TEST(Kilntool, AMissingIndexFileIsRecreatedByRepair) {
  ToolDir dir("no_index");
  dir.CopyFixture("InsurancePlan");
  fs::remove(dir.Path() / "InsurancePlan.idx");
  RunResult verify = RunTool({"verify", dir.Str(), "InsurancePlan"});
  EXPECT_EQ(verify.code, 1);
  EXPECT_TRUE(Contains(verify.out, "Index file missing or unreadable")) << verify.out;
  RunResult repair = RunTool({"repair", dir.Str(), "InsurancePlan"});
  EXPECT_EQ(repair.code, 0) << repair.out << repair.err;
  EXPECT_TRUE(fs::exists(dir.Path() / "InsurancePlan.idx"));
  EXPECT_EQ(RunTool({"verify", dir.Str(), "InsurancePlan"}).code, 0);
  // Only the default primary index on RecordID is left: physical order.
  EXPECT_EQ(RunTool({"dump", dir.Str(), "InsurancePlan", "--index", "Primary"}).out,
            RunTool({"dump", dir.Str(), "InsurancePlan"}).out);
}

TEST(Kilntool, BlobFileFaultsAreReportedThenFixed) {
  ToolDir dir("blobfault");
  dir.CopyFixture("Provider");
  const fs::path blob = dir.Path() / "Provider.blb";
  std::vector<std::uint8_t> bytes = ReadFileBytes(blob);
  bytes.resize(bytes.size() + 7);
  WriteFileBytes(blob, bytes);
  RunResult verify = RunTool({"verify", dir.Str(), "Provider"});
  EXPECT_EQ(verify.code, 1);
  EXPECT_TRUE(Contains(verify.out, "BLOB blocks not aligned on even block size boundaries\n")) << verify.out;
  RunResult repair = RunTool({"repair", dir.Str(), "Provider"});
  EXPECT_EQ(repair.code, 0) << repair.out << repair.err;
  EXPECT_TRUE(Contains(repair.out, "BLOB blocks not aligned on even block size boundaries, error fixed\n"))
      << repair.out;
  EXPECT_EQ(RunTool({"verify", dir.Str(), "Provider"}).code, 0);
}

// ---- create

TEST(Kilntool, CreateTakesEveryFieldAttributeAndAPassword) {
  ToolDir dir("create_all");
  const fs::path schema = dir.Path() / "t.json";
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
  RunResult create = RunTool({"create", dir.Str(), "T", "--schema", schema.string(), "--password", "Sesame"});
  ASSERT_EQ(create.code, 0) << create.err;
  EXPECT_EQ(create.out, "Table T created with 6 fields and 2 indexes\n");
  EXPECT_TRUE(fs::exists(dir.Path() / "T.blb"));

  RunResult locked = RunTool({"info", dir.Str(), "T"});
  EXPECT_EQ(locked.code, 1);
  EXPECT_TRUE(Contains(locked.err, "10498")) << locked.err;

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
  EXPECT_EQ(RunTool({"verify", dir.Str(), "T", "--password", "Sesame"}).code, 0);
}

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
       "Kiln Engine Error # 10027"},
      {R"({"fields": [{"name": "A", "type": "integer"}, {"name": "a", "type": "integer"}]})",
       "Kiln Engine Error # "},
      {R"({"index_page_size": 512, "fields": [{"name": "A", "type": "integer"}]})", "Kiln Engine Error # 9487"},
      {"[1, 2", "not valid JSON"},
  };
  for (const Case& c : cases) {
    ToolDir dir("create_fail");
    WriteText(dir.Path() / "s.json", c.schema);
    RunResult result = RunTool({"create", dir.Str(), "T", "--schema", (dir.Path() / "s.json").string()});
    EXPECT_EQ(result.code, 1) << c.schema;
    EXPECT_TRUE(Contains(result.err, c.message)) << c.schema << "\n" << result.err;
    for (const char* extension : {".dat", ".idx", ".blb"})
      EXPECT_FALSE(fs::exists(dir.Path() / (std::string("T") + extension))) << c.schema << extension;
  }
}

// create -> load -> dump gives the fixture's rows back, and the indexes the load
// maintained order the records as the fixture's own indexes do.
TEST_P(KilntoolFixtureTable, CreateLoadDumpRoundTrip) {
  ToolDir created(std::string("roundtrip_") + GetParam());
  const std::string schema = (FixtureTables() / (std::string(GetParam()) + ".schema.json")).string();
  ASSERT_EQ(RunTool({"create", created.Str(), GetParam(), "--schema", schema}).code, 0);
  RunResult csv = Tool("dump", {"--with-hidden"});
  WriteText(created.Path() / "rows.csv", csv.out);
  RunResult load = RunTool({"load", created.Str(), GetParam(), "--csv", (created.Path() / "rows.csv").string()});
  ASSERT_EQ(load.code, 0) << load.err;
  const json rows = ReadJsonFile(FixtureTables() / (std::string(GetParam()) + ".rows.json"));
  EXPECT_EQ(load.out, std::to_string(rows.size()) + " rows loaded into " + GetParam() + "\n");
  EXPECT_EQ(json::parse(RunTool({"dump", created.Str(), GetParam(), "--format", "json"}).out), rows);
  EXPECT_EQ(RunTool({"verify", created.Str(), GetParam()}).code, 0);
  const json schema_json = ReadJsonFile(schema);
  std::vector<std::string> indexes = {"Primary"};
  for (const json& index : schema_json.value("indexes", json::array())) indexes.push_back(index["name"]);
  for (const std::string& index : indexes)
    EXPECT_EQ(RunTool({"dump", created.Str(), GetParam(), "--index", index}).out, Tool("dump", {"--index", index}).out)
        << index;
}

TEST(Kilntool, LoadAppliesTheTableChecksAndKeepsTheRowsBeforeAFailure) {
  struct Case {
    const char* csv;
    const char* message;
    std::size_t rows_kept;
  } cases[] = {
      {"Code,Name\nX1,One\nX2,Two\n", nullptr, 2},
      {"Code,Name\nX1,One\nX1,Again\nX3,Three\n", "Row 2: Kiln Engine Error # 9729", 1},
      {"Code,Name\nX1,One\n,Nameless\n", "Row 2: Kiln Engine Error # 9732", 1},
      {"Code,Copay\nX1,abc\n", "Row 1: ", 0},
      {"Code,Colour\nX1,red\n", "has no field named Colour", 0},
      {"Code,Name\nX1\n", "Row 1: has 1 values for 2 columns", 0},
      {"Code,Name\n\"X1,One\n", "ends inside a quoted value", 0},
  };
  const std::string schema = (FixtureTables() / "InsurancePlan.schema.json").string();
  for (const Case& c : cases) {
    ToolDir dir("load");
    ASSERT_EQ(RunTool({"create", dir.Str(), "Plan", "--schema", schema}).code, 0);
    WriteText(dir.Path() / "rows.csv", c.csv);
    RunResult load = RunTool({"load", dir.Str(), "Plan", "--csv", (dir.Path() / "rows.csv").string()});
    EXPECT_EQ(load.code, c.message == nullptr ? 0 : 1) << c.csv;
    if (c.message != nullptr) {
      EXPECT_TRUE(Contains(load.err, c.message)) << c.csv << "\n" << load.err;
    }
    EXPECT_EQ(Lines(RunTool({"dump", dir.Str(), "Plan"}).out).size(), c.rows_kept + 1) << c.csv;
    EXPECT_EQ(RunTool({"verify", dir.Str(), "Plan"}).code, 0) << c.csv;
  }
}

// Memo text and binary values in hexadecimal load as a dump shows them; bad hex stops
// the load at its row.
TEST(Kilntool, LoadedBlobValuesDumpAsTheyWereGiven) {
  ToolDir dir("load_blob");
  WriteText(dir.Path() / "s.json", R"({"blob_block_size": 64, "fields": [{"name": "Code", "type": "integer"},
      {"name": "Notes", "type": "memo"}, {"name": "Photo", "type": "graphic", "compression": 9}],
      "indexes": [{"name": "ByCode", "fields": ["Code"], "unique": true}]})");
  ASSERT_EQ(RunTool({"create", dir.Str(), "T", "--schema", (dir.Path() / "s.json").string()}).code, 0);
  const std::string long_hex = [] {
    std::string hex;
    for (int i = 0; i < 300; ++i) hex += "00FF7A";
    return hex;
  }();
  const std::string csv =
      "Code,Notes,Photo\n1,\"M\xC3\xBCller, line one\nline two \",00\n2,,\n3,short," + long_hex + "\n";
  WriteText(dir.Path() / "rows.csv", csv);
  RunResult load = RunTool({"load", dir.Str(), "T", "--csv", (dir.Path() / "rows.csv").string()});
  ASSERT_EQ(load.code, 0) << load.err;
  EXPECT_EQ(RunTool({"dump", dir.Str(), "T"}).out, csv);
  EXPECT_EQ(RunTool({"verify", dir.Str(), "T"}).code, 0);

  for (const char* bad : {"4,x,0G\n", "5,x,ABC\n", "6,x,-1\n"}) {
    WriteText(dir.Path() / "bad.csv", std::string("Code,Notes,Photo\n") + bad);
    RunResult failed = RunTool({"load", dir.Str(), "T", "--csv", (dir.Path() / "bad.csv").string()});
    EXPECT_EQ(failed.code, 1) << bad;
    EXPECT_TRUE(Contains(failed.err, "Row 1: ") && Contains(failed.err, "not valid hexadecimal")) << failed.err;
  }
  EXPECT_EQ(RunTool({"dump", dir.Str(), "T"}).out, csv);
}

TEST(Kilntool, LoadedTextKeepsQuotesCommasAndAccents) {
  ToolDir dir("load_text");
  ASSERT_EQ(RunTool({"create", dir.Str(), "Plan", "--schema", (FixtureTables() / "InsurancePlan.schema.json").string()})
                .code,
            0);
  WriteText(dir.Path() / "rows.csv", "Code,Name,Copay\nx1,\"M\xC3\xBCller, \"\"Sen\"\"\",12.5\n");
  ASSERT_EQ(RunTool({"load", dir.Str(), "Plan", "--csv", (dir.Path() / "rows.csv").string()}).code, 0);
  EXPECT_EQ(RunTool({"dump", dir.Str(), "Plan"}).out,
            "Code,Name,Payer ID,Plan Type,Copay\nX1,\"M\xC3\xBCller, \"\"Sen\"\"\",,,12.50\n");
}

}  // namespace
}  // namespace kilntool::test
