// The texts of a field definition (default, minimum, maximum) read as values of the
// field's type.
//
// Forms: strings the text itself ("CURRENT_GUID" a new GUID); integers decimal text
// in the type's range; floats a number with "." as separator; BCD a number, taken as
// a currency amount (4 decimal places); booleans "TRUE" / "FALSE"; dates "Y-M-D" or
// "CURRENT_DATE"; times "H:M[:S[.Z]] [AM|PM]" or "CURRENT_TIME"; timestamps a date,
// a time, both, "CURRENT_TIMESTAMP", "CURRENT_DATE" (midnight) or "CURRENT_TIME" (on
// day 0). Keywords ignore letter case. Bytes and varbytes take the text's bytes;
// BLOB fields have no text form and accept any text (it is never used).
//
// Thread-safety: pure functions; TValueSources' functions must be callable from the
// calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/table/field_definition.h"
#include "engine/table/record_view.h"
#include "platform/date_time.h"

namespace kiln {

// Where "CURRENT_..." texts take their values.
struct TValueSources {
  std::function<TDateTime()> now;
  std::function<std::string()> new_guid;

  // The local clock and random GUIDs.
  static TValueSources System();
};

// A new random (version 4) GUID in braced upper-case text form, 38 characters.
std::string NewGuidText();

// A text read for a field, in the field's stored units.
struct TFieldTextValue {
  std::string text;          // String, Bytes, VarBytes
  std::int64_t integer = 0;  // integers, Boolean (0/1), Date (day number), Time (ms), BCD (currency)
  double number = 0;         // Float, Timestamp (ms)
};

// nullopt when the text is not a value of the field's type.
std::optional<TFieldTextValue> ParseFieldText(const TFieldDefinition& field, std::string_view text,
                                              const TValueSources& sources);
// Validation of stored texts: the same parsing, without consulting clock or GUIDs.
bool IsValidFieldText(const TFieldDefinition& field, std::string_view text);
// The conversion failure message for a text of the field's type, e.g.
// "'x' is not a valid boolean".
std::string InvalidFieldTextMessage(const TFieldDefinition& field, std::string_view text);
// ParseFieldText, raising EConvertError with InvalidFieldTextMessage on failure.
TFieldTextValue ConvertFieldText(const TFieldDefinition& field, std::string_view text, const TValueSources& sources);

// Stores the value of `text` in the record's field by the type's storage rules
// (BLOB fields are left alone). Raises EConvertError for an invalid text.
void StoreFieldText(TRecordView& record, const TFieldDefinition& field, std::string_view text,
                    const TValueSources& sources);

}  // namespace kiln
