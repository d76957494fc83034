/*
 * Converts values for the binary and memo field classes: byte-based fields store byte arrays, memo
 * fields store text, and numeric reads raise an access error.
 */
#include "access/blob_field.h"

namespace kiln {

TVariant TBlobField::ToNative(const TVariant& value) const {
  TBytes bytes = value.AsBytes();
  // Only sized byte fields are cut; Blob, Graphic or Size 0 keep every byte. With Size 16, a
  // 20-byte value keeps its first 16 bytes.
  if (DataType() != ftBlob && DataType() != ftGraphic && Size() > 0 &&
      bytes.size() > static_cast<std::size_t>(Size())) {
    bytes.resize(Size());
  }
  return TVariant(std::move(bytes));
}

std::int64_t TBlobField::IntegerOf(const TVariant&) const { RaiseAccessError("Integer"); }

double TBlobField::FloatOf(const TVariant&) const { RaiseAccessError("Float"); }

TVariant TMemoField::ToNative(const TVariant& value) const {
  return TVariant(value.AsString());
}

}  // namespace kiln
