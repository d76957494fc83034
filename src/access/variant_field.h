// TVariantField: holds any variant value unchanged.
#pragma once

#include "access/field.h"

namespace kiln {

class TVariantField : public TField {
 public:
  TVariantField() : TField(ftVariant, 0) {}
  TVariant ToNative(const TVariant& value) const override { return value; }
};

}  // namespace kiln
