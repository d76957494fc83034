/*
 * Builds the built-in ANSI Standard locale, whose collation table maps each byte value to itself.
 */
#include "engine/base/data_locale.h"

namespace kiln {

TDataLocale TDataLocale::AnsiStandard() {
  TDataLocale locale{kAnsiStandardLocaleId, "ANSI Standard", "ANSI", {}};
  for (std::size_t i = 0; i < locale.collation.size(); ++i) locale.collation[i] = static_cast<std::uint8_t>(i);
  return locale;
}

}  // namespace kiln
