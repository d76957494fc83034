// TTableStructure: the header and field definitions of one table data file, held in
// memory, with every rule about them that needs no file access: laying out the
// records when fields are defined, changing field attributes, looking fields up,
// the structure check of opening, and the verify and repair pass over header and
// definitions. The data file class reads and writes the images; this class decides.
//
// File layout: header (512 bytes) at 0, definitions (768 bytes each, field 1 first)
// at 512, record n (1-based) at 512 + 768 x field count + (n - 1) x record size.
//
// Thread-safety: not synchronised; the owning data file guards it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/table/field_definition.h"
#include "engine/table/table_header.h"

namespace kiln {

class TDataEngine;

// Receives one line per finding of Verify / Repair.
using TRepairLog = std::function<void(const std::string& line)>;

class TTableStructure {
 public:
  TTableStructure() = default;
  explicit TTableStructure(const TTableHeader& header) : header_(header) {}

  TTableHeader& Header() { return header_; }
  const TTableHeader& Header() const { return header_; }
  const std::vector<TFieldDefinition>& Fields() const { return fields_; }
  int FieldCount() const { return static_cast<int>(fields_.size()); }

  // The definitions were changed in memory and wait to be written.
  bool FieldsChanged() const { return fields_changed_; }
  void SetFieldsChanged(bool changed) { fields_changed_ = changed; }

  // Image offsets.
  std::int64_t FieldDefinitionsOffset() const { return static_cast<std::int64_t>(kTableHeaderSize); }
  std::int64_t FirstRecordOffset() const;
  std::int64_t RecordOffset(std::int32_t record_number) const;

  // Replaces the definitions as read from the file (image.size() / 768 of them),
  // taken as stored; CheckStructure judges them.
  void LoadFieldDefinitions(std::span<const std::uint8_t> image);
  std::vector<std::uint8_t> FieldDefinitionsImage() const { return EncodeFieldDefinitions(fields_); }

  // Defines the fields: numbers 1..n in order, physical sizes from the type table,
  // offsets from 25, the BLOB field count and the record size (25 + the fields' flag
  // and value bytes, rounded up to a multiple of 8). Raises 9492 for more than 1,024
  // fields, 9498 at the 129th BLOB field and 9477 for a record size above 65,534;
  // nothing changes then. Marks the definitions changed.
  void SetFieldDefinitions(std::vector<TFieldDefinition> fields, TDataEngine& engine, const std::string& table);

  // Copies name, subtype, description, required, minimum, maximum and default of
  // field `number` from `attributes` and marks the definitions changed. Raises 9985
  // for a number outside 1..count and 10000 when the new subtype would change the
  // field's physical size (the stored records could no longer be read).
  void ChangeFieldAttributes(int number, const TFieldDefinition& attributes, TDataEngine& engine,
                             const std::string& table);

  // Lookup. Numbers 1..count, -1 RecordID and -2 RecordHash; names without regard
  // to case, "RecordID" and "RecordHash" first. nullptr when there is none.
  const TFieldDefinition* FieldByNumber(int number) const;
  const TFieldDefinition* FieldNamed(std::string_view name) const;

  // The check of opening. Raises 15878 for a locale id other than 0 (only the
  // built-in locale exists) and 8961 when a definition would make records unsafe or
  // ambiguous to read: a name that is blank, longer than 60 characters or starts
  // with a character other than a letter, "_" or 128..254; two equal numbers or
  // names (ignoring case); an unknown type code; a size outside the type's rules;
  // a physical size, offset, BLOB count or record size other than the layout gives.
  void CheckStructure(TDataEngine& engine, const std::string& table) const;

  // True when the stored definitions can be used to read the records: every field
  // of a known type with a size its type allows, physical sizes and offsets as the
  // layout gives them, and the header's field count and record size those of the
  // definitions.
  bool RecordLayoutSound() const;

  // The verify pass over header and definitions against a file of `file_length`
  // bytes: each finding goes to `log`; true when there is none. Nothing changes.
  bool Verify(std::int64_t file_length, const TRepairLog& log) const;
  // The same pass with fixes applied in memory; `file_length` becomes the length the
  // file must be cut to (a partial last record is dropped). Afterwards the version
  // is 6, the free chain is dropped (first free record 0) and header and
  // definitions are marked changed. True when nothing was found.
  bool Repair(std::int64_t& file_length, const TRepairLog& log);

  // The layout of a list of definitions: the record size they need (before any
  // limit is applied).
  static std::int64_t ComputeRecordSize(const std::vector<TFieldDefinition>& fields);
  // The first name character rule: a letter, "_" or a character 128..254.
  static bool IsValidNameStart(char c);
  // A stored "last updated" value (the date-time minus 693,594) of a date in the
  // years 1 to 9999; NaN and infinities are not.
  static bool ValidLastUpdated(double stored);

 private:
  TTableHeader header_;
  std::vector<TFieldDefinition> fields_;
  bool fields_changed_ = false;
  TFieldDefinition record_id_ = RecordIdDefinition();
  TFieldDefinition record_hash_ = RecordHashDefinition();
};

}  // namespace kiln
