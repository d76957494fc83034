// TRecordImageReader: a TRecordReader over a record image and the table's field
// definitions, the form in which a cursor holds its current record.
//
// BLOB values live outside the record; they come from the BLOB source given at
// construction (none: BLOB columns read as NULL). The image must stay alive and
// unchanged while expressions are evaluated over it.
//
// Thread-safety: one evaluation at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/table/field_definition.h"
#include "engine/table/record_view.h"
#include "expr/record_reader.h"

namespace kiln {

class TRecordImageReader : public TRecordReader {
 public:
  // The whole value of a BLOB field of the current record; nullopt for NULL.
  using TBlobSource = std::function<std::optional<std::string>(const TFieldDefinition& field, TBlobReference reference)>;

  explicit TRecordImageReader(std::vector<TFieldDefinition> fields, TBlobSource blobs = {});

  void SetRecord(std::span<const std::uint8_t> image) { image_ = image; }

  // Raises std::out_of_range for a field number the table does not have.
  void ReadColumn(TExpToken& column) override;

 private:
  const TFieldDefinition& FieldNumbered(int number) const;

  std::vector<TFieldDefinition> fields_;
  TBlobSource blobs_;
  std::span<const std::uint8_t> image_;
};

}  // namespace kiln
