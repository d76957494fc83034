/*
 * Reads and writes typed field values inside a raw record image held as a byte span. Each field
 * has a null-flag byte at its offset and a value area located by ValueAt, which the field
 * accessors call before touching bytes, so an area overlapping the header or running past the
 * image throws. Getters return nullopt for a null field. Setters go through Present, which sets
 * the flag and zeroes the whole area before writing, while SetNull clears both flag and area. The
 * record hash is MD5 over everything after the header, with BLOB references blanked.
 */
#include "engine/table/record_view.h"

#include <nettle/md5.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "engine/base/image_bytes.h"
#include "platform/ansi_text.h"

namespace kiln {
namespace {

// Status is byte 0 of the header, and the link occupies bytes 1..4.
constexpr std::size_t kStatusOffset = 0;
constexpr std::size_t kLinkOffset = 1;
// A BLOB reference is two int32 values: the first block, then the stamp.
constexpr std::size_t kBlobReferenceSize = 8;
constexpr std::size_t kBcdSize = sizeof(TBcd);

// A type mismatch throws invalid_argument naming the field, for example "field 'X' is not a
// string".
void Require(bool ok, const TFieldDefinition& field, const char* expected) {
  if (!ok) throw std::invalid_argument("field '" + field.name + "' is not " + expected);
}

bool IsIntegerType(FieldType type) {
  return type == FieldType::SmallInt || type == FieldType::Integer || type == FieldType::Word ||
         type == FieldType::LargeInt;
}

// The byte width of each integer type's value; Integer, and any other type, gets 4.
std::size_t IntegerWidth(FieldType type) {
  switch (type) {
    case FieldType::SmallInt:
    case FieldType::Word:
      return 2;
    case FieldType::LargeInt:
      return 8;
    default:
      return 4;
  }
}

// Control characters and space count as trailing blanks. NUL is excluded because texts are already
// cut at the first NUL.
bool IsBlank(char16_t c) { return c >= 1 && c <= 32; }

char16_t ConvertCase(char16_t unit, CharacterCase character_case) {
  // Surrogate halves have no single-character ANSI form, so they are kept as entered.
  if (character_case == CharacterCase::AsEntered || (unit >= 0xD800 && unit <= 0xDFFF)) return unit;
  std::string ansi = Utf16ToAnsi(std::u16string_view(&unit, 1));
  // If a character other than '?' converts to "?", it has no ANSI form and the unit is kept
  // unchanged.
  if (ansi == "?" && unit != u'?') return unit;
  char converted = character_case == CharacterCase::Upper ? AnsiUpper(ansi[0]) : AnsiLower(ansi[0]);
  return AnsiToUtf16(std::string_view(&converted, 1))[0];
}

// Characters kept of a string field: at most the field size and what the physical
// area holds besides its terminator.
std::size_t StringCapacity(const TFieldDefinition& field) {
  // One byte of the physical area is kept back for the terminator, and a zero physical size leaves
  // no room. For example, size 20 with physical size 11 keeps 10 narrow characters or 5 wide ones.
  std::size_t area = field.physical_size > 0 ? field.physical_size - 1u : 0u;
  return field.IsWide() ? std::min<std::size_t>(field.size, area / 2) : std::min<std::size_t>(field.size, area);
}

}  // namespace

// ---- reading ----

std::uint8_t TConstRecordView::Status() const {
  // This is the header size check; the other header accessors call Status first to get it.
  if (bytes_.size() < kRecordHeaderSize) throw std::out_of_range("record image shorter than its header");
  return bytes_[kStatusOffset];
}

std::int32_t TConstRecordView::Link() const {
  Status();
  return image::Load<std::int32_t>(bytes_.data() + kLinkOffset);
}

std::int32_t TConstRecordView::RecordID() const {
  Status();
  return image::Load<std::int32_t>(bytes_.data() + kRecordIdOffset);
}

TRecordHash TConstRecordView::RecordHash() const {
  Status();
  TRecordHash hash;
  std::memcpy(hash.data(), bytes_.data() + kRecordHashOffset, hash.size());
  return hash;
}

std::size_t TConstRecordView::ValueAt(const TFieldDefinition& field, std::size_t width) const {
  std::size_t at = field.ValueOffset();
  // Pseudo fields are exempt from the header-overlap test.
  if (!field.IsPseudo() && field.offset < kRecordHeaderSize)
    throw std::out_of_range("field '" + field.name + "' overlaps the record header");
  // Testing at first keeps size - at from wrapping, so even a huge width cannot pass.
  if (at > bytes_.size() || width > bytes_.size() - at)
    throw std::out_of_range("field '" + field.name + "' lies outside the record image");
  return at;
}

bool TConstRecordView::IsNull(const TFieldDefinition& field) const {
  if (field.IsPseudo()) return false;
  // Width 0 checks only the offset, before the flag byte is read.
  ValueAt(field, 0);
  return bytes_[field.offset] == 0;
}

std::optional<std::string> TConstRecordView::GetString(const TFieldDefinition& field) const {
  Require(field.IsString(), field, "a string");
  if (field.IsWide()) {
    auto wide = GetWideString(field);
    if (!wide) return std::nullopt;
    return Utf16ToAnsi(*wide);
  }
  std::size_t at = ValueAt(field, field.physical_size);
  // Bounds are checked before the null flag, so a misplaced field throws even when it is null.
  if (IsNull(field)) return std::nullopt;
  const char* p = reinterpret_cast<const char*>(bytes_.data() + at);
  std::size_t limit = StringCapacity(field);
  // Reading stops at the first NUL or at the capacity, whichever comes first.
  return std::string(p, std::find(p, p + limit, '\0'));
}

std::optional<std::u16string> TConstRecordView::GetWideString(const TFieldDefinition& field) const {
  Require(field.IsWide(), field, "a wide string");
  std::size_t at = ValueAt(field, field.physical_size);
  if (IsNull(field)) return std::nullopt;
  std::u16string text;
  std::size_t limit = StringCapacity(field);
  for (std::size_t i = 0; i < limit; ++i) {
    auto unit = image::Load<char16_t>(bytes_.data() + at + 2 * i);
    // A zero unit ends the text; Present zero-fills the area past the last character written.
    if (unit == 0) break;
    text += unit;
  }
  return text;
}

std::optional<std::int64_t> TConstRecordView::GetInteger(const TFieldDefinition& field) const {
  Require(IsIntegerType(field.type), field, "an integer");
  std::size_t at = ValueAt(field, IntegerWidth(field.type));
  if (IsNull(field)) return std::nullopt;
  const std::uint8_t* p = bytes_.data() + at;
  switch (field.type) {
    case FieldType::SmallInt:
      return image::Load<std::int16_t>(p);
    case FieldType::Word:
      // Word is read unsigned, so values up to 65535 come back positive.
      return image::Load<std::uint16_t>(p);
    case FieldType::LargeInt:
      return image::Load<std::int64_t>(p);
    default:
      return image::Load<std::int32_t>(p);
  }
}

std::optional<double> TConstRecordView::GetFloat(const TFieldDefinition& field) const {
  Require(field.type == FieldType::Float, field, "a float");
  std::size_t at = ValueAt(field, 8);
  if (IsNull(field)) return std::nullopt;
  return image::Load<double>(bytes_.data() + at);
}

std::optional<bool> TConstRecordView::GetBoolean(const TFieldDefinition& field) const {
  Require(field.type == FieldType::Boolean, field, "a boolean");
  std::size_t at = ValueAt(field, 2);
  if (IsNull(field)) return std::nullopt;
  // Any nonzero 16-bit value reads as true.
  return image::Load<std::uint16_t>(bytes_.data() + at) != 0;
}

std::optional<std::int32_t> TConstRecordView::GetDate(const TFieldDefinition& field) const {
  Require(field.type == FieldType::Date, field, "a date");
  std::size_t at = ValueAt(field, 4);
  if (IsNull(field)) return std::nullopt;
  return image::Load<std::int32_t>(bytes_.data() + at);
}

std::optional<std::int32_t> TConstRecordView::GetTime(const TFieldDefinition& field) const {
  Require(field.type == FieldType::Time, field, "a time");
  std::size_t at = ValueAt(field, 4);
  if (IsNull(field)) return std::nullopt;
  return image::Load<std::int32_t>(bytes_.data() + at);
}

std::optional<double> TConstRecordView::GetTimestamp(const TFieldDefinition& field) const {
  Require(field.type == FieldType::Timestamp, field, "a timestamp");
  std::size_t at = ValueAt(field, 8);
  if (IsNull(field)) return std::nullopt;
  return image::Load<double>(bytes_.data() + at);
}

std::optional<TDateTime> TConstRecordView::GetDateTime(const TFieldDefinition& field) const {
  switch (field.type) {
    case FieldType::Date:
      if (auto day = GetDate(field)) return DayNumberToDateTime(*day);
      return std::nullopt;
    case FieldType::Time:
      if (auto ms = GetTime(field)) return TimeMSecsToDateTime(*ms);
      return std::nullopt;
    case FieldType::Timestamp:
      if (auto ms = GetTimestamp(field)) return TimestampMSecsToDateTime(*ms);
      return std::nullopt;
    default:
      // Require(false) always throws, so the return after it never runs.
      Require(false, field, "a date, time or timestamp");
      return std::nullopt;
  }
}

std::optional<TBcd> TConstRecordView::GetBcd(const TFieldDefinition& field) const {
  Require(field.type == FieldType::BCD, field, "a BCD");
  std::size_t at = ValueAt(field, kBcdSize);
  if (IsNull(field)) return std::nullopt;
  TBcd value;
  std::memcpy(&value, bytes_.data() + at, kBcdSize);
  // A precision beyond the 32 digits the value area holds cannot be stored; read
  // what is there.
  if (value.precision > kBcdStoredPrecision * 2) value.precision = kBcdStoredPrecision * 2;
  return value;
}

std::optional<std::int64_t> TConstRecordView::GetCurrency(const TFieldDefinition& field) const {
  auto value = GetBcd(field);
  if (!value) return std::nullopt;
  return BcdToCurrency(*value);
}

std::optional<std::vector<std::uint8_t>> TConstRecordView::GetBytes(const TFieldDefinition& field) const {
  Require(field.type == FieldType::Bytes || field.type == FieldType::VarBytes, field, "a bytes field");
  std::size_t at = ValueAt(field, field.physical_size);
  if (IsNull(field)) return std::nullopt;
  // The whole physical area is copied, including the zeros left after a shorter value written by
  // SetBytes.
  return std::vector<std::uint8_t>(bytes_.begin() + static_cast<std::ptrdiff_t>(at),
                                   bytes_.begin() + static_cast<std::ptrdiff_t>(at + field.physical_size));
}

TBlobReference TConstRecordView::GetBlobReference(const TFieldDefinition& field) const {
  Require(field.IsBlob(), field, "a BLOB");
  std::size_t at = ValueAt(field, kBlobReferenceSize);
  // There is no null test: a BLOB whose area was cleared by SetNull or by a zero-filled record
  // reads as first block 0.
  return {image::Load<std::int32_t>(bytes_.data() + at), image::Load<std::int32_t>(bytes_.data() + at + 4)};
}

// ---- writing ----

void TRecordView::SetStatus(std::uint8_t status) {
  // Status() is called only for its header size check before the write.
  Status();
  data_[kStatusOffset] = status;
}

void TRecordView::SetLink(std::int32_t link) {
  Status();
  image::Store<std::int32_t>(data_.data() + kLinkOffset, link);
}

void TRecordView::SetRecordID(std::int32_t id) {
  Status();
  image::Store<std::int32_t>(data_.data() + kRecordIdOffset, id);
}

void TRecordView::SetRecordHash(const TRecordHash& hash) {
  Status();
  std::memcpy(data_.data() + kRecordHashOffset, hash.data(), hash.size());
}

void TRecordView::AfterLoad(std::int32_t record_number) {
  // In memory an active record holds its own number in the link; a deleted record keeps whatever
  // is stored there.
  if (!IsDeleted()) SetLink(record_number);
}

void TRecordView::BeforeSave() {
  // Active records go to disk with link 0, and deleted ones keep their link.
  if (!IsDeleted()) SetLink(0);
}

void TRecordView::SetNull(const TFieldDefinition& field) {
  if (field.IsPseudo()) throw std::invalid_argument("field '" + field.name + "' cannot be null");
  // Both the flag and the value area are cleared, so the raw bytes of a null field are all zero.
  std::size_t at = ValueAt(field, field.physical_size);
  data_[field.offset] = 0;
  std::memset(data_.data() + at, 0, field.physical_size);
}

std::uint8_t* TRecordView::Present(const TFieldDefinition& field, std::size_t width) {
  // The area is zeroed to at least the physical size, so no tail of an earlier, longer value
  // survives beside the new one.
  std::size_t at = ValueAt(field, std::max<std::size_t>(width, field.physical_size));
  // Pseudo fields have no flag byte to set.
  if (!field.IsPseudo()) data_[field.offset] = 1;
  std::memset(data_.data() + at, 0, std::max<std::size_t>(width, field.physical_size));
  return data_.data() + at;
}

void TRecordView::SetString(const TFieldDefinition& field, std::string_view text) {
  Require(field.IsString(), field, "a string");
  if (field.IsWide()) {
    // The text is cut at the first NUL before conversion. SetWideString then applies capacity,
    // trimming and case to the UTF-16 text.
    text = text.substr(0, std::min(text.size(), text.find('\0')));
    SetWideString(field, AnsiToUtf16(text));
    return;
  }
  ValueAt(field, field.physical_size);
  // For example, with capacity 10 the text "Hello world" keeps "Hello worl".
  std::string value(text.substr(0, std::min(text.find('\0'), StringCapacity(field))));
  if (!field.IsFixedChar())
    while (!value.empty() && IsBlank(static_cast<unsigned char>(value.back()))) value.pop_back();
  if (field.character_case == CharacterCase::Upper) value = AnsiUpperCase(value);
  if (field.character_case == CharacterCase::Lower) value = AnsiLowerCase(value);
  // An empty result is stored as null, not as a present empty string.
  if (value.empty()) {
    SetNull(field);
    return;
  }
  // The capacity always leaves at least one zeroed byte after the text, and that byte serves as
  // the terminator.
  std::memcpy(Present(field, field.physical_size), value.data(), value.size());
}

void TRecordView::SetWideString(const TFieldDefinition& field, std::u16string_view text) {
  Require(field.IsWide(), field, "a wide string");
  ValueAt(field, field.physical_size);
  std::u16string value(text.substr(0, std::min(text.find(u'\0'), StringCapacity(field))));
  if (!field.IsFixedChar())
    while (!value.empty() && IsBlank(value.back())) value.pop_back();
  // Case is converted after trimming, one unit at a time, through the ANSI code page.
  for (char16_t& unit : value) unit = ConvertCase(unit, field.character_case);
  if (value.empty()) {
    SetNull(field);
    return;
  }
  std::uint8_t* p = Present(field, field.physical_size);
  for (std::size_t i = 0; i < value.size(); ++i) image::Store<char16_t>(p + 2 * i, value[i]);
}

void TRecordView::SetInteger(const TFieldDefinition& field, std::int64_t value) {
  Require(IsIntegerType(field.type), field, "an integer");
  // True when value lies in T's range, where T is deduced from the type of the sample.
  auto fits = [&](auto sample) {
    using T = decltype(sample);
    return value >= std::numeric_limits<T>::min() && value <= std::numeric_limits<T>::max();
  };
  switch (field.type) {
    case FieldType::SmallInt:
      if (!fits(std::int16_t{})) break;
      image::Store<std::int16_t>(Present(field, 2), static_cast<std::int16_t>(value));
      return;
    case FieldType::Word:
      if (!fits(std::uint16_t{})) break;
      image::Store<std::uint16_t>(Present(field, 2), static_cast<std::uint16_t>(value));
      return;
    // LargeInt accepts any int64, so it needs no range test.
    case FieldType::LargeInt:
      image::Store<std::int64_t>(Present(field, 8), value);
      return;
    default:
      if (!fits(std::int32_t{})) break;
      image::Store<std::int32_t>(Present(field, 4), static_cast<std::int32_t>(value));
      return;
  }
  // Reached only after a failed range test, for example 70000 for a SmallInt.
  throw std::out_of_range("value " + std::to_string(value) + " does not fit field '" + field.name + "'");
}

void TRecordView::SetFloat(const TFieldDefinition& field, double value) {
  Require(field.type == FieldType::Float, field, "a float");
  image::Store<double>(Present(field, 8), value);
}

void TRecordView::SetBoolean(const TFieldDefinition& field, bool value) {
  Require(field.type == FieldType::Boolean, field, "a boolean");
  image::Store<std::uint16_t>(Present(field, 2), value ? 1 : 0);
}

void TRecordView::SetDate(const TFieldDefinition& field, std::int32_t day_number) {
  Require(field.type == FieldType::Date, field, "a date");
  image::Store<std::int32_t>(Present(field, 4), day_number);
}

void TRecordView::SetTime(const TFieldDefinition& field, std::int32_t msecs) {
  Require(field.type == FieldType::Time, field, "a time");
  image::Store<std::int32_t>(Present(field, 4), msecs);
}

void TRecordView::SetTimestamp(const TFieldDefinition& field, double msecs) {
  Require(field.type == FieldType::Timestamp, field, "a timestamp");
  image::Store<double>(Present(field, 8), msecs);
}

void TRecordView::SetDateTime(const TFieldDefinition& field, TDateTime value) {
  switch (field.type) {
    case FieldType::Date:
      SetDate(field, DateTimeToDayNumber(value));
      return;
    case FieldType::Time:
      SetTime(field, DateTimeToTimeMSecs(value));
      return;
    case FieldType::Timestamp:
      SetTimestamp(field, DateTimeToTimestampMSecs(value));
      return;
    default:
      Require(false, field, "a date, time or timestamp");
  }
}

void TRecordView::SetBcd(const TFieldDefinition& field, const TBcd& value) {
  Require(field.type == FieldType::BCD, field, "a BCD");
  // Bounds are checked first. The value then goes through text to fit the stored precision and the
  // field's decimals, and a value StrToBcd cannot fit raises out_of_range.
  ValueAt(field, kBcdSize);
  auto stored = StrToBcd(BcdToStr(value), kBcdStoredPrecision, field.decimals);
  if (!stored) throw std::out_of_range("value " + BcdToStr(value) + " does not fit field '" + field.name + "'");
  std::memcpy(Present(field, kBcdSize), &*stored, kBcdSize);
}

void TRecordView::SetCurrency(const TFieldDefinition& field, std::int64_t currency) {
  Require(field.type == FieldType::BCD, field, "a BCD");
  // Decimal places beyond the stored digits cannot be represented, so such a field is refused
  // before conversion.
  if (field.decimals > kBcdStoredPrecision)
    throw std::out_of_range("field '" + field.name + "' has more decimal places than digits");
  TBcd stored = CurrencyToBcd(currency, kBcdStoredPrecision, field.decimals);
  std::memcpy(Present(field, kBcdSize), &stored, kBcdSize);
}

void TRecordView::SetBytes(const TFieldDefinition& field, std::span<const std::uint8_t> value) {
  Require(field.type == FieldType::Bytes || field.type == FieldType::VarBytes, field, "a bytes field");
  std::uint8_t* p = Present(field, field.physical_size);
  // Longer input is cut to the physical size; shorter input leaves zeros after it.
  std::size_t n = std::min<std::size_t>(value.size(), field.physical_size);
  if (n > 0) std::memcpy(p, value.data(), n);
}

void TRecordView::SetBlobReference(const TFieldDefinition& field, const TBlobReference& reference) {
  Require(field.IsBlob(), field, "a BLOB");
  // A first block of 0 marks an absent BLOB, which is stored as null.
  if (reference.first_block == 0) {
    SetNull(field);
    return;
  }
  std::uint8_t* p = Present(field, kBlobReferenceSize);
  image::Store<std::int32_t>(p, reference.first_block);
  image::Store<std::int32_t>(p + 4, reference.stamp);
}

// Call this once the field values are final, because the hash covers them.
void TRecordView::UpdateRecordHash(const std::vector<TFieldDefinition>& fields) {
  SetRecordHash(ComputeRecordHash(Bytes(), fields));
}

TRecordHash ComputeRecordHash(std::span<const std::uint8_t> record, const std::vector<TFieldDefinition>& fields) {
  if (record.size() < kRecordHeaderSize) throw std::out_of_range("record image shorter than its header");
  // The header, including the stored hash, is left out, so the hash never covers itself.
  std::span<const std::uint8_t> data = record.subspan(kRecordHeaderSize);
  std::vector<std::uint8_t> copy;
  for (const TFieldDefinition& field : fields) {
    // For each BLOB field inside the data area, the flag byte and the 8 reference bytes are
    // zeroed, so the hash does not depend on BLOB references. Fields starting inside the header
    // are skipped.
    if (!field.IsBlob() || field.offset < kRecordHeaderSize) continue;
    // The copy is made only once, at the first BLOB field; records without BLOBs are hashed in
    // place.
    if (copy.empty()) copy.assign(data.begin(), data.end());
    std::size_t from = field.offset - kRecordHeaderSize;
    // The range is clamped to the data size, so a field near the end zeroes only the bytes that
    // lie inside it.
    std::size_t to = std::min(copy.size(), from + 1 + kBlobReferenceSize);
    if (from < to) std::memset(copy.data() + from, 0, to - from);
  }
  if (!copy.empty()) data = copy;
  md5_ctx context;
  md5_init(&context);
  md5_update(&context, data.size(), data.data());
  TRecordHash hash;
  md5_digest(&context, hash.size(), hash.data());
  return hash;
}

}  // namespace kiln
