/*
 * Tests how TTableStructure lays out records from field definitions, how it checks definitions
 * read back from a file image, and how Verify and Repair report and correct damaged headers. Each
 * structure starts from a new header and SetFieldDefinitions, which numbers the fields, assigns
 * their offsets and physical sizes and fills the header's record size and counts. Damage is
 * applied to copies of the header and definitions. These are then reloaded through
 * EncodeFieldDefinitions or a raw image, so CheckStructure, Verify and Repair see them as if read
 * from disk. A randomized test at the end checks that any definition set CheckStructure accepts
 * can be read without leaving the record buffer.
 */
#include "engine/table/table_structure.h"

#include <gtest/gtest.h>

#include "engine/core/data_engine.h"
#include "engine/table/record_view.h"
#include "engine/table/table_format_support.h"

namespace kiln {
namespace {

using test::EngineCodeOf;
using test::Field;

// Table name handed to every SetFieldDefinitions, ChangeFieldAttributes and CheckStructure call;
// it only labels the engine's errors.
const std::string kTable = "Provider";

// Builds a structure on a fresh header signed with the built-in digest. The engine lives only for
// this call, so the returned structure must not depend on it.
TTableStructure Structure(std::vector<TFieldDefinition> fields) {
  TTableStructure s(TTableHeader::CreateNew(kBuiltInSignatureDigest));
  TDataEngine engine;
  s.SetFieldDefinitions(std::move(fields), engine, kTable);
  return s;
}

// Records start with a 25-byte header, and each field takes its physical size plus one more byte.
// For example, Name sits at 25 with 11 bytes, so Fixed begins at 25 + 11 + 1 = 37. The last field,
// Big, starts at 208 with 8 bytes, ending at 217.
TEST(TableStructure, LaysOutOneFieldOfEveryType) {
  TTableStructure s = Structure(test::AllTypesFields());
  struct Expected {
    const char* name;
    std::uint16_t physical_size;
    std::uint16_t offset;
  } expected[] = {
      {"Name", 11, 25},   {"Fixed", 5, 37},    {"Wide", 11, 43},   {"Guid", 39, 55},   {"Born", 4, 95},
      {"Notes", 8, 100},  {"Active", 2, 109},  {"Small", 2, 112},  {"Count", 4, 115},  {"Id", 4, 120},
      {"Ratio", 8, 125},  {"Price", 8, 134},   {"Amount", 34, 143}, {"Raw", 6, 178},   {"At", 4, 185},
      {"Stamp", 8, 190},  {"Port", 2, 199},    {"Var", 5, 202},    {"Big", 8, 208},
  };
  ASSERT_EQ(s.FieldCount(), 19);
  for (int i = 0; i < 19; ++i) {
    const TFieldDefinition& f = s.Fields()[i];
    EXPECT_EQ(f.name, expected[i].name);
    // Numbers are assigned from 1 in the order the definitions were given.
    EXPECT_EQ(f.number, i + 1) << f.name;
    EXPECT_EQ(f.physical_size, expected[i].physical_size) << f.name;
    EXPECT_EQ(f.offset, expected[i].offset) << f.name;
  }
  EXPECT_EQ(s.Header().record_size, 224);  // 217 rounded up to 8
  EXPECT_EQ(s.Header().field_count, 19);
  // Only the one BLOB field of the nineteen is counted here.
  EXPECT_EQ(s.Header().blob_field_count, 1);
  EXPECT_TRUE(s.FieldsChanged());
  // Records follow a 512-byte header and one 768-byte definition block per field.
  EXPECT_EQ(s.FirstRecordOffset(), 512 + 19 * 768);
  // Record numbers start at 1, so record 3 lies two record sizes past the first record.
  EXPECT_EQ(s.RecordOffset(3), 512 + 19 * 768 + 2 * 224);
}

TEST(TableStructure, RecordSizes) {
  EXPECT_EQ(Structure({}).Header().record_size, 32);                      // 25 rounded up
  EXPECT_EQ(Structure({Field("S", FieldType::String, 10)}).Header().record_size, 40);  // 25 + 12 = 37
  // A string's physical size is its character count plus one: 10 gives 11, and the field then uses
  // 12 bytes.
  EXPECT_EQ(Structure({Field("S", FieldType::String, 10)}).Fields()[0].physical_size + 1, 12);
  EXPECT_EQ(Structure({Field("B", FieldType::Boolean)}).Header().record_size, 32);     // 25 + 3 = 28
}

TEST(TableStructure, DefinitionLimits) {
  // Uses a default-constructed structure and yields the engine error code thrown by
  // SetFieldDefinitions, or 0 when the call succeeds.
  auto code_for = [](std::vector<TFieldDefinition> fields) {
    TTableStructure s;
    TDataEngine engine;
    return EngineCodeOf([&] { s.SetFieldDefinitions(std::move(fields), engine, kTable); });
  };
  // BLOB fields are capped at 128 per table, whatever the record size.
  EXPECT_EQ(code_for(std::vector<TFieldDefinition>(128, Field("B", FieldType::Blob))), 0);
  EXPECT_EQ(code_for(std::vector<TFieldDefinition>(129, Field("B", FieldType::Blob))), KILN_BLOBLIMIT);
  // 127 strings of 512 take 25 + 127 x 514 = 65,303 bytes, 65,304 rounded: fits.
  EXPECT_EQ(code_for(std::vector<TFieldDefinition>(127, Field("S", FieldType::String, 512))), 0);
  // One more string of 224 characters: 65,303 + 226 = 65,529, rounded 65,536.
  auto too_big = std::vector<TFieldDefinition>(127, Field("S", FieldType::String, 512));
  too_big.push_back(Field("T", FieldType::String, 224));
  EXPECT_EQ(code_for(too_big), KILN_RECTOOBIG);
  // Here the field count is what fails: 1025 booleans of 3 bytes each come to about 3,100 bytes,
  // far under the record size limit.
  EXPECT_EQ(code_for(std::vector<TFieldDefinition>(1024, Field("B", FieldType::Boolean))), 0);
  EXPECT_EQ(code_for(std::vector<TFieldDefinition>(1025, Field("B", FieldType::Boolean))), KILN_FLDLIMIT);
}

// The rejected set must leave the old single field and its record size in place. That size is 25 +
// (9 + 1) = 35, rounded up to 40.
TEST(TableStructure, FailedDefinitionChangesNothing) {
  TTableStructure s = Structure({Field("Code", FieldType::String, 8)});
  TDataEngine engine;
  EngineCodeOf([&] {
    s.SetFieldDefinitions(std::vector<TFieldDefinition>(129, Field("B", FieldType::Blob)), engine, kTable);
  });
  EXPECT_EQ(s.FieldCount(), 1);
  EXPECT_EQ(s.Header().record_size, 40);
}

TEST(TableStructure, FieldLookup) {
  TTableStructure s = Structure({Field("Code", FieldType::String, 8), Field("NPI", FieldType::String, 10)});
  EXPECT_EQ(s.FieldByNumber(2)->name, "NPI");
  // Negative numbers name built-in system fields that are not in Fields(): RecordID sits at offset
  // 5 and RecordHash takes 16 bytes.
  EXPECT_EQ(s.FieldByNumber(-1)->name, "RecordID");
  EXPECT_EQ(s.FieldByNumber(-1)->offset, 5);
  EXPECT_EQ(s.FieldByNumber(-2)->name, "RecordHash");
  EXPECT_EQ(s.FieldByNumber(-2)->physical_size, 16);
  // Zero and numbers past the field count find nothing.
  EXPECT_EQ(s.FieldByNumber(0), nullptr);
  EXPECT_EQ(s.FieldByNumber(3), nullptr);
  // Names are matched regardless of case, and the system fields can be found by name too.
  EXPECT_EQ(s.FieldNamed("npi")->number, 2);
  EXPECT_EQ(s.FieldNamed("RECORDID")->number, -1);
  EXPECT_EQ(s.FieldNamed("recordhash")->number, -2);
  EXPECT_EQ(s.FieldNamed("Missing"), nullptr);
}

TEST(TableStructure, ChangeFieldAttributesCopiesOnlyTheAttributes) {
  TTableStructure s = Structure({Field("Code", FieldType::String, 8), Field("NPI", FieldType::String, 10)});
  // Clears the flag so that the final FieldsChanged check can only pass if ChangeFieldAttributes
  // itself set it.
  s.SetFieldsChanged(false);
  // The attribute source also carries a different type, size, subtype and decimal count; only the
  // descriptive attributes and the subtype should be taken.
  TFieldDefinition attributes = Field("National Provider ID", FieldType::Integer, 99, field_subtype::kFixedChar, 3);
  attributes.description = "Ten digits";
  attributes.required = true;
  attributes.minimum = "0";
  attributes.maximum = "9";
  attributes.default_value = "1";
  // This offset must be ignored: the field stays at 25 + 9 + 1 = 35.
  attributes.offset = 400;
  TDataEngine engine;
  s.ChangeFieldAttributes(2, attributes, engine, kTable);
  const TFieldDefinition& f = s.Fields()[1];
  EXPECT_EQ(f.name, "National Provider ID");
  EXPECT_EQ(f.subtype, field_subtype::kFixedChar);
  EXPECT_EQ(f.description, "Ten digits");
  EXPECT_TRUE(f.required);
  EXPECT_EQ(f.minimum, "0");
  EXPECT_EQ(f.maximum, "9");
  EXPECT_EQ(f.default_value, "1");
  // Type, size and decimals keep the field's stored values, so the record layout cannot shift.
  EXPECT_EQ(f.type, FieldType::String);
  EXPECT_EQ(f.size, 10);
  EXPECT_EQ(f.decimals, 0);
  EXPECT_EQ(f.offset, 35);
  EXPECT_TRUE(s.FieldsChanged());

  // The table has only two fields, so number 3 is out of range.
  EXPECT_EQ(EngineCodeOf([&] { s.ChangeFieldAttributes(3, attributes, engine, kTable); }), KILN_OUTOFRANGE);
  attributes.subtype = field_subtype::kWide;  // would double the field's bytes
  // A subtype that would change the field's byte size is refused rather than copied.
  EXPECT_EQ(EngineCodeOf([&] { s.ChangeFieldAttributes(2, attributes, engine, kTable); }), KILN_INVALIDFLDTYPE);
}

// ---- structure check of opening ----

TEST(TableStructure, CheckStructureAcceptsWhatSetFieldDefinitionsBuilt) {
  // A freshly laid-out structure with every field type must pass the open-time check unchanged.
  TTableStructure s = Structure(test::AllTypesFields());
  TDataEngine engine;
  EXPECT_EQ(EngineCodeOf([&] { s.CheckStructure(engine, kTable); }), 0);
}

TEST(TableStructure, CheckStructureRejectsUnsafeDefinitions) {
  using Mutation = std::function<void(TTableHeader&, std::vector<TFieldDefinition>&)>;
  struct Case {
    const char* name;
    Mutation mutate;
    EngineErrorCode expected;
  } cases[] = {
      {"other locale", [](TTableHeader& h, auto&) { h.locale_id = 1033; }, KILN_CANNOTLOADLDDRV},
      {"blank name", [](auto&, auto& f) { f[1].name = ""; }, KILN_HEADERCORRUPT},
      {"digit first", [](auto&, auto& f) { f[1].name = "1NPI"; }, KILN_HEADERCORRUPT},
      {"blank first", [](auto&, auto& f) { f[1].name = " NPI"; }, KILN_HEADERCORRUPT},
      {"character 255 first", [](auto&, auto& f) { f[1].name = "\xFFNPI"; }, KILN_HEADERCORRUPT},
      {"duplicate number", [](auto&, auto& f) { f[2].number = 2; }, KILN_HEADERCORRUPT},
      {"duplicate name ignoring case", [](auto&, auto& f) { f[2].name = "npi"; }, KILN_HEADERCORRUPT},
      {"unknown type", [](auto&, auto& f) { f[2].type = static_cast<FieldType>(13); }, KILN_HEADERCORRUPT},
      {"string size 0", [](auto&, auto& f) { f[1].size = 0; }, KILN_HEADERCORRUPT},
      {"string size 513", [](auto&, auto& f) { f[1].size = 513; }, KILN_HEADERCORRUPT},
      {"size on an integer", [](auto&, auto& f) { f[2].size = 4; }, KILN_HEADERCORRUPT},
      {"offset out of place", [](auto&, auto& f) { f[2].offset += 1; }, KILN_HEADERCORRUPT},
      {"physical size too large", [](auto&, auto& f) { f[2].physical_size = 400; }, KILN_HEADERCORRUPT},
      {"record size too small", [](TTableHeader& h, auto&) { h.record_size = 32; }, KILN_HEADERCORRUPT},
      {"BLOB count wrong", [](TTableHeader& h, auto&) { h.blob_field_count = 1; }, KILN_HEADERCORRUPT},
      {"name of 60", [](auto&, auto& f) { f[1].name = std::string(60, 'n'); }, 0},
      {"accented first", [](auto&, auto& f) { f[1].name = "\xC9tat"; }, 0},
      {"underscore first", [](auto&, auto& f) { f[1].name = "_NPI"; }, 0},
  };
  // Each case starts from a fresh three-field build and mutates copies of its header and
  // definitions. It then loads them into a new structure as an encoded image, so CheckStructure
  // sees them as read from a file. The last three cases mark the accepted edges: a 60-character
  // name, an accented first character and a leading underscore.
  for (const Case& c : cases) {
    TTableStructure built = Structure(
        {Field("Code", FieldType::String, 8), Field("NPI", FieldType::String, 10), Field("Type", FieldType::Integer)});
    TTableHeader header = built.Header();
    std::vector<TFieldDefinition> fields = built.Fields();
    c.mutate(header, fields);
    TTableStructure s(header);
    s.LoadFieldDefinitions(EncodeFieldDefinitions(fields));
    TDataEngine engine;
    EXPECT_EQ(EngineCodeOf([&] { s.CheckStructure(engine, kTable); }), c.expected) << c.name;
  }
}

// A stored name of 61 characters can only come from a raw image, because the name's length byte is
// set directly.
TEST(TableStructure, CheckStructureRejectsAnOverlongStoredName) {
  TTableStructure built = Structure({Field("Code", FieldType::String, 8)});
  std::vector<std::uint8_t> image = built.FieldDefinitionsImage();
  image[2] = 61;  // the length byte; the 61st character spills into the description area
  // The 61 characters occupy bytes 3 to 63, just after the length byte.
  std::fill(image.begin() + 3, image.begin() + 3 + 61, 'n');
  TTableStructure s(built.Header());
  s.LoadFieldDefinitions(image);
  ASSERT_EQ(s.Fields()[0].name.size(), 61u);
  TDataEngine engine;
  EXPECT_EQ(EngineCodeOf([&] { s.CheckStructure(engine, kTable); }), KILN_HEADERCORRUPT);
  std::vector<std::string> lines;
  std::int64_t length = s.FirstRecordOffset();
  // Repair returns false whenever it found a fault, even one it fixed, and it reports the fix
  // through the callback.
  EXPECT_FALSE(s.Repair(length, [&](const std::string& line) { lines.push_back(line); }));
  EXPECT_EQ(lines, std::vector<std::string>{"Invalid field name (too long) for field " + std::string(61, 'n') +
                                            " in table header, error fixed"});
  // After the repair the same structure passes the open-time check.
  EXPECT_EQ(EngineCodeOf([&] { s.CheckStructure(engine, kTable); }), 0);
}

// ---- verify and repair ----

struct RepairRun {
  // Result of Verify or Repair: true only when nothing was found.
  bool sound;
  std::vector<std::string> lines;
  TTableStructure after;
  // File length after the pass; Repair may shorten it to whole records.
  std::int64_t file_length;
};

using Mutation = std::function<void(TTableHeader&, std::vector<TFieldDefinition>&, std::int64_t&)>;

// Two records of a three-field table (record size 40), damaged by `mutate`.
RepairRun RunPass(const Mutation& mutate, bool repair) {
  // Two records with next_record_number 3, one past the last record.
  TTableStructure built = Structure(
      {Field("Code", FieldType::String, 8), Field("NPI", FieldType::String, 10), Field("Type", FieldType::Integer)});
  TTableHeader header = built.Header();
  header.next_record_number = 3;
  std::vector<TFieldDefinition> fields = built.Fields();
  // Header, three definition blocks and exactly two records, so the untouched file has no partial
  // record.
  std::int64_t file_length = 512 + 3 * 768 + 2 * header.record_size;
  // A case may damage the header, the definitions or the file length.
  mutate(header, fields, file_length);
  TTableStructure s(header);
  s.LoadFieldDefinitions(EncodeFieldDefinitions(fields));
  // file_length is passed by reference to Verify or Repair, so the stored value is the one the
  // pass leaves behind.
  RepairRun run{true, {}, {}, file_length};
  auto log = [&](const std::string& line) { run.lines.push_back(line); };
  run.sound = repair ? s.Repair(run.file_length, log) : s.Verify(run.file_length, log);
  run.after = s;
  return run;
}

TEST(TableStructure, VerifyOfASoundTableFindsNothing) {
  RepairRun run = RunPass([](auto&, auto&, auto&) {}, false);
  EXPECT_TRUE(run.sound);
  EXPECT_TRUE(run.lines.empty());
}

// The verify form of a repair line: no "error fixed" ending.
std::string VerifyLine(std::string line) {
  // Deletes only the ", error fixed" text. For example, "...header, error fixed (600)" becomes
  // "...header (600)", while "error cannot be fixed" lines contain neither ending and pass through
  // unchanged.
  for (const std::string ending : {", error fixed (", ", error fixed"}) {
    auto at = line.find(ending);
    if (at != std::string::npos) line.erase(at, std::string(", error fixed").size());
  }
  return line;
}

// Each case runs Repair and then Verify on the same damage, and the expected lines are in report
// order. A single fault can cause later lines: a bad type or size is followed by corrected offsets
// for that field and each later one, then the record length, alignment and record count that
// follow from them.
TEST(TableStructure, VerifyAndRepairFindings) {
  struct Case {
    const char* name;
    Mutation mutate;
    std::vector<std::string> repair_lines;
  } cases[] = {
      {"blank name", [](auto&, auto& f, auto&) { f[1].name = ""; },
       {"Invalid field name (blank) for field # 2 in table header, error fixed"}},
      {"bad first character", [](auto&, auto& f, auto&) { f[1].name = "1NPI"; },
       {"Invalid field name (first character) for field 1NPI in table header, error fixed"}},
      {"bad first character of a 60-character name",
       [](auto&, auto& f, auto&) { f[1].name = "9" + std::string(59, 'x'); },
       {"Invalid field name (first character) for field 9" + std::string(59, 'x') + " in table header, error fixed",
        "Invalid field name (too long) for field _9" + std::string(59, 'x') + " in table header, error fixed"}},
      {"duplicate name", [](auto&, auto& f, auto&) { f[2].name = "code"; },
       {"Invalid field name (duplicate) for field code in table header, error fixed"}},
      {"unknown type", [](auto&, auto& f, auto&) { f[2].type = FieldType::Unknown; },
       {"Invalid field data type (Unknown) for field Type in table header, error cannot be fixed",
        "Invalid field offset for field Type in table header, error fixed",
        "Invalid physical record length in table header, error fixed",
        "Physical records not aligned on even record size boundaries, error fixed"}},
      {"string too long",
       [](auto&, auto& f, auto&) {
         // 600 is over the 512-character limit, which Repair enforces by capping the size. The
         // larger record then no longer matches the two stored records.
         f[0].size = 600;
         f[0].physical_size = 601;
       },
       {"Invalid field length for field Code in table header, error fixed (600)",
        "Invalid field offset for field Code in table header, error fixed",
        "Invalid field offset for field NPI in table header, error fixed",
        "Invalid field offset for field Type in table header, error fixed",
        "Invalid physical record length in table header, error fixed",
        "Physical records not aligned on even record size boundaries, error fixed",
        "Physical record count not correct, error fixed"}},
      {"string size zero", [](auto&, auto& f, auto&) { f[1].size = 0; },
       {"Invalid field length for field NPI in table header, error cannot be fixed (0)",
        "Invalid field offset for field NPI in table header, error fixed",
        "Invalid field offset for field Type in table header, error fixed",
        "Invalid physical record length in table header, error fixed",
        "Physical records not aligned on even record size boundaries, error fixed"}},
      {"wide string over 256", [](auto&, auto& f, auto&) {
         // A wide string of 257 characters is past its limit, and its physical size follows the
         // doubled width: 2 × 257 + 1 = 515.
         f[1].subtype = field_subtype::kWide;
         f[1].size = 257;
         f[1].physical_size = 515;
       },
       {"Invalid field length for field NPI in table header, error fixed (257)",
        "Invalid field offset for field NPI in table header, error fixed",
        "Invalid field offset for field Type in table header, error fixed",
        "Invalid physical record length in table header, error fixed",
        "Physical records not aligned on even record size boundaries, error fixed",
        "Physical record count not correct, error fixed"}},
      {"size on an integer", [](auto&, auto& f, auto&) { f[2].size = 4; },
       {"Invalid field length for field Type in table header, error fixed (4)"}},
      {"invalid texts",
       [](auto&, auto& f, auto&) {
         // Text that is not a number, a fraction, and a value too large for the field are each
         // reported and cleared by Repair.
         f[2].default_value = "ten";
         f[2].minimum = "1.5";
         f[2].maximum = "99999999999";
       },
       {"Invalid default value for field Type in table header, error fixed",
        "Invalid minimum value for field Type in table header, error fixed",
        "Invalid maximum value for field Type in table header, error fixed"}},
      {"decimals on a string", [](auto&, auto& f, auto&) { f[0].decimals = 2; },
       {"Invalid field decimals for field Code in table header, error fixed"}},
      {"offset", [](auto&, auto& f, auto&) { f[1].offset = 30; },
       {"Invalid field offset for field NPI in table header, error fixed"}},
      {"number", [](auto&, auto& f, auto&) { f[1].number = 9; },
       {"Invalid field number for field NPI in table header, error fixed"}},
      {"record size", [](TTableHeader& h, auto&, auto&) { h.record_size = 48; },
       {"Invalid physical record length in table header, error fixed"}},
      {"partial record", [](auto&, auto&, std::int64_t& length) { length += 13; },
       {"Physical records not aligned on even record size boundaries, error fixed"}},
      {"record count", [](TTableHeader& h, auto&, auto&) { h.next_record_number = 5; },
       {"Physical record count not correct, error fixed"}},
      {"free pointer past the end", [](TTableHeader& h, auto&, auto&) { h.first_free_record = 3; },
       {"Invalid next free record pointer, error fixed"}},
      {"negative free pointer", [](TTableHeader& h, auto&, auto&) { h.first_free_record = -1; },
       {"Invalid next free record pointer, error fixed"}},
      {"BLOB count", [](TTableHeader& h, auto&, auto&) { h.blob_field_count = 2; },
       {"Invalid BLOB field count in table header, error fixed"}},
  };
  for (const Case& c : cases) {
    RepairRun repair = RunPass(c.mutate, true);
    EXPECT_FALSE(repair.sound) << c.name;
    EXPECT_EQ(repair.lines, c.repair_lines) << c.name;
    // Verify reports the same findings without claiming a fix.
    std::vector<std::string> verify_lines;
    // Verify must report the same findings in the same order, only without the "error fixed"
    // wording.
    for (const std::string& line : c.repair_lines) verify_lines.push_back(VerifyLine(line));
    RepairRun verify = RunPass(c.mutate, false);
    EXPECT_FALSE(verify.sound) << c.name;
    EXPECT_EQ(verify.lines, verify_lines) << c.name;
  }
}

TEST(TableStructure, VerifyLineEndings) {
  EXPECT_EQ(VerifyLine("Invalid field length for field Code in table header, error fixed (600)"),
            "Invalid field length for field Code in table header (600)");
  EXPECT_EQ(VerifyLine("Physical record count not correct, error fixed"), "Physical record count not correct");
  EXPECT_EQ(VerifyLine("Invalid field data type (Unknown) for field T in table header, error cannot be fixed"),
            "Invalid field data type (Unknown) for field T in table header, error cannot be fixed");
}

TEST(TableStructure, VerifyChangesNothing) {
  // A blank name and an oversized string, with a file length of 7 bytes (shorter than the header
  // itself), give several findings. Verify must report them all without touching the definitions
  // or the changed flag.
  TTableStructure s = Structure({Field("", FieldType::String, 600)});
  s.SetFieldsChanged(false);
  std::int64_t length = 7;
  int lines = 0;
  EXPECT_FALSE(s.Verify(length, [&](const std::string&) { ++lines; }));
  EXPECT_GT(lines, 0);
  EXPECT_EQ(s.Fields()[0].name, "");
  EXPECT_EQ(s.Fields()[0].size, 600);
  EXPECT_FALSE(s.FieldsChanged());
}

TEST(TableStructure, RepairFixesSoThatTheTableOpens) {
  // Combines many faults so that fixes interact. Field 3's name "Code" clashes with field 2's
  // "code" ignoring case, and field 3's number 1 clashes with field 1.
  RepairRun run = RunPass(
      [](TTableHeader& h, std::vector<TFieldDefinition>& f, std::int64_t& length) {
        f[0].name = "";
        f[1].name = "code";  // duplicates nothing once field 1 is renamed
        f[2].name = "Code";
        f[2].default_value = "x";
        f[1].size = 700;
        f[0].decimals = 3;
        f[2].number = 1;
        h.record_size = 0;
        h.first_free_record = 2;
        h.version = 5;
        length += 5;
      },
      true);
  EXPECT_FALSE(run.sound);
  const TTableStructure& s = run.after;
  // A blank name gets a generated name built from its field number. The duplicate becomes
  // "_3Code", its field number prefixed with an underscore.
  EXPECT_EQ(s.Fields()[0].name, "Repaired_Fld1");
  EXPECT_EQ(s.Fields()[1].name, "code");
  EXPECT_EQ(s.Fields()[2].name, "_3Code");
  EXPECT_EQ(s.Fields()[2].default_value, "");
  // The 700-character string is capped at 512.
  EXPECT_EQ(s.Fields()[1].size, 512);
  EXPECT_EQ(s.Fields()[0].decimals, 0);
  // The field number is reset to the field's position.
  EXPECT_EQ(s.Fields()[2].number, 3);
  // 25 for the record header, 9 + 1 for Code and 513 + 1 for the capped NPI give 549.
  EXPECT_EQ(s.Fields()[2].offset, 25 + (9 + 1) + (513 + 1));
  EXPECT_EQ(s.Header().record_size, TTableStructure::ComputeRecordSize(s.Fields()));
  // The version of 5 must come out as 6.
  EXPECT_EQ(s.Header().version, 6);
  // The free-record chain is dropped to 0.
  EXPECT_EQ(s.Header().first_free_record, 0);
  EXPECT_TRUE(s.Header().modified);
  EXPECT_TRUE(s.FieldsChanged());
  // The old records no longer fit the repaired size: the file keeps whole records.
  std::int64_t data = run.file_length - s.FirstRecordOffset();
  // The record size grew, so the old byte count need not divide evenly; after Repair the length
  // holds whole records and the next record number follows from it.
  EXPECT_EQ(data % s.Header().record_size, 0);
  EXPECT_EQ(s.Header().next_record_number, data / s.Header().record_size + 1);
  TDataEngine engine;
  // The repaired structure must be one the table can open.
  EXPECT_EQ(EngineCodeOf([&] { s.CheckStructure(engine, kTable); }), 0);
}

TEST(TableStructure, RepairOfASoundTableDropsOnlyTheFreeChain) {
  // A free pointer of 2 lies inside the file, so it is not a finding. Repair still drops the chain
  // to 0, but stays sound and silent.
  RepairRun run = RunPass([](TTableHeader& h, auto&, auto&) { h.first_free_record = 2; }, true);
  EXPECT_TRUE(run.sound);
  EXPECT_TRUE(run.lines.empty());
  EXPECT_EQ(run.after.Header().first_free_record, 0);
  EXPECT_EQ(run.after.Header().next_record_number, 3);
}

}  // namespace
}  // namespace kiln

namespace kiln {
namespace {

// Damaged definitions never lead to access outside a record: whatever passes the
// structure check reads every field of a record of the stated size, and repair
// always ends with a structure that passes (or reports what it cannot fix).
TEST(TableStructure, DamagedDefinitionsAreCaughtBeforeRecordsAreRead) {
  // Randomized damage to the definition image of the all-types structure over 3000 rounds, using a
  // fixed seed so that every run is the same.
  TTableStructure built = Structure(test::AllTypesFields());
  const std::vector<std::uint8_t> clean = built.FieldDefinitionsImage();
  std::uint32_t seed = 12345;
  // Linear congruential step. The comma expression advances seed and returns it shifted right by
  // 8, dropping the weakest low bits.
  auto next = [&] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
  int accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::uint8_t> image = clean;
    TTableHeader header = built.Header();
    // One to four bytes are overwritten per round.
    for (int k = 0, n = 1 + next() % 4; k < n; ++k) {
      std::size_t at = next() % image.size();
      // Mostly the layout bytes of a definition (type .. case), sometimes anywhere.
      if (next() % 4 != 0) at = at / kFieldDefinitionSize * kFieldDefinitionSize + 164 + next() % 12;
      image[at] = static_cast<std::uint8_t>(next());
    }
    // One round in eight also gets a random header record size.
    if (next() % 8 == 0) header.record_size = static_cast<std::uint16_t>(next());
    TTableStructure s(header);
    s.LoadFieldDefinitions(image);
    TDataEngine engine;
    // When the check accepts the damaged set, every field is read and nulled on an all-0xFF record
    // of exactly the stated size, and none of these calls may throw.
    if (EngineCodeOf([&] { s.CheckStructure(engine, kTable); }) == 0) {
      ++accepted;
      std::vector<std::uint8_t> record(s.Header().record_size, 0xFF);
      TRecordView view(record);
      for (const TFieldDefinition& field : s.Fields()) {
        ASSERT_NO_THROW(view.IsNull(field)) << "round " << round;
        if (field.IsBlob()) {
          ASSERT_NO_THROW(view.GetBlobReference(field)) << "round " << round;
        } else if (field.IsString()) {
          ASSERT_NO_THROW(view.GetString(field)) << "round " << round;
        }
        ASSERT_NO_THROW(view.SetNull(field)) << "round " << round;
      }
    }
    // A length of three whole records gives Repair a file to measure the record count against.
    std::int64_t length = s.FirstRecordOffset() + 3 * s.Header().record_size;
    std::vector<std::string> lines;
    bool sound = s.Repair(length, [&](const std::string& line) { lines.push_back(line); });
    bool unfixable = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("cannot be fixed") != std::string::npos;
    });
    // Repair cannot shrink a layout past the size limit, so an oversized or unfixable result is
    // excused from the later check.
    bool too_big = TTableStructure::ComputeRecordSize(s.Fields()) > kMaxRecordSize;
    if (!unfixable && !too_big) {
      ASSERT_EQ(EngineCodeOf([&] { s.CheckStructure(engine, kTable); }), 0) << "round " << round;
    }
    // A sound result must never come with report lines.
    if (sound) {
      ASSERT_TRUE(lines.empty());
    }
  }
  // Guards against a generator that damages every round beyond acceptance, which would leave the
  // read checks untested.
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace kiln
