// TDataLocale: one entry of the engine's locale list. Only the built-in "ANSI
// Standard" locale (id 0) exists: Windows-1252 text ordered by unsigned byte value,
// so its sort table maps every byte to itself.
//
// Thread-safety: immutable after construction.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace kiln {

using TCollationTable = std::array<std::uint8_t, 256>;

struct TDataLocale {
  std::uint32_t id = 0;
  std::string name;
  std::string display_name;
  TCollationTable collation{};

  static TDataLocale AnsiStandard();
};

inline constexpr std::uint32_t kAnsiStandardLocaleId = 0;

}  // namespace kiln
