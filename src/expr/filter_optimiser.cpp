/*
 * Works out how far indexes can answer a prepared filter tree, what each part is likely to cost,
 * and which operand of each AND chain should run first. Optimise drives the work. ComputeLevels
 * walks the tree bottom-up: LevelOf sets each token's level, and Estimate optionally sets its
 * record count and cost. ReorderChains then brings the best operand of each AND chain to the
 * front. Index conditions come from ConditionOf, which goes to ComparisonCondition or
 * ListCondition; both rely on IndexFor to pick a slot and on ConstantKey to build key bytes. The
 * record count and record size are read once at construction and shared by all estimates.
 */
#include "expr/filter_optimiser.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "engine/index/index_descriptor.h"
#include "engine/table/record_view.h"

namespace kiln {
namespace {

bool IsNot(const TExpToken& token) { return token.kind == TokenKind::UnaryOperator && token.code == exp_code::kNot; }
bool IsSign(const TExpToken& token) {
  return token.kind == TokenKind::UnaryOperator &&
         (token.code == exp_code::kNegate || token.code == exp_code::kUnaryPlus);
}
bool IsBinary(const TExpToken& token, std::uint8_t code) {
  return token.kind == TokenKind::BinaryOperator && token.code == code;
}
bool IsAnd(const TExpToken& token) { return IsBinary(token, exp_code::kAnd); }
bool IsOr(const TExpToken& token) { return IsBinary(token, exp_code::kOr); }
// The case-insensitive flag sits on the comparison or list token, not on its operands; IndexFor
// uses it to require an index of the same case sensitivity.
bool IsCaseInsensitive(const TExpToken& token) { return (token.flag & TExpToken::kCaseInsensitive) != 0; }

// Swapping a comparison's operands must flip its direction: "5 < Qty" holds exactly when "Qty > 5"
// does. "=" and "<>" read the same either way, so they pass through unchanged.
std::uint8_t Mirrored(std::uint8_t code) {
  switch (code) {
    case exp_code::kGreater: return exp_code::kLess;
    case exp_code::kLess: return exp_code::kGreater;
    case exp_code::kGreaterEqual: return exp_code::kLessEqual;
    case exp_code::kLessEqual: return exp_code::kGreaterEqual;
    default: return code;
  }
}

// Only these six comparison codes become index range operators; any other code yields no index
// condition.
std::optional<RangeOperator> RangeOperatorOf(std::uint8_t code) {
  switch (code) {
    case exp_code::kEqual: return RangeOperator::Equal;
    case exp_code::kNotEqual: return RangeOperator::NotEqual;
    case exp_code::kGreater: return RangeOperator::Greater;
    case exp_code::kLess: return RangeOperator::Less;
    case exp_code::kGreaterEqual: return RangeOperator::GreaterOrEqual;
    case exp_code::kLessEqual: return RangeOperator::LessOrEqual;
    default: return std::nullopt;
  }
}

// The field types for which StoreConstant can write a constant, so that a key can be built; wide
// strings and every type not listed are left to the scan.
bool Keyable(const TFieldDefinition& field) {
  switch (field.type) {
    case FieldType::String: return !field.IsWide();
    case FieldType::Date:
    case FieldType::Boolean:
    case FieldType::SmallInt:
    case FieldType::Integer:
    case FieldType::Float:
    case FieldType::BCD:
    case FieldType::Bytes:
    case FieldType::Time:
    case FieldType::Timestamp:
    case FieldType::Word:
    case FieldType::VarBytes:
    case FieldType::LargeInt: return true;
    default: return false;
  }
}

// Writes a constant already in the field's type into a record image, as the
// evaluator holds it (strings verbatim: no blank trimming or case conversion).
void StoreConstant(const TFieldDefinition& field, const TExpToken& constant, TRecordView& record) {
  // The image is zero-filled by the caller. For a string, the byte at the field's offset is set to
  // 1 and the text is copied at ValueOffset; the bytes after it stay zero. Any throw here is
  // caught by ConstantKey, which then reports that no key exists.
  switch (field.type) {
    case FieldType::String: {
      std::string_view text = constant.Text();
      if (text.size() > field.size) throw std::out_of_range("text longer than its column");
      auto bytes = record.MutableBytes();
      bytes[field.offset] = 1;
      std::memcpy(bytes.data() + field.ValueOffset(), text.data(), text.size());
      return;
    }
    case FieldType::Boolean: record.SetBoolean(field, constant.Boolean()); return;
    case FieldType::SmallInt:
    case FieldType::Integer:
    case FieldType::Word:
    case FieldType::LargeInt: record.SetInteger(field, constant.Integer()); return;
    case FieldType::Float: record.SetFloat(field, constant.Float()); return;
    case FieldType::BCD: record.SetBcd(field, constant.Bcd()); return;
    // Date and Time constants are held as integers and narrowed to 32 bits for their setters.
    case FieldType::Date: record.SetDate(field, static_cast<std::int32_t>(constant.Integer())); return;
    case FieldType::Time: record.SetTime(field, static_cast<std::int32_t>(constant.Integer())); return;
    case FieldType::Timestamp: record.SetTimestamp(field, constant.Float()); return;
    case FieldType::Bytes:
    case FieldType::VarBytes: {
      auto bytes = constant.Bytes();
      if (bytes.size() > field.size) throw std::out_of_range("bytes longer than their column");
      record.SetBytes(field, bytes);
      return;
    }
    default: throw std::invalid_argument("no key form");
  }
}

}  // namespace

// Only the root, or the direct child of a root NOT, is turned, and only when the column stands on
// the right alone. For example, "10 < Qty" becomes "Qty > 10" and "NOT (10 >= Qty)" becomes "NOT
// (Qty <= 10)". A comparison with columns on both sides is left as it is.
void TurnRootComparison(TExpToken& root) {
  TExpToken& target = IsNot(root) && root.first ? *root.first : root;
  if (!target.IsComparison() || !target.first || !target.second) return;
  if (!target.second->HasColumn() || target.first->HasColumn()) return;
  std::swap(target.first, target.second);
  target.code = Mirrored(target.code);
}

// Both values are read once here, so every estimate made by this optimiser uses the table size as
// it stood at construction.
TFilterOptimiser::TFilterOptimiser(const TFilterCursor& cursor) : cursor_(cursor) {
  all_records_ = cursor.records->PhysicalRecordCount();
  record_size_ = static_cast<std::int64_t>(cursor.records->RecordSize());
}

// Levels must exist before reordering, because Wins compares them. When operands move, the inner
// AND tokens get different children, so their levels and estimates are computed again.
bool TFilterOptimiser::Optimise(std::unique_ptr<TExpToken>& root, bool estimate) {
  ComputeLevels(*root, estimate);
  bool moved = ReorderChains(root, estimate);
  if (moved) ComputeLevels(*root, estimate);
  return moved;
}

// UPPER or LOWER of a single column counts as that column only in a case-insensitive comparison,
// where folding case does not change the outcome.
const TExpToken* TFilterOptimiser::ColumnOf(const TExpToken& operand, bool case_insensitive) const {
  if (operand.IsColumn()) return &operand;
  if (case_insensitive && operand.kind == TokenKind::FunctionName &&
      (operand.code == exp_code::kUpper || operand.code == exp_code::kLower) && operand.arguments.size() == 1 &&
      operand.arguments[0]->IsColumn())
    return operand.arguments[0].get();
  return nullptr;
}

// Returns the first slot, in Slots() order, whose valid non-text index starts with the field; a
// string field also needs matching case sensitivity. A case-insensitive comparison on a non-string
// field never gets an index.
int TFilterOptimiser::IndexFor(const TExpToken& operand, bool case_insensitive) const {
  if (cursor_.indexes == nullptr) return -1;
  const TExpToken* column = ColumnOf(operand, case_insensitive);
  if (column == nullptr || column->field_number < 1 ||
      static_cast<std::size_t>(column->field_number) > cursor_.fields.size())
    return -1;
  const TFieldDefinition& field = cursor_.fields[static_cast<std::size_t>(column->field_number - 1)];
  if (!Keyable(field)) return -1;
  if (case_insensitive && !field.IsString()) return -1;
  for (int slot : cursor_.indexes->Slots()) {
    const TKeyLayout& layout = cursor_.indexes->Layout(slot);
    if (!layout.Valid() || layout.IsTextIndex() || layout.Parts().empty()) continue;
    if (layout.Parts().front().field.number != field.number) continue;
    if (field.IsString() && layout.CaseInsensitive() != case_insensitive) continue;
    return slot;
  }
  return -1;
}

// Returns true with an empty key for a NULL constant, and for an empty text in an ordered
// comparison against a string index. Otherwise the constant is written into a scratch record image
// and BuildPart makes the first key part; the key kept leaves out the first byte that BuildPart
// writes.
bool TFilterOptimiser::ConstantKey(int slot, const TExpToken& constant, bool ordered,
                                   std::optional<KeyBytes>& key) const {
  if (!constant.IsConstant()) return false;
  if (constant.IsNullConstant() || constant.null_flag) {
    key.reset();
    return true;
  }
  const TKeyLayout& layout = cursor_.indexes->Layout(slot);
  const TKeyPart& part = layout.Parts().front();
  // Ordered text comparisons take a NULL text as the empty one, and an empty text
  // orders where the NULL keys of a string index lie.
  if (ordered && part.field.IsString() && constant.Type() == FieldType::String && constant.Text().empty()) {
    key.reset();
    return true;
  }
  // A constant that needed conversion, or whose type differs from the field's, gets no key, so the
  // comparison falls to the scan.
  if (constant.conversion_flag || constant.value_type != static_cast<std::uint8_t>(part.field.type)) return false;
  std::vector<std::uint8_t> image(static_cast<std::size_t>(part.field.offset) + 1 + part.field.physical_size + 32, 0);
  TRecordView record(image);
  KeyBytes out(static_cast<std::size_t>(part.width) + 1);
  try {
    StoreConstant(part.field, constant, record);
    layout.BuildPart(0, record, out.data());
  } catch (const std::exception&) {
    return false;
  }
  key = KeyBytes(out.begin() + 1, out.end());
  return true;
}

// Builds the ranges for column-versus-constant. A partial length is allowed only with "=" and
// "<>". An ordered comparison with a NULL constant returns the slot with no ranges, which matches
// no record. An empty-text key goes on to ConditionRange without a key.
std::optional<TIndexCondition> TFilterOptimiser::ComparisonCondition(const TExpToken& token) const {
  if (!token.first || !token.second) return std::nullopt;
  auto op = RangeOperatorOf(token.code);
  if (!op) return std::nullopt;
  int slot = IndexFor(*token.first, IsCaseInsensitive(token));
  if (slot < 0) return std::nullopt;
  const bool ordered = *op != RangeOperator::Equal && *op != RangeOperator::NotEqual;
  std::optional<KeyBytes> key;
  if (!ConstantKey(slot, *token.second, ordered, key)) return std::nullopt;
  const TKeyLayout& layout = cursor_.indexes->Layout(slot);
  // A negative partial length is treated as 0.
  auto partial = static_cast<std::size_t>(std::max(token.partial_length, 0));
  if (partial > 0 && ordered) return std::nullopt;
  TIndexCondition condition{slot, {}, false};
  // An ordered comparison with NULL holds for no record.
  if (ordered && token.second->IsNullConstant()) return condition;
  auto add = [&](std::optional<TKeyRange> range) {
    if (range) condition.ranges.push_back(std::move(*range));
  };
  // For example, "Qty <> 5" becomes a below-5 range and an above-5 range, not inverted. A partial
  // "<>" instead becomes the partial "=" range, inverted. "<> NULL" has no key, so it takes the
  // general path below.
  if (*op == RangeOperator::NotEqual && key) {
    if (partial > 0) {
      add(ConditionRange(layout, RangeOperator::Equal, key, partial));
      condition.inverted = true;
    } else {
      add(ConditionRange(layout, RangeOperator::Less, key, 0, true));
      add(ConditionRange(layout, RangeOperator::Greater, key, 0, true));
    }
  } else {
    add(ConditionRange(layout, *op, key, key ? partial : 0));
  }
  return condition;
}

// The first argument is the column operand and every later argument must yield a key, or nothing
// is returned. Only BETWEEN and NOT BETWEEN count as ordered, so an empty text turns into a
// missing key only for those.
std::optional<TIndexCondition> TFilterOptimiser::ListCondition(const TExpToken& token) const {
  const auto& args = token.arguments;
  if (args.size() < 2) return std::nullopt;
  int slot = IndexFor(*args[0], IsCaseInsensitive(token));
  if (slot < 0) return std::nullopt;
  const bool ordered = token.code == exp_code::kBetween || token.code == exp_code::kNotBetween;
  bool null_bound = false;
  std::vector<std::optional<KeyBytes>> keys(args.size() - 1);
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!ConstantKey(slot, *args[i], ordered, keys[i - 1])) return std::nullopt;
    null_bound = null_bound || args[i]->IsNullConstant() || args[i]->null_flag;
  }
  const TKeyLayout& layout = cursor_.indexes->Layout(slot);
  TIndexCondition condition{slot, {}, false};
  auto add = [&](std::optional<TKeyRange> range) {
    if (range) condition.ranges.push_back(std::move(*range));
  };
  switch (token.code) {
    case exp_code::kIn:
    case exp_code::kNotIn:
      // NOT IN is every live record outside the "=" ranges (a record equal to none).
      for (const auto& key : keys) add(ConditionRange(layout, RangeOperator::Equal, key));
      // IN with two constants gives two "=" ranges; NOT IN gives the same ranges, inverted.
      condition.inverted = token.code == exp_code::kNotIn;
      return condition;
    case exp_code::kBetween:
    case exp_code::kNotBetween:
      if (keys.size() != 2) return std::nullopt;
      condition.inverted = token.code == exp_code::kNotBetween;
      // A NULL bound makes BETWEEN false for every record.
      if (null_bound) return condition;
      // With both bounds present, NOT BETWEEN 10 AND 20 becomes the below-10 and above-20 ranges,
      // not inverted. A missing bound leaves it as an inverted BetweenRange.
      if (token.code == exp_code::kNotBetween && keys[0] && keys[1]) {
        condition.inverted = false;
        add(ConditionRange(layout, RangeOperator::Less, keys[0], 0, true));
        add(ConditionRange(layout, RangeOperator::Greater, keys[1], 0, true));
        return condition;
      }
      add(BetweenRange(layout, keys[0], keys[1]));
      return condition;
    default: return std::nullopt;
  }
}

// Only comparison tokens and extended binary tokens are passed on; ListCondition still rejects
// extended codes other than the four list operators.
std::optional<TIndexCondition> TFilterOptimiser::ConditionOf(const TExpToken& token) const {
  if (token.IsComparison()) return ComparisonCondition(token);
  if (token.kind == TokenKind::ExtendedBinaryOperator) return ListCondition(token);
  return std::nullopt;
}

namespace {

// The TEXTSEARCH of a term: the function itself, or the "= TRUE" comparison the
// verifier makes of it where a condition is expected.
const TExpToken* TextSearchTerm(const TExpToken& token) {
  // Unwraps "x = TRUE" only when the right side is a non-NULL Boolean constant that is true; any
  // other term must itself be a two-argument TEXTSEARCH.
  const TExpToken* term = &token;
  if (token.IsComparison() && token.code == exp_code::kEqual && token.first && token.second &&
      token.second->IsConstant() && !token.second->IsNullConstant() &&
      token.second->Type() == FieldType::Boolean && token.second->Boolean())
    term = token.first.get();
  if (term->kind != TokenKind::FunctionName || term->code != exp_code::kTextSearch || term->arguments.size() != 2)
    return nullptr;
  return term;
}

}  // namespace

// Needs a non-NULL constant search text and a column inside the field list that the text index
// covers. Each word gets one range, and whether the index alone decides comes from the word
// lookup.
std::optional<TTextSearchCondition> TFilterOptimiser::TextSearchOf(const TExpToken& token) const {
  const TExpToken* term = TextSearchTerm(token);
  if (term == nullptr) return std::nullopt;
  const TExpToken& search = *term->arguments[0];
  const TExpToken& column = *term->arguments[1];
  if (cursor_.indexes == nullptr || !search.IsConstant() || search.IsNullConstant() || search.null_flag ||
      !column.IsColumn() || column.field_number < 1 ||
      static_cast<std::size_t>(column.field_number) > cursor_.fields.size())
    return std::nullopt;
  const TFieldDefinition& field = cursor_.fields[static_cast<std::size_t>(column.field_number - 1)];
  std::vector<int> text_fields = cursor_.indexes->TextIndexFields();
  if (std::find(text_fields.begin(), text_fields.end(), field.number) == text_fields.end()) return std::nullopt;
  TTextSearchWords words = cursor_.indexes->TextSearchWords(search.Text());
  // Without a word to look up the index has nothing to say; the scan decides.
  if (words.words.empty()) return std::nullopt;
  TTextSearchCondition condition;
  condition.complete = words.complete;
  for (const std::string& word : words.words) condition.word_ranges.push_back(TextSearchRange(field.number, word));
  return condition;
}

// Child levels must already be set, as ComputeLevels does bottom-up. For example, AND of levels 2
// and 0 is 1, while OR of the same is 0. TEXTSEARCH is checked before the index conditions and
// gets 2 or 1 depending on whether the word lookup is complete.
std::uint8_t TFilterOptimiser::LevelOf(const TExpToken& token) const {
  if (!token.HasColumn()) return kOptimisationFull;
  if (IsNot(token)) return token.first->optimisation_level > 0 ? kOptimisationPartial : kOptimisationNone;
  if (IsSign(token)) return token.first->optimisation_level;
  if (IsAnd(token) || IsOr(token)) {
    std::uint8_t l = token.first->optimisation_level, r = token.second->optimisation_level;
    if (l == kOptimisationFull && r == kOptimisationFull) return kOptimisationFull;
    if (IsAnd(token)) return l == 0 && r == 0 ? kOptimisationNone : kOptimisationPartial;
    return l > 0 && r > 0 ? kOptimisationPartial : kOptimisationNone;
  }
  if (auto text = TextSearchOf(token)) return text->complete ? kOptimisationFull : kOptimisationPartial;
  auto condition = ConditionOf(token);
  if (!condition) return kOptimisationNone;
  if (token.IsComparison() && token.code == exp_code::kNotEqual && token.partial_length > 0)
    return kOptimisationPartial;
  return kOptimisationFull;
}

// Recurses only into first and second, and only below tokens that have columns; function and list
// arguments get no levels of their own. Estimate runs after the level is set because it reads it,
// and EstimateAnd may lower a child's level.
void TFilterOptimiser::ComputeLevels(TExpToken& token, bool estimate) {
  if (token.HasColumn()) {
    if (token.first) ComputeLevels(*token.first, estimate);
    if (token.second) ComputeLevels(*token.second, estimate);
  }
  token.optimisation_level = LevelOf(token);
  if (estimate) Estimate(token);
}

// Adds up the key counts of the ranges; inversion is applied by the caller, not here.
std::int64_t TFilterOptimiser::CountIn(const TIndexCondition& condition) const {
  std::int64_t count = 0;
  for (const auto& range : condition.ranges)
    count += cursor_.indexes->CountKeysInRange(condition.slot, range.start, range.end);
  return count;
}

// Example: an index condition over 1000 keys of length 10 on an uncompressed index costs
// 1000*10*130/100 = 13000. If inverted with 50000 records, it expects 49000 records and adds 49000
// record reads to that cost.
void TFilterOptimiser::Estimate(TExpToken& token) {
  auto set = [&](std::int64_t count, std::int64_t cost) {
    token.estimated_records = static_cast<std::int32_t>(std::clamp<std::int64_t>(count, 0, INT32_MAX));
    token.estimated_cost = cost;
  };
  const std::int64_t scan_all = all_records_ * record_size_;
  if (!token.HasColumn()) return set(all_records_, 0);
  if (token.optimisation_level == kOptimisationNone) return set(all_records_, scan_all);
  if (IsNot(token)) {
    // NOT expects the records its operand rejects, and pays its operand's cost plus reading each
    // of those records.
    std::int64_t count = all_records_ - token.first->estimated_records;
    return set(count, token.first->estimated_cost + std::max<std::int64_t>(count, 0) * record_size_);
  }
  if (IsSign(token)) return set(token.first->estimated_records, token.first->estimated_cost);
  if (IsAnd(token)) return EstimateAnd(token);
  if (IsOr(token)) {
    return set(std::min<std::int64_t>(all_records_, std::int64_t{token.first->estimated_records} +
                                                        token.second->estimated_records),
               token.first->estimated_cost + token.second->estimated_cost);
  }
  if (auto text = TextSearchOf(token)) return EstimateTextSearch(token, *text);
  auto condition = ConditionOf(token);
  if (!condition) return set(all_records_, scan_all);
  const TKeyLayout& layout = cursor_.indexes->Layout(condition->slot);
  std::int64_t keys = CountIn(*condition);
  std::int64_t percent = cursor_.indexes->Compressed(condition->slot) ? 140 : 130;
  std::int64_t cost = keys * layout.KeyLength() * percent / 100;
  if (!condition->inverted) return set(keys, cost);
  std::int64_t others = std::max<std::int64_t>(all_records_ - keys, 0);
  set(others, cost + others * record_size_);
}

// Expects as many records as the rarest word has keys. For example, words with 300 and 40 keys
// give 340 keys at text-key cost, 40 records, and 40 record reads more when the lookup is not
// complete.
void TFilterOptimiser::EstimateTextSearch(TExpToken& token, const TTextSearchCondition& condition) {
  std::int64_t keys = 0, rarest = all_records_;
  for (const auto& range : condition.word_ranges) {
    std::int64_t count = cursor_.indexes->CountKeysInRange(kTextIndexSlot, range.start, range.end);
    keys += count;
    rarest = std::min(rarest, count);
  }
  std::int64_t percent = cursor_.indexes->Compressed(kTextIndexSlot) ? 140 : 130;
  std::int64_t cost = keys * static_cast<std::int64_t>(TKeyLayout::TextIndex().KeyLength()) * percent / 100;
  if (!condition.complete) cost += rarest * record_size_;
  token.estimated_records = static_cast<std::int32_t>(std::clamp<std::int64_t>(rarest, 0, INT32_MAX));
  token.estimated_cost = cost;
}

// Example with a record size of 100: the left side costs 500 for 10 records and the right costs
// 5000. Scanning the left's 10 records costs 1000, which is less than 5000, so the right drops to
// level 0 with 10 records at cost 1000. Equal costs demote nothing. Only the demoted token
// changes, not the tokens below it.
void TFilterOptimiser::EstimateAnd(TExpToken& token) {
  TExpToken& left = *token.first;
  TExpToken& right = *token.second;
  auto demote = [&](TExpToken& cheap, TExpToken& dear) {
    std::int64_t scan = std::int64_t{cheap.estimated_records} * record_size_;
    if (scan < dear.estimated_cost) {
      dear.optimisation_level = kOptimisationNone;
      dear.estimated_records = cheap.estimated_records;
      dear.estimated_cost = scan;
    }
  };
  if (left.estimated_cost < right.estimated_cost) demote(left, right);
  else if (right.estimated_cost < left.estimated_cost) demote(right, left);
  // The level is taken again because demotion may have changed a child's level.
  token.optimisation_level = LevelOf(token);
  token.estimated_records = std::min(left.estimated_records, right.estimated_records);
  token.estimated_cost = left.estimated_cost + right.estimated_cost;
}

namespace {

// The operands of the AND chain rooted at `token`, in evaluation order.
void CollectChain(std::unique_ptr<TExpToken>& token, std::vector<std::unique_ptr<TExpToken>*>& operands) {
  if (IsAnd(*token)) {
    CollectChain(token->first, operands);
    CollectChain(token->second, operands);
  } else {
    operands.push_back(&token);
  }
}

// With estimates and different costs, the cheaper operand wins unless it is at level 0 and the
// dearer one is indexed. For example, cost 100 at level 0 loses to cost 900 at level 2. Otherwise
// the higher level wins, and a tie keeps the earlier operand.
bool Wins(const TExpToken& a, const TExpToken& b, bool estimate) {
  if (estimate && a.estimated_cost != b.estimated_cost) {
    const TExpToken& cheaper = a.estimated_cost < b.estimated_cost ? a : b;
    const TExpToken& dearer = &cheaper == &a ? b : a;
    if (cheaper.optimisation_level > 0 || dearer.optimisation_level == 0) return &cheaper == &a;
    return &dearer == &a;
  }
  return a.optimisation_level > b.optimisation_level;
}

}  // namespace

// Chain operands are reordered inside first. Then one swap puts the winner first; the old first
// operand takes the winner's place and the rest keep their order.
bool TFilterOptimiser::ReorderChains(std::unique_ptr<TExpToken>& token, bool estimate) {
  bool moved = false;
  if (IsAnd(*token)) {
    std::vector<std::unique_ptr<TExpToken>*> operands;
    CollectChain(token, operands);
    for (auto* operand : operands) moved |= ReorderChains(*operand, estimate);
    std::size_t winner = 0;
    for (std::size_t i = 1; i < operands.size(); ++i)
      if (Wins(**operands[i], **operands[winner], estimate)) winner = i;
    if (winner != 0) {
      std::swap(*operands[0], *operands[winner]);
      moved = true;
    }
    return moved;
  }
  // Going through non-AND tokens with columns lets AND chains under OR, NOT or comparisons be
  // reordered too.
  if (token->first && token->first->HasColumn()) moved |= ReorderChains(token->first, estimate);
  if (token->second && token->second->HasColumn()) moved |= ReorderChains(token->second, estimate);
  return moved;
}

}  // namespace kiln
