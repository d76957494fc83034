/*
 * TArxOrder copies each row's key values out of the result set, sorts the row numbers by them and
 * keeps the mapping both ways, rank to row and row to rank. Rebuild must run before Size, RowAt,
 * RankOf or InScope are used, and again after rows change, because keys_ is a copy taken at that
 * moment. Scope keys are built by KeyOfText, which parses the caller's texts by each key field's
 * value kind. InScope compares a row's stored key with the top and bottom keys using the same
 * CompareValues as the sort, so scope and sort order agree.
 */
#include "arx/engine/arx_order.h"

#include <algorithm>
#include <cstdlib>
#include <numeric>

#include "arx/engine/arx_failure.h"
#include "platform/ansi_text.h"
#include "platform/date_time.h"

namespace arx {
namespace {

using Kind = TArxValue::Kind;
// Converts a date-only timestamp's day number to milliseconds; for example, day 2 becomes
// 172800000.
constexpr double kMSecsPerDay = 86400000.0;

// Only trailing blanks are dropped, so "AB  " equals "AB" but " AB" does not.
std::string_view RightTrimmed(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// std::string::compare may return any negative or positive int; this maps it to -1, 0 or 1 so
// callers can negate it for descending parts.
int Sign(int value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

// Nulls first; texts by bytes (upper case when `case_insensitive`); `cut` compares the
// left text cut to the right one's length.
int CompareValues(const TArxValue& a, const TArxValue& b, bool case_insensitive, bool cut) {
  // Gives -1 when only a is null, 1 when only b is null and 0 when both are. For example, a null
  // and b not null gives 0 - 1 = -1.
  if (a.IsNull() || b.IsNull()) return static_cast<int>(!a.IsNull()) - static_cast<int>(!b.IsNull());
  if (a.kind == Kind::kText || a.kind == Kind::kBinary) {
    // Bytes keep their trailing blanks; only texts are trimmed.
    std::string_view left = a.kind == Kind::kText ? RightTrimmed(a.text) : std::string_view(a.text);
    const std::string_view right = b.kind == Kind::kText ? RightTrimmed(b.text) : std::string_view(b.text);
    // Only the left side is cut. "Smith" against "Sm" becomes "Sm" and compares equal, while a
    // shorter "S" still sorts before "Sm".
    if (cut && left.size() > right.size()) left = left.substr(0, right.size());
    if (case_insensitive) return Sign(kiln::AnsiUpperCase(left).compare(kiln::AnsiUpperCase(right)));
    return Sign(left.compare(right));
  }
  // Every other kind compares by its number member.
  return a.number < b.number ? -1 : (a.number > b.number ? 1 : 0);
}

// A blank text is null for every kind but texts and bytes.
std::optional<TArxValue> ValueOfText(Kind kind, const std::string& text) {
  // Parsing uses the trimmed text; texts and bytes keep the caller's untrimmed text.
  const std::string trimmed = kiln::Trim(text);
  // A blank key for a number or date field therefore selects nulls, which sort first.
  if (trimmed.empty() && kind != Kind::kText && kind != Kind::kBinary) return TArxValue::Null();
  switch (kind) {
    case Kind::kText: return TArxValue::Text(text);
    case Kind::kBinary: return TArxValue::Binary(text);
    case Kind::kNumber: {
      char* end = nullptr;
      const double value = std::strtod(trimmed.c_str(), &end);
      // Rejects a partial parse: for "12abc", strtod stops at 'a', so the result is nullopt.
      if (trimmed.empty() || end != trimmed.c_str() + trimmed.size()) return std::nullopt;
      return TArxValue::Number(value);
    }
    case Kind::kLogical: {
      const std::string upper = kiln::AnsiUpperCase(trimmed);
      if (upper == "T" || upper == "TRUE" || upper == "1" || upper == "Y") return TArxValue::Logical(true);
      if (upper == "F" || upper == "FALSE" || upper == "0" || upper == "N") return TArxValue::Logical(false);
      return std::nullopt;
    }
    case Kind::kDate:
      if (const auto day = kiln::ParseDateText(trimmed)) return TArxValue::Date(*day);
      return std::nullopt;
    case Kind::kTime:
      if (const auto msecs = kiln::ParseTimeText(trimmed)) return TArxValue::Time(*msecs);
      return std::nullopt;
    case Kind::kTimestamp:
      if (const auto msecs = kiln::ParseTimestampText(trimmed)) return TArxValue::Timestamp(*msecs);
      if (const auto day = kiln::ParseDateText(trimmed)) return TArxValue::Timestamp(*day * kMSecsPerDay);
      return std::nullopt;
    // A non-blank text for a null-kind field yields nullopt, which KeyOfText reports as
    // ARX_INVALID_ARGUMENT.
    case Kind::kNull: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

TArxOrder::TArxOrder(std::string name, std::vector<TArxKeyPart> parts, bool temporary)
    : name_(std::move(name)), parts_(std::move(parts)), temporary_(temporary) {}

std::string TArxOrder::Expression(const TArxResultSet& rows) const {
  std::string expression;
  for (const TArxKeyPart& part : parts_) {
    if (!expression.empty()) expression += ";";
    expression += rows.Fields()[part.field].name;
  }
  return expression;
}

void TArxOrder::Rebuild(const TArxResultSet& rows) {
  const std::uint32_t count = rows.RowCount();
  // Values are copied once here so the sort and the scope tests never decode records again.
  keys_.assign(count, {});
  for (std::uint32_t row = 0; row < count; ++row) {
    keys_[row].reserve(parts_.size());
    for (const TArxKeyPart& part : parts_) keys_[row].push_back(rows.Value(row, part.field));
  }
  by_rank_.resize(count);
  std::iota(by_rank_.begin(), by_rank_.end(), 0u);
  // stable_sort keeps equal keys in row order.
  std::stable_sort(by_rank_.begin(), by_rank_.end(),
                   [this](std::uint32_t a, std::uint32_t b) { return CompareRows(a, b) < 0; });
  rank_of_.assign(count, 0);
  // Inverts the permutation. For example, by_rank_ {2,0,1} gives rank_of_ {1,2,0}.
  for (std::uint32_t rank = 0; rank < count; ++rank) rank_of_[by_rank_[rank]] = rank;
}

int TArxOrder::CompareRows(std::uint32_t a, std::uint32_t b) const {
  for (std::size_t i = 0; i < parts_.size(); ++i) {
    const int order = CompareValues(keys_[a][i], keys_[b][i], parts_[i].case_insensitive, false);
    // The first part that differs decides. Negating it for a descending part also moves nulls to
    // the end.
    if (order != 0) return parts_[i].descending ? -order : order;
  }
  return 0;
}

TArxScopeKey TArxOrder::KeyOfText(const TArxResultSet& rows, const std::vector<std::string>& values,
                                  bool partial) const {
  // Fewer values than parts is allowed; the values cover only the leading key fields.
  if (values.size() > parts_.size()) {
    throw ArxFailure(ARX_INVALID_ARGUMENT, "The key has more values than the index " + name_ + " has fields.");
  }
  TArxScopeKey key;
  key.partial = partial;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const TArxFieldDef& def = rows.Fields()[parts_[i].field];
    const std::optional<TArxValue> value = ValueOfText(TArxFieldCodec::ValueKind(def.type), values[i]);
    if (!value) throw ArxFailure(ARX_INVALID_ARGUMENT, "\"" + values[i] + "\" is not a valid key value for " + def.name + ".");
    key.values.push_back(*value);
  }
  return key;
}

int TArxOrder::CompareToKey(std::uint32_t row, const TArxScopeKey& key) const {
  for (std::size_t i = 0; i < key.values.size(); ++i) {
    // Only the last value of a partial key is cut; earlier values compare whole.
    const bool cut = key.partial && i + 1 == key.values.size();
    const int order = CompareValues(keys_[row][i], key.values[i], parts_[i].case_insensitive, cut);
    if (order != 0) return parts_[i].descending ? -order : order;
  }
  return 0;
}

bool TArxOrder::InScope(std::uint32_t row) const {
  // Both bounds are inclusive in the order's direction, and a missing bound does not limit the
  // scope.
  if (top_ && CompareToKey(row, *top_) < 0) return false;
  if (bottom_ && CompareToKey(row, *bottom_) > 0) return false;
  return true;
}

}  // namespace arx
