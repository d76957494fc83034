// Binding of query parameters to a prepared client-engine statement, by position from
// 1 in the order of the parameter list, and of field values to a live cursor's change.
//
// A null parameter is bound empty (ArxSetEmpty). Otherwise the data type decides:
//   Boolean                      ArxSetLogical 1 or 0
//   Float, Currency              ArxSetDouble
//   Date                         ArxSetJulian, whole days + 2415019
//   Time                         ArxSetMilliseconds, fraction of the day in ms, rounded
//   DateTime, TimeStamp          ArxSetTimeStampRaw: Julian day, then ms of the day
//   Bytes, VarBytes, Blob, Graphic  ArxSetBinary (type 6) with the whole value
//   String, integers, BCD, Memo, ... ArxSetString with the value as text
// ftUnknown and the types without an engine form fail (EARXDatabaseError, code 5121);
// OraBlob, OraClob, Variant, Interface, IDispatch, Guid, FMTBcd and later types are
// not bound. Values only ever reach the engine as bound parameters.
#pragma once

#include "access/params.h"
#include "arx/arx_errors.h"
#include "arx/engine/arx_client.h"

namespace arx {

inline constexpr std::int32_t kJulianDayOfDateTimeZero = 2415019;  // 1899-12-30

void BindArxParams(ArxHandle statement, const kiln::TParams& params, const TArxErrorSource& source);
// One value by the rules above, for a statement's parameter or a live cursor's field
// (`number`); `name` names it in the failures.
void BindArxValue(ArxHandle handle, const ArxName& number, const std::string& name, kiln::TFieldType data_type,
                  const kiln::TVariant& value, const TArxErrorSource& source);

}  // namespace arx
