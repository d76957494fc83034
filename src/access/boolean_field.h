// TBooleanField: native value a boolean. Reads as "True"/"False" and as 1/0; accepts
// the texts "True"/"False" (any case) and numbers (non-zero is true).
#pragma once

#include "access/field.h"

namespace kiln {

class TBooleanField : public TField {
 public:
  TBooleanField() : TField(ftBoolean, 0) {}
  TVariant ToNative(const TVariant& value) const override;

 protected:
  std::int64_t IntegerOf(const TVariant& native) const override;
};

}  // namespace kiln
