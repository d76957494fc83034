/*
 * Keeps a table's field definitions consistent with its header. SetFieldDefinitions lays out a new
 * field list, assigning numbers, offsets, physical sizes and the 8-byte-aligned record size, and
 * raises when a limit is exceeded. CheckStructure raises on any stored layout that disagrees when
 * a table is opened. Verify and Repair run the same StructurePass, Verify over copies and Repair
 * over the live header and definitions, and each finding goes to the log callback. fields_changed_
 * marks definitions that differ from those last loaded.
 */
#include "engine/table/table_structure.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "engine/table/field_text.h"
#include "engine/table/table_error.h"
#include "platform/ansi_text.h"

namespace kiln {
namespace {

constexpr std::int64_t kRecordAlignment = 8;

// Rounds up to a multiple of 8: 61 becomes 64, and 64 stays 64.
std::int64_t RoundUp(std::int64_t size) { return (size + kRecordAlignment - 1) / kRecordAlignment * kRecordAlignment; }

std::uint16_t MaxSizeOf(const TFieldDefinition& field) { return field.IsWide() ? kMaxWideFieldSize : kMaxFieldSize; }

// Types without a size must store 0; sized types need 1 up to the wide or narrow maximum.
bool SizeIsValid(const TFieldDefinition& field) {
  if (!field.IsSized()) return field.size == 0;
  return field.size > 0 && field.size <= MaxSizeOf(field);
}

bool IsBlankName(const std::string& name) { return Trim(name).empty(); }


// One pass of the header and definition checks over `header` and `fields`, fixing
// them as it goes (the caller passes copies when only verifying, so that both modes
// report the same findings).
class StructurePass {
 public:
  StructurePass(TTableHeader& header, std::vector<TFieldDefinition>& fields, bool repairing, const TRepairLog& log)
      : header_(header), fields_(fields), repairing_(repairing), log_(log) {}

  // The running offset advances by each field's physical size plus its null-flag byte, and the
  // record size checked against the header is that total rounded up to 8.
  bool Run(std::int64_t& file_length) {
    std::int64_t running = kRecordHeaderSize;
    int blobs = 0;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      CheckField(static_cast<int>(i + 1), running);
      if (fields_[i].IsBlob()) ++blobs;
    }
    CheckHeader(RoundUp(running), blobs, file_length);
    // A repair always empties the free chain, sets the current version and field count, and marks
    // the header modified, whether or not anything was found.
    if (repairing_) {
      header_.version = kTableFormatVersion;
      header_.first_free_record = 0;
      header_.field_count = static_cast<std::uint16_t>(fields_.size());
      header_.modified = true;
    }
    return sound_;
  }

 private:
  // " in table header" when verifying, " in table header, error fixed" when repairing.
  std::string InHeader() const { return repairing_ ? " in table header, error fixed" : " in table header"; }
  std::string Fixed() const { return repairing_ ? ", error fixed" : ""; }

  // Any finding makes the structure unsound; the log is called only when it tests true.
  void Finding(const std::string& line) {
    sound_ = false;
    if (log_) log_(line);
  }

  void CheckField(int number, std::int64_t& running) {
    // Each check fixes this copy of the field in both modes, so later checks and later fields see
    // corrected values and verifying reports what repairing would fix.
    TFieldDefinition& field = fields_[number - 1];
    CheckName(field, number);
    if (!IsKnownFieldType(field.type))
      Finding("Invalid field data type (Unknown) for field " + field.name + " in table header, error cannot be fixed");
    CheckSize(field);
    CheckText(field, field.default_value, "Invalid default value for field ");
    CheckText(field, field.minimum, "Invalid minimum value for field ");
    CheckText(field, field.maximum, "Invalid maximum value for field ");
    if (field.decimals != 0 && field.type != FieldType::BCD) {
      Finding("Invalid field decimals for field " + field.name + InHeader());
      field.decimals = 0;
    }
    std::uint16_t physical = PhysicalSizeOf(field.type, field.subtype, field.size);
    // A wrong offset or physical size resets both, and running then advances by the recomputed
    // size, so later offsets are checked against the corrected layout: a field at running 40 with
    // physical size 10 moves running to 51.
    if (field.offset != running || field.physical_size != physical) {
      Finding("Invalid field offset for field " + field.name + InHeader());
      field.offset = static_cast<std::uint16_t>(std::min<std::int64_t>(running, UINT16_MAX));
      field.physical_size = physical;
    }
    if (field.number != number) {
      Finding("Invalid field number for field " + field.name + InHeader());
      field.number = number;
    }
    running += physical + 1;
  }

  void CheckName(TFieldDefinition& field, int number) {
    // The blank-name fix runs first, so name[0] below always exists.
    if (IsBlankName(field.name)) {
      Finding("Invalid field name (blank) for field # " + std::to_string(number) + InHeader());
      field.name = "Repaired_Fld" + std::to_string(number);
    }
    if (!TTableStructure::IsValidNameStart(field.name[0])) {
      Finding("Invalid field name (first character) for field " + field.name + InHeader());
      // A bad first character gets an underscore prefix, so 9abc becomes _9abc; the length check
      // that follows trims a result that has grown one character too long.
      field.name = "_" + field.name.substr(0, kMaxFieldNameLength);
    }
    if (field.name.size() > kMaxFieldNameLength) {
      Finding("Invalid field name (too long) for field " + field.name + InHeader());
      field.name.resize(kMaxFieldNameLength);
    }
    // Example: a third field whose name matches an earlier one becomes _3 followed by its name,
    // cut to the maximum length.
    if (IsDuplicate(field, number)) {
      Finding("Invalid field name (duplicate) for field " + field.name + InHeader());
      // The number makes the name unique; the underscore keeps its first character
      // valid, so the repaired table opens.
      field.name = ("_" + std::to_string(number) + field.name).substr(0, kMaxFieldNameLength);
    }
  }

  bool IsDuplicate(const TFieldDefinition& field, int number) const {
    // Only earlier fields count, so the first holder of a name keeps it and each later copy is
    // renamed.
    for (int i = 0; i + 1 < number; ++i)
      if (SameText(fields_[i].name, field.name)) return true;
    return false;
  }

  void CheckSize(TFieldDefinition& field) {
    if (SizeIsValid(field)) return;
    std::string line = "Invalid field length for field " + field.name;
    std::string size = " (" + std::to_string(field.size) + ")";
    // A sized field of size 0 stays as it is; any other bad size becomes the type's maximum, or 0
    // for an unsized type.
    if (field.IsSized() && field.size == 0) {
      Finding(line + " in table header, error cannot be fixed" + size);
      return;
    }
    Finding(line + InHeader() + size);
    field.size = field.IsSized() ? MaxSizeOf(field) : 0;
  }

  void CheckText(TFieldDefinition& field, std::string& text, const std::string& message) {
    // An empty text passes as no value; an invalid one is cleared.
    if (text.empty() || IsValidFieldText(field, text)) return;
    Finding(message + field.name + InHeader());
    text.clear();
  }

  void CheckHeader(std::int64_t record_size, int blobs, std::int64_t& file_length) {
    if (header_.record_size != record_size) {
      Finding("Invalid physical record length in table header" + Fixed());
      header_.record_size = static_cast<std::uint16_t>(std::min<std::int64_t>(record_size, UINT16_MAX));
    }
    std::int64_t first_record =
        static_cast<std::int64_t>(kTableHeaderSize + kFieldDefinitionSize * fields_.size());
    // The data length is what follows the header and definitions, and is 0 for a file shorter than
    // that.
    std::int64_t data_length = std::max<std::int64_t>(0, file_length - first_record);
    // A partial trailing record is cut off and file_length shortened to match: with record size 64
    // and 200 data bytes, 8 are dropped and 3 records remain, so the next record number must be 4.
    if (data_length % record_size != 0) {
      Finding("Physical records not aligned on even record size boundaries" + Fixed());
      data_length -= data_length % record_size;
      file_length = first_record + data_length;
    }
    std::int64_t records = data_length / record_size;
    if (header_.next_record_number != records + 1) {
      Finding("Physical record count not correct" + Fixed());
      header_.next_record_number = static_cast<std::int32_t>(std::min<std::int64_t>(records + 1, INT32_MAX));
    }
    // A free-chain head outside 0..records cannot name a stored record and is cleared.
    if (header_.first_free_record < 0 || header_.first_free_record > records) {
      Finding("Invalid next free record pointer" + Fixed());
      header_.first_free_record = 0;
    }
    if (header_.blob_field_count != blobs) {
      Finding("Invalid BLOB field count in table header" + Fixed());
      header_.blob_field_count = static_cast<std::uint16_t>(blobs);
    }
    if (!TTableStructure::ValidLastUpdated(header_.last_updated_stored)) {
      Finding("Invalid last updated date in table header" + Fixed());
      header_.last_updated_stored = 0;
    }
  }

  // References to the header and definitions being checked and fixed; the caller's log must
  // outlive the pass.
  TTableHeader& header_;
  std::vector<TFieldDefinition>& fields_;
  bool repairing_;
  const TRepairLog& log_;
  bool sound_ = true;
};

}  // namespace

std::int64_t TTableStructure::FirstRecordOffset() const {
  return static_cast<std::int64_t>(kTableHeaderSize + kFieldDefinitionSize * fields_.size());
}

// Record numbers start at 1: with record size 64, record 3 begins 128 bytes after the first
// record.
std::int64_t TTableStructure::RecordOffset(std::int32_t record_number) const {
  return FirstRecordOffset() + static_cast<std::int64_t>(record_number - 1) * header_.record_size;
}

void TTableStructure::LoadFieldDefinitions(std::span<const std::uint8_t> image) {
  // Freshly decoded definitions match the file, so they are not marked changed.
  fields_ = DecodeFieldDefinitions(image);
  fields_changed_ = false;
}

// Uses the same layout sum as SetFieldDefinitions, without the field and size limits.
std::int64_t TTableStructure::ComputeRecordSize(const std::vector<TFieldDefinition>& fields) {
  std::int64_t size = kRecordHeaderSize;
  for (const TFieldDefinition& field : fields) size += PhysicalSizeOf(field.type, field.subtype, field.size) + 1;
  return RoundUp(size);
}

bool TTableStructure::IsValidNameStart(char c) {
  auto b = static_cast<unsigned char>(c);
  // ASCII letters, underscore and bytes 128..254 pass; digits, blanks, other punctuation and byte
  // 255 fail.
  return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '_' || (b >= 128 && b <= 254);
}

void TTableStructure::SetFieldDefinitions(std::vector<TFieldDefinition> fields, TDataEngine& engine,
                                          const std::string& table) {
  // Every limit is checked before any member changes, and RaiseTableError does not return, so a
  // rejected list leaves the structure as it was.
  if (fields.size() > static_cast<std::size_t>(kMaxFieldCount)) RaiseTableError(engine, KILN_FLDLIMIT, table);
  std::int64_t running = kRecordHeaderSize;
  int blobs = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    TFieldDefinition& field = fields[i];
    if (field.IsBlob()) {
      // The 129th BLOB field raises.
      if (blobs == kMaxBlobFieldCount) RaiseTableError(engine, KILN_BLOBLIMIT, table);
      ++blobs;
    }
    // Incoming numbers, offsets and physical sizes are ignored and rebuilt from the order of the
    // list.
    field.number = static_cast<int>(i + 1);
    field.physical_size = PhysicalSizeOf(field.type, field.subtype, field.size);
    field.offset = static_cast<std::uint16_t>(std::min<std::int64_t>(running, UINT16_MAX));
    running += field.physical_size + 1;
  }
  std::int64_t record_size = RoundUp(running);
  if (record_size > kMaxRecordSize) RaiseTableError(engine, KILN_RECTOOBIG, table);
  fields_ = std::move(fields);
  header_.field_count = static_cast<std::uint16_t>(fields_.size());
  header_.blob_field_count = static_cast<std::uint16_t>(blobs);
  header_.record_size = static_cast<std::uint16_t>(record_size);
  fields_changed_ = true;
}

void TTableStructure::ChangeFieldAttributes(int number, const TFieldDefinition& attributes, TDataEngine& engine,
                                            const std::string& table) {
  if (number < 1 || number > FieldCount())
    RaiseTableError(engine, KILN_OUTOFRANGE, table, std::to_string(number));
  TFieldDefinition& field = fields_[number - 1];
  // Type, size and offset stay as they are; a new subtype is accepted only if it keeps the
  // physical size, so stored records still fit the layout.
  if (PhysicalSizeOf(field.type, attributes.subtype, field.size) != field.physical_size)
    RaiseTableError(engine, KILN_INVALIDFLDTYPE, table, field.name);
  field.name = attributes.name;
  field.subtype = attributes.subtype;
  field.description = attributes.description;
  field.required = attributes.required;
  field.minimum = attributes.minimum;
  field.maximum = attributes.maximum;
  field.default_value = attributes.default_value;
  fields_changed_ = true;
}

const TFieldDefinition* TTableStructure::FieldByNumber(int number) const {
  // Pseudo-field numbers are matched before the 1-based range of stored fields.
  if (number == kRecordIdFieldNumber) return &record_id_;
  if (number == kRecordHashFieldNumber) return &record_hash_;
  if (number < 1 || number > FieldCount()) return nullptr;
  return &fields_[number - 1];
}

const TFieldDefinition* TTableStructure::FieldNamed(std::string_view name) const {
  // The pseudo-field names are matched first, so they hide a stored field of the same name.
  if (SameText(name, record_id_.name)) return &record_id_;
  if (SameText(name, record_hash_.name)) return &record_hash_;
  for (const TFieldDefinition& field : fields_)
    if (SameText(name, field.name)) return &field;
  return nullptr;
}

bool TTableStructure::ValidLastUpdated(double stored) {
  constexpr double kFirstDay = -693593.0 - kLastUpdatedBias;      // 0001-01-01
  constexpr double kAfterLastDay = 2958466.0 - kLastUpdatedBias;  // 10000-01-01
  // The range is half-open and rejects NaN and infinities.
  return std::isfinite(stored) && stored >= kFirstDay && stored < kAfterLastDay;
}

bool TTableStructure::RecordLayoutSound() const {
  // Runs the layout tests of CheckStructure as a result instead of an error, without the name,
  // number and BLOB count checks, and also requires a record size no smaller than the record
  // header.
  if (header_.field_count != fields_.size()) return false;
  std::int64_t running = kRecordHeaderSize;
  for (const TFieldDefinition& field : fields_) {
    if (!IsKnownFieldType(field.type) || !SizeIsValid(field)) return false;
    if (field.physical_size != PhysicalSizeOf(field.type, field.subtype, field.size) || field.offset != running)
      return false;
    running += field.physical_size + 1;
  }
  return header_.record_size == RoundUp(running) && header_.record_size >= kRecordHeaderSize;
}

void TTableStructure::CheckStructure(TDataEngine& engine, const std::string& table) const {
  // A non-zero locale raises a driver error before any other check; every other failure raises the
  // same header-corrupt error at its first occurrence.
  if (header_.locale_id != 0) RaiseTableError(engine, KILN_CANNOTLOADLDDRV, table);
  auto corrupt = [&] { RaiseTableError(engine, KILN_HEADERCORRUPT, table); };
  if (header_.field_count != fields_.size()) corrupt();
  if (!TTableStructure::ValidLastUpdated(header_.last_updated_stored)) corrupt();
  std::set<int> numbers;
  std::int64_t running = kRecordHeaderSize;
  int blobs = 0;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    const TFieldDefinition& field = fields_[i];
    if (field.name.empty() || !IsValidNameStart(field.name[0]) || field.name.size() > kMaxFieldNameLength) corrupt();
    // Field numbers must be distinct, but this check does not require them to run 1..n.
    if (!numbers.insert(field.number).second) corrupt();
    for (std::size_t k = 0; k < i; ++k)
      if (SameText(fields_[k].name, field.name)) corrupt();
    if (!IsKnownFieldType(field.type) || !SizeIsValid(field)) corrupt();
    if (field.physical_size != PhysicalSizeOf(field.type, field.subtype, field.size) || field.offset != running)
      corrupt();
    running += field.physical_size + 1;
    if (field.IsBlob()) ++blobs;
  }
  if (header_.record_size != RoundUp(running) || header_.blob_field_count != blobs) corrupt();
}

bool TTableStructure::Verify(std::int64_t file_length, const TRepairLog& log) const {
  // Copies keep the members unchanged, and file_length is a value parameter, so a shortened length
  // is discarded.
  TTableHeader header = header_;
  std::vector<TFieldDefinition> fields = fields_;
  return StructurePass(header, fields, false, log).Run(file_length);
}

bool TTableStructure::Repair(std::int64_t& file_length, const TRepairLog& log) {
  // Works on the live members; the definitions are marked changed even when the pass found
  // nothing.
  bool sound = StructurePass(header_, fields_, true, log).Run(file_length);
  fields_changed_ = true;
  return sound;
}

}  // namespace kiln
