// Binary and BLOB field classes.
//
// TBytesField (fixed Size bytes), TVarBytesField (up to Size bytes), TBlobField and
// TGraphicField: native value a byte array; as text the bytes unchanged. TMemoField
// and TWideMemoField: native value the text. Numbers are not read from any of them
// ("Cannot access field '%s' as type Integer").
#pragma once

#include "access/field.h"

namespace kiln {

class TBlobField : public TField {
 public:
  TBlobField() : TField(ftBlob, 0) {}
  TVariant ToNative(const TVariant& value) const override;

 protected:
  TBlobField(TFieldType data_type, int size) : TField(data_type, size) {}
  std::int64_t IntegerOf(const TVariant& native) const override;
  double FloatOf(const TVariant& native) const override;
};

class TBytesField : public TBlobField {
 public:
  explicit TBytesField(int size = 16) : TBlobField(ftBytes, size) {}
};

class TVarBytesField : public TBlobField {
 public:
  explicit TVarBytesField(int size = 16) : TBlobField(ftVarBytes, size) {}
};

class TGraphicField : public TBlobField {
 public:
  TGraphicField() : TBlobField(ftGraphic, 0) {}
};

class TMemoField : public TBlobField {
 public:
  TMemoField() : TBlobField(ftMemo, 0) {}
  TVariant ToNative(const TVariant& value) const override;

 protected:
  TMemoField(TFieldType data_type, int size) : TBlobField(data_type, size) {}
};

class TWideMemoField : public TMemoField {
 public:
  TWideMemoField() : TMemoField(ftWideMemo, 0) {}
};

}  // namespace kiln
