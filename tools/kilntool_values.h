// Field values of a record as kilntool shows and reads them.
//
// Text forms (UTF-8): strings as stored; integers in decimal; floats with "." and up
// to 17 significant digits; BCD as decimal text; booleans "TRUE"/"FALSE" (JSON:
// true/false); dates "YYYY-MM-DD"; times "HH:MM:SS.ZZZ"; timestamps
// "YYYY-MM-DDTHH:MM:SS.ZZZ"; bytes and varbytes as hexadecimal; BLOB fields as the
// text a TBlobText gives (null when the record holds no value). RecordID and
// RecordHash (hex) are the hidden fields.
//
// Thread-safety: pure functions.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/table/field_definition.h"
#include "engine/table/record_view.h"
#include "platform/csv_text.h"

namespace kilntool {

// The text of a BLOB field's value in a record (called only for non-null values).
using TBlobText = std::function<std::string(const kiln::TConstRecordView& record, const kiln::TFieldDefinition& field)>;

// nullopt for null.
std::optional<std::string> FieldText(const kiln::TConstRecordView& record, const kiln::TFieldDefinition& field,
                                     const TBlobText& blob_text);
nlohmann::ordered_json FieldJson(const kiln::TConstRecordView& record, const kiln::TFieldDefinition& field,
                         const TBlobText& blob_text);

// The hidden fields: RecordID as a number, RecordHash as 32 hex digits.
std::string RecordHashText(const kiln::TConstRecordView& record);

// Stores `text` (UTF-8, a form above) in the record's field; an empty text stores
// null. Raises EConvertError or TToolError for a text that is not a value of the
// field's type, and TToolError for one the field would keep only cut or changed: longer than the
// field, with a NUL or characters outside Windows-1252, more decimal places than a
// BCD field keeps; a GUID field takes only the braced GUID form. With `lenient` the
// engine's rules cut and replace instead (GUIDs are still checked). BLOB values live
// outside the record: for a BLOB field only the empty text (null) is accepted here;
// BlobBytes gives the bytes to write through a cursor.
void StoreText(kiln::TRecordView& record, const kiln::TFieldDefinition& field, const std::string& text,
               bool lenient = false);

// The bytes of a BLOB value from its text form: a memo's text (UTF-8, stored as
// Windows-1252, checked as StoreText checks strings), any other BLOB's hexadecimal
// (TToolError when it is not).
std::vector<std::uint8_t> BlobBytes(const kiln::TFieldDefinition& field, const std::string& text,
                                    bool lenient = false);

using kiln::CsvLine;
using kiln::ParseCsv;

}  // namespace kilntool
