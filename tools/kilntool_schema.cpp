/*
 * Turns a parsed JSON schema into the engine's table properties, field definitions and index
 * descriptors, and turns type and compression values back into names for output. ParseSchema
 * checks the top-level keys and properties, then passes each field to ParseField, numbering them
 * 1, 2, ... in list order. It then passes each index to ParseIndex, which looks key field names up
 * among the fields already read, so fields must be parsed first. Every check calls Fail, which
 * throws a TToolError whose message starts with a location such as "field 3 (Price)" or "index 2",
 * so no half-built schema is returned. Texts pass through Ansi, which converts UTF-8 to
 * Windows-1252 and refuses any text that does not convert back unchanged.
 */
#include "kilntool_schema.h"

#include <algorithm>
#include <fstream>

#include "engine/blob/blob_file_header.h"
#include "engine/index/index_header.h"
#include "engine/table/field_text.h"
#include "engine/table/table_structure.h"
#include "platform/ansi_text.h"

namespace kilntool {
namespace {

using nlohmann::json;
using kiln::FieldType;
namespace subtype = kiln::field_subtype;

// Maps a schema type name to the engine type and subtype it selects; several names share one type
// and differ only in subtype, e.g. "memo" and "graphic" are both Blob.
struct TypeName {
  const char* name;
  FieldType type;
  std::uint8_t subtype;
};

// ParseField matches these names case-insensitively, and FieldTypeName returns the entry matching
// both type and subtype, so each type and subtype pair listed here reads back under the name it
// was written with.
constexpr TypeName kTypeNames[] = {
    {"string", FieldType::String, subtype::kNone},      {"fixedchar", FieldType::String, subtype::kFixedChar},
    {"widestring", FieldType::String, subtype::kWide},  {"guid", FieldType::String, subtype::kGuid},
    {"date", FieldType::Date, 0},                       {"time", FieldType::Time, 0},
    {"timestamp", FieldType::Timestamp, 0},             {"boolean", FieldType::Boolean, 0},
    {"smallint", FieldType::SmallInt, 0},               {"integer", FieldType::Integer, 0},
    {"autoinc", FieldType::Integer, subtype::kAutoInc}, {"word", FieldType::Word, 0},
    {"largeint", FieldType::LargeInt, 0},               {"float", FieldType::Float, 0},
    {"money", FieldType::Float, subtype::kMoney},       {"BCD", FieldType::BCD, 0},
    {"bytes", FieldType::Bytes, 0},                     {"varbytes", FieldType::VarBytes, 0},
    {"blob", FieldType::Blob, 0},                       {"memo", FieldType::Blob, subtype::kMemo},
    {"graphic", FieldType::Blob, subtype::kGraphic},
};

// Indexed by the index compression kind 0..3; CompressionOf reads these names and CompressionName
// writes them.
constexpr const char* kCompressionNames[] = {"none", "duplicate", "trailing", "full"};
// Upper bound for the "decimals" of a BCD field in ParseField.
constexpr long long kMaxBcdDecimals = 32;

// Every parse error goes through here, so each message starts with its location, e.g. field 2
// (Name): unknown type "text".
[[noreturn]] void Fail(const std::string& where, const std::string& what) { throw TToolError(where + ": " + what); }

// A UTF-8 text of the schema in Windows-1252; a text that does not convert unchanged
// is refused.
std::string Ansi(const json& value, const std::string& where) {
  // get_ref throws if the value is not a JSON string, so callers check is_string first.
  const std::string& text = value.get_ref<const std::string&>();
  std::string ansi = kiln::Utf8ToAnsi(text);
  // A character with no Windows-1252 counterpart comes back different after the round trip, so any
  // difference means the conversion lost something.
  if (kiln::AnsiToUtf8(ansi) != text) Fail(where, "\"" + text + "\" has characters outside Windows-1252");
  return ansi;
}

// A default, minimum or maximum given as text, number or boolean.
std::string ValueText(const json& value, const std::string& where) {
  if (value.is_string()) return Ansi(value, where);
  if (value.is_boolean()) return value.get<bool>() ? "TRUE" : "FALSE";
  if (value.is_number_integer()) return std::to_string(value.get<long long>());
  // Non-integer numbers keep their JSON spelling, e.g. 2.5 gives "2.5"; null, lists and objects
  // fall through to the failure.
  if (value.is_number()) return value.dump();
  Fail(where, "a value must be a text, a number or a boolean");
}

template <typename T>
T Number(const json& object, const char* key, T fallback, const std::string& where) {
  // An absent key gives the fallback, which is not range-checked.
  if (!object.contains(key)) return fallback;
  const json& value = object.at(key);
  if (!value.is_number_integer()) Fail(where, std::string("\"") + key + "\" must be a whole number");
  const long long n = value.get<long long>();
  // The range check against T's own limits keeps the cast from wrapping: for std::uint16_t, -1 or
  // 70000 is refused instead of becoming 65535 or 4464.
  if (n < static_cast<long long>(std::numeric_limits<T>::min()) ||
      n > static_cast<long long>(std::numeric_limits<T>::max()))
    Fail(where, std::string("\"") + key + "\" is out of range");
  return static_cast<T>(n);
}

bool Flag(const json& object, const char* key, const std::string& where) {
  // An absent key means false.
  if (!object.contains(key)) return false;
  if (!object.at(key).is_boolean()) Fail(where, std::string("\"") + key + "\" must be true or false");
  return object.at(key).get<bool>();
}

std::string Text(const json& object, const char* key, const std::string& where) {
  // An absent key gives an empty text, which callers read as unset: no case, no description, no
  // password. For a name it makes CheckName fail.
  if (!object.contains(key)) return {};
  if (!object.at(key).is_string()) Fail(where, std::string("\"") + key + "\" must be a text");
  return Ansi(object.at(key), where);
}

kiln::CharacterCase CaseOf(const std::string& text, const std::string& where) {
  // The empty text from an absent "case" key keeps input as entered; matching ignores case, so
  // "UPPER" also works.
  if (text.empty() || kiln::SameText(text, "asentered") || kiln::SameText(text, "as entered"))
    return kiln::CharacterCase::AsEntered;
  if (kiln::SameText(text, "upper")) return kiln::CharacterCase::Upper;
  if (kiln::SameText(text, "lower")) return kiln::CharacterCase::Lower;
  Fail(where, "\"case\" must be \"upper\", \"lower\" or \"as entered\"");
}

// Refuses keys the reader does not know: a misspelt key would otherwise be ignored.
void CheckKeys(const json& object, std::initializer_list<const char*> known, const std::string& where) {
  // Every key must be in `known`; e.g. a field with "requried" fails instead of silently losing
  // its required flag.
  for (const auto& item : object.items()) {
    const std::string& key = item.key();
    if (std::none_of(known.begin(), known.end(), [&](const char* name) { return key == name; }))
      Fail(where, "unknown key \"" + key + "\"");
  }
}

// The rules of table field and index names: 1..60 characters, the first a letter,
// "_" or a character 128..254.
void CheckName(const std::string& name, const std::string& where) {
  // Trim makes a name of only spaces count as empty; the length limit is then checked on the
  // untrimmed text.
  if (kiln::Trim(name).empty()) Fail(where, "a name is needed");
  if (name.size() > kiln::kMaxFieldNameLength) Fail(where, "the name is longer than 60 characters");
  // Only the first character is tested here.
  if (!kiln::TTableStructure::IsValidNameStart(name[0]))
    Fail(where, "the name must start with a letter, \"_\" or a character 128..254");
}

// A text the header keeps in `limit` characters.
void CheckLength(const std::string& text, std::size_t limit, const char* key, const std::string& where) {
  if (text.size() > limit)
    Fail(where, std::string("\"") + key + "\" is longer than " + std::to_string(limit) + " characters");
}

void CheckValueText(const kiln::TFieldDefinition& field, const std::string& text, const char* key,
                    const std::string& where) {
  // The text must fit what the header keeps. For a non-BLOB field, the engine must also accept it
  // as a value of the field's type; an empty text means no value and passes.
  CheckLength(text, kiln::kMaxFieldTextLength, key, where);
  if (!text.empty() && !field.IsBlob() && !kiln::IsValidFieldText(field, text))
    Fail(where, std::string("\"") + key + "\": " + kiln::AnsiToUtf8(kiln::InvalidFieldTextMessage(field, text)));
}

kiln::TFieldDefinition ParseField(const json& node, int number) {
  std::string where = "field " + std::to_string(number);
  if (!node.is_object()) Fail(where, "must be an object");
  kiln::TFieldDefinition field;
  field.number = number;
  // The name is read before the key check so that even an unknown-key message names the field.
  field.name = Text(node, "name", where);
  where += " (" + kiln::AnsiToUtf8(field.name) + ")";
  CheckKeys(node, {"name", "type", "size", "decimals", "required", "case", "default", "minimum", "maximum",
                   "description", "compression"},
            where);
  CheckName(field.name, where);
  // These are the hidden field names that FieldNumber resolves to reserved numbers, so a schema
  // field may not take them.
  if (kiln::SameText(field.name, "RecordID") || kiln::SameText(field.name, "RecordHash"))
    Fail(where, "the name is that of a hidden field");
  const std::string type = Text(node, "type", where);
  bool known = false;
  // There is no break: the names are distinct, so at most one entry matches.
  for (const TypeName& entry : kTypeNames) {
    if (kiln::SameText(type, entry.name)) {
      field.type = entry.type;
      field.subtype = entry.subtype;
      known = true;
    }
  }
  if (!known) Fail(where, "unknown type \"" + type + "\"");
  // A guid field defaults to 38, the length of the braced form of 32 hex digits and 4 dashes that
  // StoreText checks. Every other type defaults to 0, which stands only for types without a size.
  const long long size = Number<long long>(node, "size", field.IsGuid() ? 38 : 0, where);
  const long long max_size = field.IsWide() ? kiln::kMaxWideFieldSize : kiln::kMaxFieldSize;
  if (field.IsGuid() && size != 38) Fail(where, "\"size\" of a guid field is 38");
  // Sized types other than guid must state their size; a guid already defaults to the only size it
  // accepts.
  if (field.IsSized() && !node.contains("size") && !field.IsGuid()) Fail(where, "\"size\" is needed for this type");
  // Wide strings have their own upper bound, chosen into max_size above.
  if (field.IsSized() && (size < 1 || size > max_size))
    Fail(where, "\"size\" must lie in 1.." + std::to_string(max_size));
  // A size on an unsized type such as integer is refused, not ignored.
  if (!field.IsSized() && node.contains("size")) Fail(where, "\"size\" applies only to strings, bytes and varbytes");
  field.size = static_cast<std::uint16_t>(size);
  const long long decimals = Number<long long>(node, "decimals", 0, where);
  // Only BCD takes decimals; the range check below also refuses a negative count or one such as
  // 40.
  if (field.type != FieldType::BCD && node.contains("decimals")) Fail(where, "\"decimals\" applies only to BCD fields");
  if (decimals < 0 || decimals > kMaxBcdDecimals)
    Fail(where, "\"decimals\" must lie in 0.." + std::to_string(kMaxBcdDecimals));
  field.decimals = static_cast<std::uint8_t>(decimals);
  field.required = Flag(node, "required", where);
  field.character_case = CaseOf(Text(node, "case", where), where);
  field.description = Text(node, "description", where);
  CheckLength(field.description, kiln::kMaxFieldTextLength, "description", where);
  // A default, minimum or maximum may be JSON text, a number or a boolean; ValueText turns each
  // into the text the engine checks.
  if (node.contains("default")) field.default_value = ValueText(node.at("default"), where);
  if (node.contains("minimum")) field.minimum = ValueText(node.at("minimum"), where);
  if (node.contains("maximum")) field.maximum = ValueText(node.at("maximum"), where);
  // The physical size is set before the value checks, so they receive the completed definition.
  field.physical_size = kiln::PhysicalSizeOf(field.type, field.subtype, field.size);
  CheckValueText(field, field.default_value, "default", where);
  CheckValueText(field, field.minimum, "minimum", where);
  CheckValueText(field, field.maximum, "maximum", where);
  const long long compression = Number<long long>(node, "compression", 0, where);
  // BLOB compression is a level 0..9, unlike an index's four kinds read by CompressionOf.
  if (!field.IsBlob() && node.contains("compression")) Fail(where, "\"compression\" applies only to BLOB fields");
  if (compression < 0 || compression > 9) Fail(where, "\"compression\" must lie in 0..9");
  field.compression = static_cast<std::uint8_t>(compression);
  return field;
}

// An index compression is either its number 0..3 or its name in any case, so 3 and "FULL" both
// give 3; anything else, including 4 or a boolean, fails.
std::uint8_t CompressionOf(const json& node, const std::string& where) {
  if (!node.contains("compression")) return 0;
  const json& value = node.at("compression");
  if (value.is_number_integer()) {
    const long long n = value.get<long long>();
    if (n >= 0 && n <= 3) return static_cast<std::uint8_t>(n);
  } else if (value.is_string()) {
    for (std::uint8_t kind = 0; kind < 4; ++kind)
      if (kiln::SameText(value.get<std::string>(), kCompressionNames[kind])) return kind;
  }
  Fail(where, "\"compression\" must be \"none\", \"duplicate\", \"trailing\" or \"full\"");
}

// Resolves a key field name case-insensitively: the hidden RecordID and RecordHash names give
// their reserved numbers, and other names give the number ParseSchema assigned.
int FieldNumber(const std::vector<kiln::TFieldDefinition>& fields, const std::string& name, const std::string& where) {
  if (kiln::SameText(name, "RecordID")) return kiln::kRecordIdFieldNumber;
  if (kiln::SameText(name, "RecordHash")) return kiln::kRecordHashFieldNumber;
  for (const kiln::TFieldDefinition& field : fields)
    if (kiln::SameText(field.name, name)) return field.number;
  Fail(where, "no field named \"" + kiln::AnsiToUtf8(name) + "\"");
}

// "descending": true (every field), false, or a list of booleans or field names.
std::vector<bool> DescendingFlags(const json& node, const std::vector<std::string>& names, const std::string& where) {
  // By default every key field is ascending.
  std::vector<bool> flags(names.size(), false);
  if (!node.contains("descending")) return flags;
  const json& value = node.at("descending");
  // A single boolean applies to every key field.
  if (value.is_boolean()) return std::vector<bool>(names.size(), value.get<bool>());
  if (!value.is_array()) Fail(where, "\"descending\" must be true, false or a list");
  // Entries are positional booleans or names of key fields. With keys City and Name, both [false,
  // true] and ["Name"] make only Name descending. A boolean past the last key field falls through
  // to the text check and is refused.
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i].is_boolean() && i < flags.size()) {
      flags[i] = value[i].get<bool>();
      continue;
    }
    if (!value[i].is_string()) Fail(where, "\"descending\" lists booleans or key field names");
    bool found = false;
    for (std::size_t k = 0; k < names.size(); ++k)
      if (kiln::SameText(names[k], Ansi(value[i], where))) flags[k] = found = true;
    if (!found) Fail(where, "\"descending\" names a field that is not a key field");
  }
  return flags;
}

kiln::TIndexDescriptor ParseIndex(const json& node, const std::vector<kiln::TFieldDefinition>& fields,
                                  const std::string& where, bool primary) {
  if (!node.is_object()) Fail(where, "must be an object");
  // The primary index takes no name, unique or case_insensitive keys: it is always unique and
  // unnamed, and Flag reads false for its case_insensitive.
  if (primary)
    CheckKeys(node, {"fields", "descending", "compression"}, where);
  else
    CheckKeys(node, {"name", "fields", "descending", "case_insensitive", "unique", "compression"}, where);
  kiln::TIndexDescriptor index;
  if (!primary) {
    index.name = Text(node, "name", where);
    CheckName(index.name, where);
  }
  if (!node.contains("fields") || !node.at("fields").is_array() || node.at("fields").empty())
    Fail(where, "\"fields\" must list the key fields");
  std::vector<std::string> names;
  std::vector<int> numbers;
  for (const json& name : node.at("fields")) {
    if (!name.is_string()) Fail(where, "\"fields\" must list field names");
    names.push_back(Ansi(name, where));
    numbers.push_back(FieldNumber(fields, names.back(), where));
    // A positive number is a 1-based position in `fields`, as ParseSchema numbers them, so
    // subtracting 1 finds the definition.
    if (numbers.back() > 0 && fields[static_cast<std::size_t>(numbers.back() - 1)].IsBlob())
      Fail(where, "BLOB field \"" + name.get<std::string>() + "\" cannot be a key field");
  }
  // Names and numbers run in parallel, one pair per key field in listed order, and the descending
  // flags follow the same order.
  index.SetFields(numbers, DescendingFlags(node, names, where));
  index.case_insensitive = Flag(node, "case_insensitive", where);
  index.unique = primary || Flag(node, "unique", where);
  index.compression = CompressionOf(node, where);
  return index;
}

}  // namespace

TToolSchema ParseSchema(const json& schema) {
  if (!schema.is_object()) Fail("schema", "must be a JSON object");
  CheckKeys(schema, {"description", "password", "index_page_size", "blob_block_size", "user_major_version",
                     "user_minor_version", "fields", "primary_index", "indexes"},
            "schema");
  TToolSchema result;
  kiln::TTableProperties& properties = result.properties;
  // An absent page size takes the engine default, which then passes the same range check.
  properties.index_page_size = Number<std::int32_t>(schema, "index_page_size", kiln::kDefaultIndexPageSize, "schema");
  if (properties.index_page_size < kiln::kMinIndexPageSize || properties.index_page_size > kiln::kMaxIndexPageSize)
    Fail("schema", "\"index_page_size\" must lie in 1024..16384");
  properties.blob_block_size = Number<std::int32_t>(schema, "blob_block_size", kiln::kDefaultBlobBlockSize, "schema");
  if (!kiln::ValidBlobBlockSize(properties.blob_block_size))
    Fail("schema", "\"blob_block_size\" must lie in 64..65536");
  properties.description = Text(schema, "description", "schema");
  CheckLength(properties.description, kiln::kMaxTableDescription, "description", "schema");
  properties.user_major_version = Number<std::uint16_t>(schema, "user_major_version", 0, "schema");
  properties.user_minor_version = Number<std::uint16_t>(schema, "user_minor_version", 0, "schema");
  properties.password = Text(schema, "password", "schema");
  // A non-empty password is what marks the table as encrypted.
  properties.encrypted = !properties.password.empty();
  if (!schema.contains("fields") || !schema.at("fields").is_array()) Fail("schema", "\"fields\" must be a list");
  int number = 0;
  // Each new field is compared case-insensitively with all earlier ones, so the error names the
  // later duplicate together with the earlier field's number.
  for (const json& field : schema.at("fields")) {
    result.fields.push_back(ParseField(field, ++number));
    for (int other = 0; other + 1 < number; ++other) {
      if (kiln::SameText(result.fields[static_cast<std::size_t>(other)].name, result.fields.back().name))
        Fail("field " + std::to_string(number) + " (" + kiln::AnsiToUtf8(result.fields.back().name) + ")",
             "field " + std::to_string(other + 1) + " has the same name");
    }
  }
  // JSON null is treated like an absent key.
  if (schema.contains("primary_index") && !schema.at("primary_index").is_null())
    result.primary = ParseIndex(schema.at("primary_index"), result.fields, "primary index", true);
  if (schema.contains("indexes")) {
    if (!schema.at("indexes").is_array()) Fail("schema", "\"indexes\" must be a list");
    int position = 0;
    for (const json& index : schema.at("indexes")) {
      const std::string where = "index " + std::to_string(++position);
      result.indexes.push_back(ParseIndex(index, result.fields, where, false));
      for (std::size_t other = 0; other + 1 < result.indexes.size(); ++other) {
        // Index names are compared trimmed and case-insensitively, so "ByName" and " byname"
        // clash.
        if (kiln::SameText(kiln::Trim(result.indexes[other].name), kiln::Trim(result.indexes.back().name)))
          Fail(where, "index " + std::to_string(other + 1) + " has the same name");
      }
    }
  }
  return result;
}

TToolSchema ReadSchemaFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw TToolError("Cannot read the schema file " + path);
  // With exceptions turned off, bad JSON yields a discarded value, which becomes a TToolError
  // naming the file instead of a library exception.
  json schema = json::parse(in, nullptr, false);
  if (schema.is_discarded()) throw TToolError("The schema file " + path + " is not valid JSON");
  return ParseSchema(schema);
}

std::string FieldTypeName(const kiln::TFieldDefinition& field) {
  // An exact type and subtype match gives the schema name. A listed type with a subtype that has
  // no entry gives that type's first name plus the number, as "string/N". An unlisted type gives
  // "unknown(N)".
  for (const TypeName& entry : kTypeNames)
    if (entry.type == field.type && entry.subtype == field.subtype) return entry.name;
  for (const TypeName& entry : kTypeNames)
    if (entry.type == field.type) return std::string(entry.name) + "/" + std::to_string(field.subtype);
  return "unknown(" + std::to_string(static_cast<int>(field.type)) + ")";
}

std::string CompressionName(std::uint8_t compression) {
  // Kinds 0..3 have names; a larger value shows as its number, e.g. 7 gives "7".
  return compression < 4 ? kCompressionNames[compression] : std::to_string(compression);
}

}  // namespace kilntool
