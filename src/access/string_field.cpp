/*
 * Converts a string field's stored text to and from other types. Text is cut to the field's size
 * on the way in, and integer, float and boolean reads parse the text, raising an error that names
 * the field when parsing fails.
 */
#include "access/string_field.h"

#include "platform/ansi_text.h"

namespace kiln {

void TStringField::SetAsString(const std::string& text) { SetAsVariant(TVariant(text)); }

TVariant TStringField::ToNative(const TVariant& value) const {
  std::string text = value.AsString();
  // A size of 0 or less means no limit. With Size 5, "Address" is stored as "Addre".
  if (Size() > 0 && text.size() > static_cast<std::size_t>(Size())) text.resize(Size());
  return TVariant(std::move(text));
}

std::int64_t TStringField::IntegerOf(const TVariant& native) const {
  std::int64_t number = 0;
  if (!TextToInt64(native.AsString(), number)) {
    RaiseError("'" + native.AsString() + "' is not a valid integer value for field '" + DisplayName() + "'");
  }
  return number;
}

double TStringField::FloatOf(const TVariant& native) const {
  double number = 0;
  if (!TextToDouble(native.AsString(), number)) {
    RaiseError("'" + native.AsString() + "' is not a valid floating point value for field '" +
               DisplayName() + "'");
  }
  return number;
}

bool TStringField::BooleanOf(const TVariant& native) const {
  std::string text = Trim(native.AsString());
  // Only the first non-blank character counts, in either case: "yes" gives true and "No" gives
  // false. Empty text becomes ' ', which matches neither and raises.
  char first = text.empty() ? ' ' : AnsiUpper(text[0]);
  if (first == 'T' || first == 'Y') return true;
  if (first == 'F' || first == 'N') return false;
  RaiseError("'" + native.AsString() + "' is not a valid boolean value for field '" + DisplayName() + "'");
}

}  // namespace kiln
