/*
 * Builds the field layouts of a custom function's argument record and result record from the
 * declared types. LayOut places each field directly behind the one before it, starting after the
 * record header. The result is laid out on its own, as field 1 of a separate record that also
 * starts at kRecordHeaderSize.
 */
#include "engine/table/custom_function.h"

#include <stdexcept>

namespace kiln {

namespace {

// Field offsets are 16-bit; the last field must start below this.
constexpr std::size_t kMaxRecordOffset = 65535 - 1 - 2 * kMaxFieldSize;

// Field `number` of a record laid out from `offset` on; returns the offset after it.
std::size_t LayOut(TFieldDefinition& field, int number, const std::string& name, const TTableFieldType& type,
                   std::size_t offset) {
  if (!CustomFunctionTypeAllowed(type)) throw std::invalid_argument("no custom function value can have that type");
  // The offset is checked before the field is placed, so a field may start at most at
  // kMaxRecordOffset.
  if (offset > kMaxRecordOffset) throw std::invalid_argument("too many custom function parameters");
  field.number = number;
  field.name = name;
  field.type = type.type;
  field.subtype = type.subtype;
  // A sized type declared with size 0 takes kMaxFieldSize; decimals are kept only for BCD.
  field.size = field.IsSized() && type.size == 0 ? kMaxFieldSize : type.size;
  field.decimals = type.type == FieldType::BCD ? type.decimals : 0;
  field.physical_size = PhysicalSizeOf(field.type, field.subtype, field.size);
  field.offset = static_cast<std::uint16_t>(offset);
  // Each field takes one byte more than its physical size: a field of physical size 4 at offset h
  // leaves the next field at h + 5.
  return offset + 1 + field.physical_size;
}

}  // namespace

bool CustomFunctionTypeAllowed(const TTableFieldType& type) {
  return IsKnownFieldType(type.type) && type.type != FieldType::Blob &&
         !(type.type == FieldType::String && type.subtype == field_subtype::kWide);
}

TCustomFunction DeclareCustomFunction(std::string name, const TTableFieldType& result,
                                      const std::vector<TCustomFunctionParameter>& parameters) {
  TCustomFunction function;
  function.name = std::move(name);
  function.result_record_size = LayOut(function.result, 1, function.name, result, kRecordHeaderSize);
  std::size_t offset = kRecordHeaderSize;
  function.parameters.resize(parameters.size());
  for (std::size_t i = 0; i < parameters.size(); ++i)
    offset = LayOut(function.parameters[i], static_cast<int>(i + 1), parameters[i].name, parameters[i].type, offset);
  function.argument_record_size = offset;
  return function;
}

}  // namespace kiln
