// Record images of a table and the storage encoding of every field type.
//
// Layout of a record (record size bytes): status @0 (1 = deleted, on the free
// chain), free-chain link @1 (int32; in memory, an active record carries its own
// physical record number there instead), RecordID @5 (int32), RecordHash @9 (16
// bytes, MD5), then per field a null-flag byte (1 value, 0 null with zero value
// bytes) followed by the value's physical size, zero padding to the record size.
//
// Value encodings after the flag:
//   string     characters, zero-terminated, zero-filled; at most size characters
//   wide       UTF-16LE units, a zero unit ends them; at most size units
//   date       int32 day number (0001-01-01 is 1); time int32 ms since midnight
//   timestamp  double, day number x 86,400,000 + ms
//   boolean    uint16 0/1 (any non-zero reads as true)
//   integers   two's complement / unsigned of the type's width; float double
//   BCD        34 bytes at precision 32 and the field's decimal places
//   bytes      as given, zero-filled; BLOB first block + change stamp (int32 each)
//
// TConstRecordView reads an image it does not own; TRecordView also writes it. Every
// access is bounds-checked against the image (std::out_of_range), and the typed
// accessors check the field's type (std::invalid_argument): both mean a caller
// error, since the structure checks of opening make stored definitions fit.
// Character case conversion is that of the built-in locale, the only one tables may
// use.
//
// Thread-safety: views are plain values; concurrent access to one image needs
// external synchronisation.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/table/field_definition.h"
#include "platform/bcd.h"
#include "platform/date_time.h"

namespace kiln {

using TRecordHash = std::array<std::uint8_t, 16>;

inline constexpr std::uint8_t kRecordDeleted = 1;
inline constexpr int kBcdStoredPrecision = 32;

// The 8 bytes of a BLOB field: first block of the value (0 = none) and the change
// stamp of its last write.
struct TBlobReference {
  std::int32_t first_block = 0;
  std::int32_t stamp = 0;
  bool operator==(const TBlobReference&) const = default;
};

class TConstRecordView {
 public:
  explicit TConstRecordView(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::span<const std::uint8_t> Bytes() const { return bytes_; }

  std::uint8_t Status() const;
  bool IsDeleted() const { return Status() == kRecordDeleted; }
  std::int32_t Link() const;
  std::int32_t RecordID() const;
  TRecordHash RecordHash() const;

  // Pseudo-fields (RecordID, RecordHash) are never null.
  bool IsNull(const TFieldDefinition& field) const;

  // Typed reads; nullopt for a null field.
  // String fields of every subtype; wide text comes back as Windows-1252 ('?' for
  // characters it lacks).
  std::optional<std::string> GetString(const TFieldDefinition& field) const;
  std::optional<std::u16string> GetWideString(const TFieldDefinition& field) const;
  // SmallInt, Integer (AutoInc and RecordID included), Word, LargeInt.
  std::optional<std::int64_t> GetInteger(const TFieldDefinition& field) const;
  std::optional<double> GetFloat(const TFieldDefinition& field) const;
  std::optional<bool> GetBoolean(const TFieldDefinition& field) const;
  std::optional<std::int32_t> GetDate(const TFieldDefinition& field) const;       // day number
  std::optional<std::int32_t> GetTime(const TFieldDefinition& field) const;       // ms since midnight
  std::optional<double> GetTimestamp(const TFieldDefinition& field) const;        // ms since 0001-01-01
  // Date, Time and Timestamp fields as a date-time.
  std::optional<TDateTime> GetDateTime(const TFieldDefinition& field) const;
  std::optional<TBcd> GetBcd(const TFieldDefinition& field) const;
  std::optional<std::int64_t> GetCurrency(const TFieldDefinition& field) const;   // BCD value x 10,000
  // Bytes and VarBytes (RecordHash included): all physical-size bytes.
  std::optional<std::vector<std::uint8_t>> GetBytes(const TFieldDefinition& field) const;
  // The stored reference whether or not the field is null.
  TBlobReference GetBlobReference(const TFieldDefinition& field) const;

 protected:
  // The value bytes of `field` after checking that `width` of them lie in the image.
  std::size_t ValueAt(const TFieldDefinition& field, std::size_t width) const;

 private:
  std::span<const std::uint8_t> bytes_;
};

class TRecordView : public TConstRecordView {
 public:
  explicit TRecordView(std::span<std::uint8_t> bytes) : TConstRecordView(bytes), data_(bytes) {}

  std::span<std::uint8_t> MutableBytes() const { return data_; }

  void SetStatus(std::uint8_t status);
  void SetLink(std::int32_t link);
  void SetRecordID(std::int32_t id);
  void SetRecordHash(const TRecordHash& hash);

  // Disk and memory forms of bytes 1..4: an active record read from slot n carries n
  // there in memory; an active record is written with 0. Deleted records keep their
  // link both ways.
  void AfterLoad(std::int32_t record_number);
  void BeforeSave();

  // Null flag 0 and the value bytes zeroed.
  void SetNull(const TFieldDefinition& field);

  // Stores text by the string rules: the text ends at its first zero character, is
  // cut to the field size, loses its trailing blanks (characters 1..32) unless the
  // field is fixed-length, is converted to the field's character case, and is
  // stored as null when nothing is left. Wide fields take the text as Windows-1252.
  void SetString(const TFieldDefinition& field, std::string_view text);
  void SetWideString(const TFieldDefinition& field, std::u16string_view text);
  // Throws std::out_of_range when the value does not fit the field's width.
  void SetInteger(const TFieldDefinition& field, std::int64_t value);
  void SetFloat(const TFieldDefinition& field, double value);
  void SetBoolean(const TFieldDefinition& field, bool value);
  void SetDate(const TFieldDefinition& field, std::int32_t day_number);
  void SetTime(const TFieldDefinition& field, std::int32_t msecs);
  void SetTimestamp(const TFieldDefinition& field, double msecs);
  // Date, Time or Timestamp from a date-time (a Time field takes the time of day).
  void SetDateTime(const TFieldDefinition& field, TDateTime value);
  // Stored at precision 32 and the field's places (rounded half away from zero);
  // throws std::out_of_range when the value has too many digits.
  void SetBcd(const TFieldDefinition& field, const TBcd& value);
  void SetCurrency(const TFieldDefinition& field, std::int64_t currency);
  // Cut to the field size, zero-filled; an empty value is stored non-null.
  void SetBytes(const TFieldDefinition& field, std::span<const std::uint8_t> value);
  // A zero first block stores null (all 8 bytes zero); any other is stored as given.
  void SetBlobReference(const TFieldDefinition& field, const TBlobReference& reference);

  // Recomputes RecordHash (ComputeRecordHash) and stores it.
  void UpdateRecordHash(const std::vector<TFieldDefinition>& fields);

 private:
  std::uint8_t* Present(const TFieldDefinition& field, std::size_t width);

  std::span<std::uint8_t> data_;
};

// MD5 of bytes 25..end of the record, taken over a copy in which the null flag and
// the 8 reference bytes of every BLOB field are zero (BLOB references change without
// the record's data changing).
TRecordHash ComputeRecordHash(std::span<const std::uint8_t> record, const std::vector<TFieldDefinition>& fields);

}  // namespace kiln
