// TTextIndexParameters: the stop words and character sets of a table's text index,
// and their stream form on text-parameter pages.
//
// The stream fills the data areas (page size - 13 bytes) of the chain of type-4
// pages that starts at slot 31's auxiliary page, continuing from page to page; an
// item that does not fit in the rest of a page starts at the beginning of the next
// one. Items, in order: int32 number of stop words; per stop word int32 length L
// (at most the data area) and the L characters; int32 32 and the 32-byte space set;
// int32 32 and the 32-byte include set. A set is a 256-bit map, bit c (byte c / 8,
// bit c % 8) set when character c belongs to it.
//
// Thread-safety: plain values.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kiln {

using TCharacterSet = std::array<std::uint8_t, 32>;

inline bool InCharacterSet(const TCharacterSet& set, std::uint8_t c) { return (set[c / 8] >> (c % 8)) & 1; }
inline void AddToCharacterSet(TCharacterSet& set, std::uint8_t c) {
  set[c / 8] = static_cast<std::uint8_t>(set[c / 8] | (1u << (c % 8)));
}

struct TTextIndexParameters {
  std::vector<std::string> stop_words;
  TCharacterSet space_characters{};
  TCharacterSet include_characters{};

  // The engine's parameters for tables that store none: 22 stop words ("A" ...
  // "WILL"), spaces 1..32 and * + , - . / : ; < = > \ `, includes A..Z, a..z, "_",
  // 128..254 and 0..9.
  static TTextIndexParameters Defaults();

  // The data areas of the pages the stream needs (each `data_size` bytes, unused
  // bytes zero). nullopt when a stop word is longer than a data area or the area is
  // too small for an int32 or a set.
  std::optional<std::vector<std::vector<std::uint8_t>>> Encode(std::size_t data_size) const;
  // Reads the stream from the data areas `next_area` hands out in chain order (an
  // empty optional: the chain has ended). nullopt when the chain ends early, an item
  // is longer than a page or a set is not announced with 32. `next_area` must end a
  // chain that loops (after as many pages as the file has, for instance).
  static std::optional<TTextIndexParameters> Decode(
      const std::function<std::optional<std::span<const std::uint8_t>>()>& next_area);

  bool operator==(const TTextIndexParameters&) const = default;
};

}  // namespace kiln
