/*
 * Maps each field data type to the field class that holds its values, giving the caller sole
 * ownership of the new object. Several types share one class: both wide string types, both
 * timestamp types, the three binary BLOB types and the three memo types. Only the string, BCD and
 * byte classes receive `size`; every other class is built without it.
 */
#include "access/field_factory.h"

#include "access/blob_field.h"
#include "access/boolean_field.h"
#include "access/date_time_field.h"
#include "access/float_field.h"
#include "access/integer_field.h"
#include "access/string_field.h"
#include "access/variant_field.h"

namespace kiln {

std::unique_ptr<TField> MakeFieldOfType(TFieldType data_type, int size) {
  std::unique_ptr<TField> field;
  switch (data_type) {
    case ftString: field = std::make_unique<TStringField>(size); break;
    // Fixed-length strings use the ordinary string class with its fixed-char flag set;
    // ftFixedWideChar gets no such flag.
    case ftFixedChar: {
      auto fixed = std::make_unique<TStringField>(size);
      fixed->SetFixedChar(true);
      field = std::move(fixed);
      break;
    }
    case ftWideString:
    case ftFixedWideChar: field = std::make_unique<TWideStringField>(size); break;
    case ftGuid: field = std::make_unique<TGuidField>(); break;
    case ftSmallint: field = std::make_unique<TSmallintField>(); break;
    case ftInteger: field = std::make_unique<TIntegerField>(); break;
    case ftWord: field = std::make_unique<TWordField>(); break;
    case ftAutoInc: field = std::make_unique<TAutoIncField>(); break;
    case ftLargeint: field = std::make_unique<TLargeintField>(); break;
    case ftFloat: field = std::make_unique<TFloatField>(); break;
    case ftCurrency: field = std::make_unique<TCurrencyField>(); break;
    case ftBCD: field = std::make_unique<TBCDField>(size); break;
    case ftFMTBcd: field = std::make_unique<TFMTBCDField>(size); break;
    case ftBoolean: field = std::make_unique<TBooleanField>(); break;
    case ftDate: field = std::make_unique<TDateField>(); break;
    case ftTime: field = std::make_unique<TTimeField>(); break;
    case ftDateTime: field = std::make_unique<TDateTimeField>(); break;
    case ftTimeStamp:
    case ftOraTimeStamp: field = std::make_unique<TSQLTimeStampField>(); break;
    case ftBytes: field = std::make_unique<TBytesField>(size); break;
    case ftVarBytes: field = std::make_unique<TVarBytesField>(size); break;
    case ftBlob:
    case ftTypedBinary:
    case ftOraBlob: field = std::make_unique<TBlobField>(); break;
    case ftGraphic: field = std::make_unique<TGraphicField>(); break;
    case ftMemo:
    case ftFmtMemo:
    case ftOraClob: field = std::make_unique<TMemoField>(); break;
    case ftWideMemo: field = std::make_unique<TWideMemoField>(); break;
    case ftVariant: field = std::make_unique<TVariantField>(); break;
    // Any type not listed gives nullptr, which the caller must test before using the field.
    default: return nullptr;
  }
  // The early return on default means only a constructed field reaches here.
  return field;
}

}  // namespace kiln
