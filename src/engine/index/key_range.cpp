/*
 * Builds the full-length key bounds that an index scan runs between. BoundByte picks each byte of
 * the lowest or highest key from the layout's parts: a presence byte, then value bytes, each in
 * its part's direction. CompleteKey fills the rest of a prefix with those bytes. Step counts a
 * prefix up or down like an odometer, which is how SuccessorKey and PredecessorKey are built.
 * ConditionRange and BetweenRange turn a constant into a prefix with ConstantKey and pick the
 * bound builders for the operator. ConditionRange then trims the result to non-null keys where the
 * rules call for it.
 */
#include "engine/index/key_range.h"

#include <algorithm>
#include <stdexcept>

namespace kiln {
namespace {

// Whether byte `at` of a key counts downwards (belongs to a descending part).
bool DescendingAt(const TKeyLayout& layout, std::size_t at) {
  // A part covers its presence byte at `offset` plus `width` value bytes, hence the `+ 1`. Bytes
  // outside every part, such as a RecordID tail, count upwards.
  for (const TKeyPart& part : layout.Parts()) {
    if (at >= part.offset && at < static_cast<std::size_t>(part.offset) + part.width + 1u) return part.descending;
  }
  return false;
}

// Byte `at` of the lowest key (low = true) or the highest key.
std::uint8_t BoundByte(const TKeyLayout& layout, std::size_t at, bool low) {
  // A text index has no per-part order here: every byte of its lowest key is 0x00 and of its
  // highest 0xFF.
  if (layout.IsTextIndex()) return low ? 0x00 : 0xFF;
  for (const TKeyPart& part : layout.Parts()) {
    if (at < part.offset || at >= static_cast<std::size_t>(part.offset) + part.width + 1u) continue;
    const bool presence = at == part.offset;
    // Ascending parts start at presence 0 / value 0 and end at presence 1 / 255;
    // descending parts the other way round.
    const bool lowest_in_order = low != part.descending;
    // The presence byte only takes 0 (null) or 1 (value), so its extremes are those two rather
    // than 0x00 and 0xFF.
    if (presence) return lowest_in_order ? 0 : 1;
    return lowest_in_order ? 0x00 : 0xFF;
  }
  return low ? 0x00 : 0xFF;  // RecordID tail
}

KeyBytes BoundKey(const TKeyLayout& layout, bool low) {
  KeyBytes key(layout.KeyLength());
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = BoundByte(layout, i, low);
  return key;
}

// Counts the first n bytes one step up (or down) in key order; false on overflow.
bool Step(const TKeyLayout& layout, KeyBytes& key, std::size_t n, bool up) {
  // Walks from byte n-1 towards byte 0 like an odometer. A byte that can still move is moved by
  // one and the step ends; a byte already at its limit wraps to the opposite limit and the carry
  // moves on. Example (ascending, up, n = 3): 01 05 FF becomes 01 06 00. When all n bytes were at
  // their limit, the carry runs out and false is returned.
  for (std::size_t i = n; i-- > 0;) {
    // Counting up in key order means decrementing a byte of a descending part, so the direction
    // flips with the byte's part.
    const bool increment = up != DescendingAt(layout, i);
    const std::uint8_t top = increment ? 0xFF : 0x00;
    if (key[i] != top) {
      key[i] = static_cast<std::uint8_t>(increment ? key[i] + 1 : key[i] - 1);
      return true;
    }
    key[i] = increment ? 0x00 : 0xFF;
  }
  return false;
}

// A descending field stores larger values first, so "field > c" becomes a range below c's key; =
// and <> need no change.
RangeOperator Mirror(RangeOperator op) {
  switch (op) {
    case RangeOperator::Greater: return RangeOperator::Less;
    case RangeOperator::Less: return RangeOperator::Greater;
    case RangeOperator::GreaterOrEqual: return RangeOperator::LessOrEqual;
    case RangeOperator::LessOrEqual: return RangeOperator::GreaterOrEqual;
    default: return op;
  }
}

const TKeyPart& FirstPart(const TKeyLayout& layout) {
  // Every range is built on the first part, so a layout without parts cannot yield one.
  if (layout.Parts().empty()) throw std::invalid_argument("index without key fields");
  return layout.Parts().front();
}

// The constant as a key (presence byte and key form at the first part, zeros after)
// and the number of bytes that matter.
KeyBytes ConstantKey(const TKeyLayout& layout, const std::optional<KeyBytes>& constant, std::size_t partial_length,
                     std::size_t& n) {
  const TKeyPart& part = FirstPart(layout);
  KeyBytes key(layout.KeyLength(), 0);
  // A null constant gives an all-zero key with only its first byte significant.
  if (!constant) {
    n = 1;
    return key;
  }
  key[part.offset] = 1;
  // A constant longer than the field is cut to the field width; a shorter one leaves zeros after
  // it.
  std::size_t width = std::min<std::size_t>(constant->size(), part.width);
  std::copy_n(constant->begin(), width, key.begin() + part.offset + 1);
  // Example: offset 0, width 10, partial_length 3 gives n = 1 + 3 = 4. Only the presence byte and
  // three characters are then fixed, and completion spreads the rest over their full range.
  std::size_t length = partial_length > 0 ? std::min<std::size_t>(partial_length, part.width) : part.width;
  n = part.offset + 1 + length;
  return key;
}

KeyBytes Completed(const TKeyLayout& layout, KeyBytes key, std::size_t n, bool as_end) {
  CompleteKey(layout, key, n, as_end);
  return key;
}

}  // namespace

KeyBytes LowestKey(const TKeyLayout& layout) { return BoundKey(layout, true); }
KeyBytes HighestKey(const TKeyLayout& layout) { return BoundKey(layout, false); }

void CompleteKey(const TKeyLayout& layout, KeyBytes& key, std::size_t n, bool as_end) {
  // Start keys take the lowest byte at each position and end keys the highest, so the completed
  // prefix covers every key sharing its first n bytes.
  for (std::size_t i = n; i < key.size(); ++i) key[i] = BoundByte(layout, i, !as_end);
}

std::optional<KeyBytes> SuccessorKey(const TKeyLayout& layout, const KeyBytes& key, std::size_t n) {
  KeyBytes next = key;
  // Steps the prefix past every key that starts with it, then completes it as a start key.
  // Example: 01 05 with n = 2 on an ascending part becomes 01 06 followed by lowest bytes.
  if (!Step(layout, next, std::min(n, next.size()), true)) return std::nullopt;
  CompleteKey(layout, next, n, false);
  return next;
}

std::optional<KeyBytes> PredecessorKey(const TKeyLayout& layout, const KeyBytes& key, std::size_t n) {
  KeyBytes prev = key;
  // Mirror of SuccessorKey: step down, then fill with highest bytes so the result is the last key
  // before the prefix.
  if (!Step(layout, prev, std::min(n, prev.size()), false)) return std::nullopt;
  CompleteKey(layout, prev, n, true);
  return prev;
}

std::optional<TKeyRange> ConditionRange(const TKeyLayout& layout, RangeOperator op,
                                        const std::optional<KeyBytes>& constant, std::size_t partial_length,
                                        bool union_half) {
  const TKeyPart& part = FirstPart(layout);
  const bool is_string = part.field.IsString();
  if (!constant) {
    if (!is_string) {
      if (op == RangeOperator::GreaterOrEqual || op == RangeOperator::LessOrEqual) op = RangeOperator::Equal;
      if (op == RangeOperator::Greater || op == RangeOperator::Less) return std::nullopt;
    } else if (op == RangeOperator::Less) {
      return std::nullopt;
    }
  }
  // Mirroring comes after the null rules, so those rules see the operator as written. Everything
  // below, including the null trimming, sees the mirrored one.
  if (part.descending) op = Mirror(op);

  std::size_t n = 0;
  KeyBytes c = ConstantKey(layout, constant, partial_length, n);
  TKeyRange range;
  switch (op) {
    case RangeOperator::Equal:
      // Both ends share the constant's first n bytes and differ only in how the rest is filled.
      range = {Completed(layout, c, n, false), Completed(layout, c, n, true)};
      break;
    case RangeOperator::NotEqual: {
      // One contiguous range cannot express "<> value", so only the null-constant form is handled
      // here.
      if (constant) throw std::invalid_argument("\"<>\" with a value is a union of \"<\" and \">\"");
      // Raising the presence byte to 1 turns the all-zero null key into a non-null one before
      // completion.
      c[part.offset] = 1;
      range = {Completed(layout, c, n, false), Completed(layout, c, n, true)};
      break;
    }
    case RangeOperator::GreaterOrEqual:
      range = {Completed(layout, c, n, false), HighestKey(layout)};
      break;
    case RangeOperator::Greater: {
      // Starts just past every key matching the constant's significant bytes; nothing qualifies
      // when no key can follow them.
      std::optional<KeyBytes> start = SuccessorKey(layout, c, n);
      if (!start) return std::nullopt;
      range = {std::move(*start), HighestKey(layout)};
      break;
    }
    case RangeOperator::LessOrEqual:
      range = {LowestKey(layout), Completed(layout, c, n, true)};
      break;
    case RangeOperator::Less: {
      std::optional<KeyBytes> end = PredecessorKey(layout, c, n);
      if (!end) return std::nullopt;
      range = {LowestKey(layout), std::move(*end)};
      break;
    }
  }
  // Tested on the operator after mirroring.
  const bool open_comparison = op == RangeOperator::Less || op == RangeOperator::Greater;
  const bool closed_comparison = op == RangeOperator::LessOrEqual || op == RangeOperator::GreaterOrEqual;
  if (!is_string && !union_half && (open_comparison || (closed_comparison && constant))) {
    // Nulls stay out: the range is cut to the non-null keys. (Only setting the
    // presence bytes would turn "< lowest value", whose end falls among the nulls,
    // into a range over every value.)
    KeyBytes first_value = LowestKey(layout), last_value = HighestKey(layout);
    first_value[part.offset] = last_value[part.offset] = 1;
    if (layout.Compare(range.start, first_value) < 0) range.start = std::move(first_value);
    if (layout.Compare(range.end, last_value) > 0) range.end = std::move(last_value);
    // Trimming can leave start above end, as in "< v" when v is the lowest value; that range is
    // empty.
    if (layout.Compare(range.start, range.end) > 0) return std::nullopt;
  }
  return range;
}

std::optional<TKeyRange> BetweenRange(const TKeyLayout& layout, const std::optional<KeyBytes>& low,
                                      const std::optional<KeyBytes>& high) {
  const TKeyPart& part = FirstPart(layout);
  // On a string field a null bound becomes the all-zero, one-significant-byte key that ConstantKey
  // gives for null.
  if (!part.field.IsString() && (!low || !high)) return std::nullopt;
  std::size_t n_low = 0, n_high = 0;
  KeyBytes lo = ConstantKey(layout, low, 0, n_low);
  KeyBytes hi = ConstantKey(layout, high, 0, n_high);
  // On a descending part the high value's key sorts first, so the keys and their significant
  // lengths trade places before completion.
  if (part.descending) {
    std::swap(lo, hi);
    std::swap(n_low, n_high);
  }
  return TKeyRange{Completed(layout, lo, n_low, false), Completed(layout, hi, n_high, true)};
}

}  // namespace kiln
