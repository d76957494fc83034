/*
 * Binds values to an engine statement's parameters according to their data types. A null becomes
 * an empty value. Booleans, floats, dates, times, timestamps and byte kinds each use their own
 * setter, while a listed set of types is refused with a component error. Most remaining types are
 * bound as strings. Dates are sent as day numbers offset by kJulianDayOfDateTimeZero, with the
 * time of day in milliseconds. BindArxParams binds each parameter by its position, counted from 1.
 */
#include "arx/arx_param_binder.h"

#include <cmath>
#include <cstring>

namespace arx {
namespace {

using kiln::TFieldType;

// Raised with the component error code 5121 and the names of the data set.
[[noreturn]] void Fail(const std::string& text, const TArxErrorSource& source) {
  throw EARXDatabaseError(kArxComponentErrorCode, text, source);
}

// Truncates toward zero: 1.75 gives 1 and -1.25 gives -1.
std::int32_t WholeDays(double date_time) { return static_cast<std::int32_t>(std::trunc(date_time)); }

std::int32_t MillisecondsOfDay(double date_time) {
  // The fraction loses its sign and is rounded to whole milliseconds: 0.25 gives a quarter of
  // kMSecsPerDay.
  const double fraction = std::fabs(date_time - std::trunc(date_time));
  return static_cast<std::int32_t>(std::llround(fraction * static_cast<double>(kiln::kMSecsPerDay)));
}

}  // namespace

void BindArxValue(ArxHandle statement, const ArxName& number, const std::string& name, kiln::TFieldType data_type,
                  const kiln::TVariant& value, const TArxErrorSource& source) {
  if (value.IsNull()) {
    CheckArxResult(ArxSetEmpty(statement, number), source);
    return;
  }
  switch (data_type) {
    case kiln::ftUnknown:
      // Fail never returns, so this case cannot fall through.
      Fail("The field named: '" + name + "' has the DataType of ftUnknown, which is invalid.", source);
    case kiln::ftBoolean:
      CheckArxResult(ArxSetLogical(statement, number, value.AsBoolean() ? 1 : 0), source);
      return;
    case kiln::ftFloat:
    case kiln::ftCurrency:
      CheckArxResult(ArxSetDouble(statement, number, value.AsDouble()), source);
      return;
    case kiln::ftDate:
      CheckArxResult(ArxSetJulian(statement, number, WholeDays(value.AsDateTime()) + kJulianDayOfDateTimeZero), source);
      return;
    case kiln::ftTime:
      CheckArxResult(ArxSetMilliseconds(statement, number, MillisecondsOfDay(value.AsDateTime())), source);
      return;
    case kiln::ftDateTime:
    case kiln::ftTimeStamp: {
      const double date_time = value.AsDateTime();
      // Day number then milliseconds, as two 32-bit integers copied in machine byte order.
      std::int32_t raw[2] = {WholeDays(date_time) + kJulianDayOfDateTimeZero, MillisecondsOfDay(date_time)};
      unsigned char bytes[sizeof raw];
      std::memcpy(bytes, raw, sizeof raw);
      CheckArxResult(ArxSetTimeStampRaw(statement, number, bytes, sizeof bytes), source);
      return;
    }
    case kiln::ftBytes:
    case kiln::ftVarBytes:
    case kiln::ftBlob:
    case kiln::ftGraphic: {
      const kiln::TBytes bytes = value.AsBytes();
      CheckArxResult(ArxSetBinary(statement, number, ARX_BINARY, bytes.data(), static_cast<std::uint32_t>(bytes.size())),
                     source);
      return;
    }
    case kiln::ftParadoxOle:
    case kiln::ftDBaseOle:
    case kiln::ftTypedBinary:
    case kiln::ftCursor:
    case kiln::ftWideString:
    case kiln::ftADT:
    case kiln::ftArray:
    case kiln::ftReference:
    case kiln::ftDataSet:
      Fail("The field named: '" + name + "' has a DataType that is not supported.", source);
    default: break;
  }
  // These types are left unbound, and no error is raised.
  if (data_type >= kiln::ftOraBlob) {
    // OraBlob, OraClob, Variant, Interface, IDispatch, Guid, FMTBcd and later types.
    return;
  }
  // Every other type is bound as the variant's text.
  const std::string text = value.AsString();
  CheckArxResult(ArxSetString(statement, number, text.c_str(), static_cast<std::uint32_t>(text.size())), source);
}

void BindArxParams(ArxHandle statement, const kiln::TParams& params, const TArxErrorSource& source) {
  for (int i = 0; i < params.Count(); ++i) {
    const kiln::TParam& param = params[i];
    // The parameter number is the position from 1; the name is used only in error messages.
    BindArxValue(statement, i + 1, param.Name(), param.DataType(), param.Value(), source);
  }
}

}  // namespace arx
