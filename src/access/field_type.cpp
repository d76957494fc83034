/*
 * Turns a field type into its enumerator name through a table indexed by the type's number.
 */
#include "access/field_type.h"

namespace kiln {

std::string FieldTypeName(TFieldType type) {
  static const char* const kNames[] = {
      "ftUnknown",    "ftString",     "ftSmallint",    "ftInteger",      "ftWord",
      "ftBoolean",    "ftFloat",      "ftCurrency",    "ftBCD",          "ftDate",
      "ftTime",       "ftDateTime",   "ftBytes",       "ftVarBytes",     "ftAutoInc",
      "ftBlob",       "ftMemo",       "ftGraphic",     "ftFmtMemo",      "ftParadoxOle",
      "ftDBaseOle",   "ftTypedBinary", "ftCursor",     "ftFixedChar",    "ftWideString",
      "ftLargeint",   "ftADT",        "ftArray",       "ftReference",    "ftDataSet",
      "ftOraBlob",    "ftOraClob",    "ftVariant",     "ftInterface",    "ftIDispatch",
      "ftGuid",       "ftTimeStamp",  "ftFMTBcd",      "ftFixedWideChar", "ftWideMemo",
      "ftOraTimeStamp", "ftOraInterval",
  };
  // Fails the build if the table and the enum differ in length, so each name stays at its
  // enumerator's index.
  static_assert(sizeof kNames / sizeof kNames[0] == ftOraInterval + 1);
  // Numbers past the last enumerator, possible from a cast byte, fall back to "ftUnknown".
  return type <= ftOraInterval ? kNames[type] : "ftUnknown";
}

}  // namespace kiln
