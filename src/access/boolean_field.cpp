/*
 * Stores values as booleans; as an integer, true reads 1 and false reads 0.
 */
#include "access/boolean_field.h"

namespace kiln {

TVariant TBooleanField::ToNative(const TVariant& value) const { return TVariant(value.AsBoolean()); }

std::int64_t TBooleanField::IntegerOf(const TVariant& native) const { return native.AsBoolean() ? 1 : 0; }

}  // namespace kiln
