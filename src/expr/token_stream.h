// The byte stream in which an expression tree travels to a database server.
//
// Token records in pre-order: a record, its first operand's subtree, its second
// operand's subtree, then each argument's subtree in list order. A record is a run
// of items, each a 32-bit little-endian length and that many bytes: text; kind (1);
// code (1); optimisation level (1); column name; field number (2); value size (4);
// value bytes (value size); null flag (1); partial length (4); flag, spare byte,
// value type, value subtype (1 each); scale (1); offset of the first operand (4),
// of the second operand (4); argument count (4); offset of the first argument (4).
// Offsets are the byte positions of child records in the stream, 0 when absent.
//
// Servers of version 4.05 (40500) and older number the kinds differently: kinds
// are renumbered on the way out and back (KindForOldServer / KindFromOldServer).
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "expr/exp_token.h"

namespace kiln {

class TDataEngine;

inline constexpr std::int32_t kLastOldKindServerVersion = 40500;

std::vector<std::uint8_t> WriteTokenStream(const TExpToken& root, std::int32_t server_version);

// Rebuilds a tree. A stream that is cut short, has items of the wrong width, more
// than one tree's worth of nesting (kMaxExpressionHeight levels) or bytes left over
// raises KILN_REMOTEINVREQUEST through `engine`.
std::unique_ptr<TExpToken> ReadTokenStream(std::span<const std::uint8_t> stream, std::int32_t server_version,
                                           TDataEngine& engine);

}  // namespace kiln
