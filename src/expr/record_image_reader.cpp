/*
 * Reads one column of the current record image into an expression token, locating the field by
 * number in the table's field definitions. Fixed-size values are copied straight from the image,
 * strings come through the record view, and BLOBs come from the optional BLOB source. SetRecord
 * must be called before ReadColumn.
 */
#include "expr/record_image_reader.h"

#include <cstring>
#include <stdexcept>

#include "expr/exp_token.h"

namespace kiln {

TRecordImageReader::TRecordImageReader(std::vector<TFieldDefinition> fields, TBlobSource blobs)
    : fields_(std::move(fields)), blobs_(std::move(blobs)) {}

const TFieldDefinition& TRecordImageReader::FieldNumbered(int number) const {
  // Fast path for definitions kept in number order, where field n sits at index n - 1; otherwise a
  // linear scan finds it.
  if (number >= 1 && static_cast<std::size_t>(number) <= fields_.size() && fields_[number - 1].number == number)
    return fields_[number - 1];
  for (const TFieldDefinition& field : fields_)
    if (field.number == number) return field;
  throw std::out_of_range("no field numbered " + std::to_string(number));
}

void TRecordImageReader::ReadColumn(TExpToken& column) {
  const TFieldDefinition& field = FieldNumbered(column.field_number);
  TConstRecordView record(image_);
  if (field.IsBlob()) {
    std::optional<std::string> value;
    // Without a BLOB source, or for a NULL BLOB, value stays empty, so the column reads as an
    // empty text flagged NULL.
    if (!record.IsNull(field) && blobs_) value = blobs_(field, record.GetBlobReference(field));
    column.SetText(value.value_or(std::string()));
    column.null_flag = !value.has_value();
    return;
  }
  if (record.IsNull(field)) {
    // A NULL string still gets size 1, room for an empty zero-terminated text; other types keep
    // their native width.
    column.SetValueSize(field.IsString() ? 1 : field.physical_size);
    column.null_flag = true;
    return;
  }
  if (field.IsString()) {
    column.SetText(record.GetString(field).value_or(std::string()));
    return;
  }
  std::size_t offset = field.ValueOffset();
  // Guards the raw copy below so a short image throws instead of reading past its end.
  if (offset + field.physical_size > image_.size()) throw std::out_of_range("field beyond the record image");
  column.SetValueSize(field.physical_size);
  std::memcpy(column.value.data(), image_.data() + offset, field.physical_size);
  column.null_flag = false;
  // Boolean bytes are turned into a proper true/false, so any nonzero stored value reads as true.
  if (field.type == FieldType::Boolean) column.SetBoolean(column.Integer() != 0);
}

}  // namespace kiln
