// Conformance with table files written by an independent implementation of the
// format: their headers, definitions and records must read as their JSON says.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/core/data_engine.h"
#include "engine/table/record_view.h"
#include "engine/table/table_format_support.h"
#include "engine/table/table_structure.h"
#include "platform/ansi_text.h"
#include "platform/bcd.h"

namespace kiln {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The KILN_FIXTURES environment variable, when set, chooses the directory; otherwise it resolves
// through __FILE__ to fixtures/tables under the parent of this source file's directory, so the
// fallback depends on the path recorded for this file at compile time.
fs::path FixtureDir() {
  if (const char* dir = std::getenv("KILN_FIXTURES")) return fs::path(dir) / "tables";
  return fs::path(__FILE__).parent_path().parent_path() / "fixtures" / "tables";
}

// A missing or unreadable file yields an empty vector rather than an exception, which the size
// assertion in SetUp then reports.
std::vector<std::uint8_t> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// json::parse throws on an unreadable file or malformed JSON, so a bad sidecar fails the test
// during SetUp.
json ReadJson(const fs::path& path) {
  std::ifstream in(path);
  return json::parse(in);
}

// Maps a schema type name to the engine's type and subtype; both must match, since memo is a Blob
// carrying the memo subtype.
struct TypeName {
  const char* name;
  FieldType type;
  std::uint8_t subtype;
};

// These seven names are the only schema types understood; any other type name fails
// DefinitionsMatchTheSchema at its mapping assertion.
const TypeName kTypeNames[] = {
    {"string", FieldType::String, 0}, {"smallint", FieldType::SmallInt, 0}, {"integer", FieldType::Integer, 0},
    {"BCD", FieldType::BCD, 0},       {"boolean", FieldType::Boolean, 0},   {"timestamp", FieldType::Timestamp, 0},
    {"memo", FieldType::Blob, field_subtype::kMemo},
};

class TableFixture : public ::testing::TestWithParam<const char*> {
 protected:
  // The order is required: the header is decoded before TTableStructure is built from it, and its
  // field_count sizes the definitions block that follows the header. Each size assertion comes
  // before the span it guards, so a short file stops SetUp instead of being read past its end, and
  // gtest then skips the test body.
  void SetUp() override {
    fs::path dir = FixtureDir();
    file_ = ReadFile(dir / (std::string(GetParam()) + ".dat"));
    ASSERT_GE(file_.size(), kTableHeaderSize) << dir;
    schema_ = ReadJson(dir / (std::string(GetParam()) + ".schema.json"));
    rows_ = ReadJson(dir / (std::string(GetParam()) + ".rows.json"));
    header_ = TTableHeader::Decode(std::span<const std::uint8_t, kTableHeaderSize>(file_.data(), kTableHeaderSize));
    structure_ = TTableStructure(header_);
    std::size_t definitions = kFieldDefinitionSize * header_.field_count;
    ASSERT_GE(file_.size(), kTableHeaderSize + definitions);
    structure_.LoadFieldDefinitions(std::span(file_.data() + kTableHeaderSize, definitions));
  }

  // Record numbers are passed from 1 to the number of rows; the start comes from RecordOffset and
  // the length from the header's record_size.
  std::span<const std::uint8_t> Record(std::int32_t n) const {
    return std::span(file_.data() + structure_.RecordOffset(n), header_.record_size);
  }

  std::vector<std::uint8_t> file_;
  json schema_, rows_;
  TTableHeader header_;
  TTableStructure structure_;
};

// The fixtures hold a table with no deletions, so record_count equals the number of JSON rows, the
// next record number is one past it, and the free chain head is 0.
TEST_P(TableFixture, HeaderOpensAndMatchesTheSchema) {
  TDataEngine engine;
  EXPECT_NO_THROW(header_.CheckOnOpen(kBuiltInSignatureDigest, kBuiltInSignatureDigest, engine, GetParam()));
  EXPECT_NO_THROW(structure_.CheckStructure(engine, GetParam()));
  EXPECT_EQ(header_.version, 6);
  EXPECT_EQ(header_.description, schema_["description"].get<std::string>());
  EXPECT_EQ(header_.index_page_size, schema_["index_page_size"].get<int>());
  // blob_block_size may be absent from the schema, in which case the default block size is
  // expected.
  EXPECT_EQ(header_.blob_block_size, schema_.value("blob_block_size", kDefaultBlobBlockSize));
  EXPECT_EQ(header_.record_count, static_cast<std::int32_t>(rows_.size()));
  EXPECT_EQ(header_.next_record_number, static_cast<std::int32_t>(rows_.size()) + 1);
  EXPECT_EQ(header_.first_free_record, 0);
  EXPECT_FALSE(header_.encrypted);
  EXPECT_EQ(header_.locale_id, 0u);
  // Ties the header to the loaded definitions: the stored record size must equal the size computed
  // from the fields.
  EXPECT_EQ(header_.record_size, TTableStructure::ComputeRecordSize(structure_.Fields()));
  // Last updated is stored biased, so it reads back as a plausible date.
  EXPECT_LT(header_.last_updated_stored, 0);
  EXPECT_GT(header_.LastUpdated(), 36526.0);  // after 2000-01-01
}

// Field i of the JSON array must be field number i + 1. Names are converted from UTF-8 to ANSI
// before comparing, and absent keys are expected as 0, false or an empty string.
TEST_P(TableFixture, DefinitionsMatchTheSchema) {
  const json& fields = schema_["fields"];
  ASSERT_EQ(structure_.FieldCount(), static_cast<int>(fields.size()));
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const json& expected = fields[i];
    const TFieldDefinition& field = structure_.Fields()[i];
    std::string type = expected["type"].get<std::string>();
    SCOPED_TRACE(field.name);
    EXPECT_EQ(field.name, Utf8ToAnsi(expected["name"].get<std::string>()));
    EXPECT_EQ(field.number, static_cast<int>(i + 1));
    const TypeName* mapped = nullptr;
    for (const TypeName& t : kTypeNames)
      if (type == t.name) mapped = &t;
    ASSERT_NE(mapped, nullptr) << type;
    EXPECT_EQ(field.type, mapped->type);
    EXPECT_EQ(field.subtype, mapped->subtype);
    EXPECT_EQ(field.size, expected.value("size", 0));
    EXPECT_EQ(field.decimals, expected.value("decimals", 0));
    EXPECT_EQ(field.required, expected.value("required", false));
    // "upper" and "lower" select their enum values; any other text, or no key, means AsEntered.
    std::string character_case = expected.value("case", "");
    EXPECT_EQ(field.character_case, character_case == "upper"   ? CharacterCase::Upper
                                    : character_case == "lower" ? CharacterCase::Lower
                                                                : CharacterCase::AsEntered);
    EXPECT_EQ(field.default_value, expected.value("default", ""));
    EXPECT_EQ(field.compression, expected.value("compression", 0));
  }
}

TEST_P(TableFixture, HeaderAndDefinitionsReencodeToTheSameBytes) {
  std::array<std::uint8_t, kTableHeaderSize> header;
  TTableHeader copy = header_;
  // Decode clears the modified flag, so the byte at offset 197 is copied back first; otherwise the
  // re-encoded header would differ there whenever the writer left the flag set.
  copy.modified = file_[197] != 0;  // the flag as it stood at the write
  copy.Encode(header);
  EXPECT_TRUE(std::equal(header.begin(), header.end(), file_.begin()));
  std::vector<std::uint8_t> definitions = structure_.FieldDefinitionsImage();
  EXPECT_TRUE(std::equal(definitions.begin(), definitions.end(), file_.begin() + kTableHeaderSize));
}

TEST_P(TableFixture, VerifyFindsTheTableSound) {
  std::vector<std::string> lines;
  EXPECT_TRUE(structure_.Verify(static_cast<std::int64_t>(file_.size()),
                                [&](const std::string& line) { lines.push_back(line); }));
  // The streamed message is evaluated only when the expectation fails, which is when lines is
  // non-empty, so front() has an element to return.
  EXPECT_TRUE(lines.empty()) << lines.front();
}

void ExpectValue(const TConstRecordView& record, const TFieldDefinition& field, const json& expected) {
  SCOPED_TRACE(field.name);
  if (field.IsBlob()) {
    // For BLOB fields only presence is checked: a null or empty JSON value means the record must
    // hold no reference.
    bool empty = expected.is_null() || expected.get<std::string>().empty();
    EXPECT_EQ(record.IsNull(field), empty);
    return;  // the value lives in the BLOB file
  }
  if (expected.is_null()) {
    EXPECT_TRUE(record.IsNull(field));
    return;
  }
  // A fatal assertion here returns from ExpectValue only; RecordsHoldTheRows then stops through
  // HasFailure.
  ASSERT_FALSE(record.IsNull(field));
  switch (field.type) {
    case FieldType::String:
      EXPECT_EQ(record.GetString(field), Utf8ToAnsi(expected.get<std::string>()));
      break;
    case FieldType::SmallInt:
    case FieldType::Integer:
      EXPECT_EQ(record.GetInteger(field), expected.get<std::int64_t>());
      break;
    case FieldType::Boolean:
      EXPECT_EQ(record.GetBoolean(field), expected.get<bool>());
      break;
    // The value must read back at precision 32 with the field's decimal places. Both sides are
    // compared as currency, with the expected text parsed at 32 digits and 4 places.
    case FieldType::BCD: {
      auto value = record.GetBcd(field);
      EXPECT_EQ(value->precision, 32);
      EXPECT_EQ(value->Places(), field.decimals);
      EXPECT_EQ(BcdToCurrency(*value), BcdToCurrency(*StrToBcd(expected.get<std::string>(), 32, 4)));
      break;
    }
    case FieldType::Timestamp: {
      std::string text = expected.get<std::string>();
      // JSON timestamps separate date and time with 'T'; replacing it with a space gives the form
      // FormatTimestampMSecs is expected to produce.
      std::replace(text.begin(), text.end(), 'T', ' ');
      EXPECT_EQ(FormatTimestampMSecs(*record.GetTimestamp(field)), text);
      break;
    }
    default:
      ADD_FAILURE() << "no comparison for type " << int(field.type);
  }
}

// Records 1 to N in the file must match the JSON rows in order. Each must have a zero status and
// link, an ID equal to its position, and a stored hash equal to one recomputed from its bytes.
TEST_P(TableFixture, RecordsHoldTheRows) {
  for (std::size_t n = 1; n <= rows_.size(); ++n) {
    SCOPED_TRACE("record " + std::to_string(n));
    TConstRecordView record(Record(static_cast<std::int32_t>(n)));
    EXPECT_EQ(record.Status(), 0);
    EXPECT_EQ(record.Link(), 0);
    EXPECT_EQ(record.RecordID(), static_cast<std::int32_t>(n));
    EXPECT_EQ(record.RecordHash(), ComputeRecordHash(record.Bytes(), structure_.Fields()));
    const json& row = rows_[n - 1];
    for (const TFieldDefinition& field : structure_.Fields())
      ExpectValue(record, field, row.at(AnsiToUtf8(field.name)));
    // Stops at the first bad record so a single fault does not repeat for every later row.
    if (HasFailure()) return;
  }
}

TEST_P(TableFixture, RecordsStoredAgainGiveTheSameBytes) {
  // Writing each row's values into a blank record by our storage rules gives the
  // fixture's bytes (BLOB references copied, as they come from the BLOB file).
  for (std::size_t n = 1; n <= rows_.size(); ++n) {
    SCOPED_TRACE("record " + std::to_string(n));
    TConstRecordView original(Record(static_cast<std::int32_t>(n)));
    // A zero-filled record of the header's size is the blank that each Set call writes into.
    std::vector<std::uint8_t> bytes(header_.record_size, 0);
    TRecordView record(bytes);
    record.SetRecordID(original.RecordID());
    const json& row = rows_[n - 1];
    for (const TFieldDefinition& field : structure_.Fields()) {
      const json& value = row.at(AnsiToUtf8(field.name));
      if (field.IsBlob()) {
        // A null BLOB is left as zero bytes; otherwise the reference is copied from the fixture
        // record.
        if (!original.IsNull(field)) record.SetBlobReference(field, original.GetBlobReference(field));
      } else if (value.is_null()) {
        record.SetNull(field);
      } else if (field.IsString()) {
        record.SetString(field, Utf8ToAnsi(value.get<std::string>()));
      } else if (field.type == FieldType::Boolean) {
        record.SetBoolean(field, value.get<bool>());
      } else if (field.type == FieldType::BCD) {
        record.SetCurrency(field, BcdToCurrency(*StrToBcd(value.get<std::string>(), 32, 4)));
      } else if (field.type == FieldType::Timestamp) {
        std::string text = value.get<std::string>();
        std::replace(text.begin(), text.end(), 'T', ' ');
        record.SetTimestamp(field, *ParseTimestampText(text));
      } else {
        // Falls through to the integer types, since kTypeNames maps no other type to a non-BLOB
        // field.
        record.SetInteger(field, value.get<std::int64_t>());
      }
    }
    // The hash is computed over the field bytes, so it is updated only after every field is set.
    record.UpdateRecordHash(structure_.Fields());
    ASSERT_TRUE(std::equal(bytes.begin(), bytes.end(), original.Bytes().begin()))
        << test::ToHex(bytes.data(), bytes.size()) << "\n"
        << test::ToHex(original.Bytes().data(), original.Bytes().size());
  }
}

// Each name selects the three files with that base name and also becomes the test-name suffix.
INSTANTIATE_TEST_SUITE_P(Tables, TableFixture, ::testing::Values("Address", "InsurancePlan", "Provider"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace kiln
