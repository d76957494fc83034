/*
 * Type-checks a parsed expression tree and stamps each token with its result type, subtype, size
 * and scale. Verify stores its two flags in members first, because Passes reads the NULL-constant
 * flag and RewriteBooleanTerm reads the rewrite flag during the recursive walk. VerifyToken then
 * descends through columns (resolved by the resolver callback), operators and functions, checking
 * each operand against an allowed type set from the helper tables in the anonymous namespace.
 * String constants beside a date, time or timestamp are retyped in place, and bare truth-valued
 * terms are wrapped as "term = TRUE". Every failure is reported through context_.Raise with the
 * offending token's line and column.
 */
#include "expr/expression_verifier.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "platform/ansi_text.h"
#include "platform/date_time.h"

namespace kiln {
namespace {

using N = ValueTypeName;
namespace tc = type_class;

// Result type bundle that the typing helpers return and Assign copies onto a token with SetType;
// scale only matters for BCD.
struct ValueTypeInfo {
  FieldType type = FieldType::Unknown;
  std::uint8_t subtype = 0;
  std::uint32_t size = 0;
  std::uint8_t scale = 0;
};

// Empty when ValueTypeNameOf has no name for the type and subtype pair; RightOperands treats that
// case as a NULL left side.
std::optional<N> NameOf(const TExpToken& token) { return ValueTypeNameOf(token.value_type, token.value_subtype); }

bool Is(const TExpToken& token, TValueTypeSet set) { return set.Contains(token.value_type, token.value_subtype); }

// A value_type of 0 marks a token that has no type yet, such as a NULL constant.
bool IsNullTyped(const TExpToken& token) { return token.value_type == 0; }

// Only a non-NULL String constant is a candidate for retyping as a date, time or timestamp.
bool IsStringConstant(const TExpToken& token) {
  return token.IsConstant() && !token.null_flag && token.Type() == FieldType::String;
}

void Assign(TExpToken& token, const ValueTypeInfo& info) { token.SetType(info.type, info.subtype, info.size, info.scale); }

ValueTypeInfo InfoOf(const TExpToken& token) {
  return {token.Type(), token.value_subtype, token.value_size, token.scale};
}

// The size comes from PhysicalSizeOf with a declared size of 0, and the scale stays 0.
ValueTypeInfo Fixed(FieldType type, std::uint8_t subtype = 0) { return {type, subtype, PhysicalSizeOf(type, subtype, 0)}; }

bool IsCurrency(const TExpToken& token) { return NameOf(token) == N::Currency; }

// +, -, * on two numbers.
ValueTypeInfo NumericResult(const TExpToken& a, const TExpToken& b) {
  // Float and Currency take precedence over BCD, BCD over LargeInt, and LargeInt over Integer. For
  // example, Integer + Currency gives Float with the money subtype, and a BCD of scale 2 times a
  // BCD of scale 4 gives BCD size 34, scale 4.
  if (Is(a, {N::Float, N::Currency}) || Is(b, {N::Float, N::Currency}))
    return Fixed(FieldType::Float, IsCurrency(a) || IsCurrency(b) ? field_subtype::kMoney : 0);
  if (Is(a, {N::Bcd}) || Is(b, {N::Bcd})) return {FieldType::BCD, 0, 34, std::max(a.scale, b.scale)};
  if (Is(a, {N::LargeInt}) || Is(b, {N::LargeInt})) return Fixed(FieldType::LargeInt);
  return Fixed(FieldType::Integer);
}

// Clamps a 64-bit size to the int32 maximum; for example, 5,000,000,000 becomes 2,147,483,647.
std::uint32_t SaturatedSize(std::uint64_t size) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(size, std::numeric_limits<std::int32_t>::max()));
}

// String sizes include one terminator byte (FieldListResolver adds it), so the sum minus one keeps
// a single terminator. Sizes 11 and 6 (10 and 5 characters) give 16. A Memo or Blob on either side
// makes the result a memo blob.
ValueTypeInfo TextConcatenation(const TExpToken& a, const TExpToken& b) {
  if (Is(a, {N::Memo, N::Blob}) || Is(b, {N::Memo, N::Blob})) return Fixed(FieldType::Blob, field_subtype::kMemo);
  std::uint64_t size = std::uint64_t{a.value_size} + b.value_size;
  return {FieldType::String, 0, SaturatedSize(size > 0 ? size - 1 : 0)};
}

// Looks for a rule only with the operands in the given order. VerifyBinary retries with them
// swapped, so pairs such as Integer + Date are found through their Date + Integer rule.
std::optional<ValueTypeInfo> ResultInOrder(std::uint8_t code, const TExpToken& a, const TExpToken& b) {
  switch (code) {
    case exp_code::kAdd:
      if (Is(a, tc::kText | tc::kPlainBlob) && Is(b, tc::kText | tc::kPlainBlob)) return TextConcatenation(a, b);
      if (Is(a, tc::kTemporal) && Is(b, tc::kInteger)) return InfoOf(a);
      if (Is(a, tc::kNumeric) && Is(b, tc::kNumeric)) return NumericResult(a, b);
      return std::nullopt;
    case exp_code::kSubtract:
      // A difference of two dates, or of two times, is typed Integer.
      if (Is(a, {N::Date}) && Is(b, {N::Date})) return Fixed(FieldType::Integer);
      if (Is(a, {N::Time}) && Is(b, {N::Time})) return Fixed(FieldType::Integer);
      // Timestamp minus any temporal value is typed Float.
      if (Is(a, {N::Timestamp}) && Is(b, tc::kTemporal)) return Fixed(FieldType::Float);
      if (Is(a, tc::kTemporal) && Is(b, tc::kInteger)) return InfoOf(a);
      if (Is(a, tc::kNumeric) && Is(b, tc::kNumeric)) return NumericResult(a, b);
      return std::nullopt;
    case exp_code::kMultiply:
      if (Is(a, tc::kNumeric) && Is(b, tc::kNumeric)) return NumericResult(a, b);
      return std::nullopt;
    case exp_code::kDivide:
      // Integer / Integer is typed Float rather than Integer.
      if (Is(a, tc::kInteger) && Is(b, tc::kInteger)) return Fixed(FieldType::Float);
      if (Is(a, {N::Float, N::Currency}) || Is(b, {N::Float, N::Currency})) return NumericResult(a, b);
      // BCD divided by BCD or an integer stays BCD through NumericResult. Because of the swapped
      // retry, Integer / BCD also resolves here.
      if (Is(a, {N::Bcd}) && Is(b, tc::kInteger | TValueTypeSet{N::Bcd})) return NumericResult(a, b);
      return std::nullopt;
    case exp_code::kMod:
      if (Is(a, tc::kInteger) && Is(b, tc::kInteger))
        return Fixed(Is(a, {N::LargeInt}) || Is(b, {N::LargeInt}) ? FieldType::LargeInt : FieldType::Integer);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Numerics order against any numeric, and binary types against any type. All other types fall back
// to their equality partners.
TValueTypeSet OrderPartners(std::uint8_t type, std::uint8_t subtype) {
  auto name = ValueTypeNameOf(type, subtype);
  if (!name) return {};
  if (tc::kNumeric.Contains(*name)) return tc::kNumeric;
  if (tc::kBinary.Contains(*name)) return tc::kAll;
  return EqualityPartners(type, subtype);
}

// Allowed right side of "+": integers after a temporal value, text or plain blob after text, and
// temporal or numeric values after an integer.
TValueTypeSet PlusPartners(N name) {
  if (tc::kTemporal.Contains(name)) return tc::kInteger;
  if (tc::kText.Contains(name)) return tc::kText | tc::kPlainBlob;
  if (tc::kInteger.Contains(name)) return tc::kTemporal | tc::kNumeric;
  if (tc::kNumeric.Contains(name)) return tc::kNumeric;
  return {};
}

// Allowed right side of "-": a date takes a date or an integer, a time takes a time or an integer,
// and a timestamp takes any temporal value or an integer.
TValueTypeSet MinusPartners(N name) {
  switch (name) {
    case N::Date: return TValueTypeSet{N::Date} | tc::kInteger;
    case N::Time: return TValueTypeSet{N::Time} | tc::kInteger;
    case N::Timestamp: return tc::kTemporal | tc::kInteger;
    default: return tc::kNumeric.Contains(name) ? tc::kNumeric : TValueTypeSet{};
  }
}

// Left operand classes of the binary operators.
TValueTypeSet LeftOperands(std::uint8_t code) {
  switch (code) {
    case exp_code::kEqual:
    case exp_code::kNotEqual:
      return tc::kAll;
    case exp_code::kGreater:
    case exp_code::kLess:
    case exp_code::kGreaterEqual:
    case exp_code::kLessEqual:
      return tc::kAll - TValueTypeSet{N::Boolean, N::Graphic};
    case exp_code::kAnd:
    case exp_code::kOr:
      return {N::Boolean};
    case exp_code::kAdd:
      return tc::kStrings | TValueTypeSet{N::Date, N::Blob, N::Memo, N::Time, N::Timestamp} | tc::kNumeric;
    case exp_code::kSubtract:
      return TValueTypeSet{N::Date, N::Time, N::Timestamp} | tc::kNumeric;
    case exp_code::kMultiply:
    case exp_code::kDivide:
      return tc::kNumeric;
    case exp_code::kMod:
      return tc::kInteger;
    default:
      return {};
  }
}

// The allowed right side depends on the already verified left operand's type, not only on the
// operator.
TValueTypeSet RightOperands(std::uint8_t code, const TExpToken& left) {
  auto name = NameOf(left);
  if (!name) return tc::kAll;  // a NULL left side says nothing about the right one
  switch (code) {
    case exp_code::kEqual:
    case exp_code::kNotEqual:
      return EqualityPartners(left.value_type, left.value_subtype);
    case exp_code::kGreater:
    case exp_code::kLess:
    case exp_code::kGreaterEqual:
    case exp_code::kLessEqual:
      return OrderPartners(left.value_type, left.value_subtype);
    case exp_code::kAnd:
    case exp_code::kOr:
      return {N::Boolean};
    case exp_code::kAdd:
      return PlusPartners(*name);
    case exp_code::kSubtract:
      return MinusPartners(*name);
    case exp_code::kMultiply:
    case exp_code::kDivide:
      return tc::kNumeric;
    case exp_code::kMod:
      return tc::kInteger;
    default:
      return {};
  }
}

// True for tokens that already form boolean logic (extended operators, NOT, comparisons, AND, OR).
// RewriteBooleanTerm leaves such tokens alone.
bool IsLogical(const TExpToken& token) {
  if (token.kind == TokenKind::ExtendedBinaryOperator) return true;
  if (token.kind == TokenKind::UnaryOperator) return token.code == exp_code::kNot;
  if (token.kind == TokenKind::BinaryOperator || token.kind == TokenKind::CompareOperator)
    return token.IsComparison() || token.code == exp_code::kAnd || token.code == exp_code::kOr;
  return false;
}

// A date or time constant holding `value`, when the text could be read.
template <typename Value>
bool SetTemporal(TExpToken& constant, FieldType type, int size, const std::optional<Value>& value) {
  // An empty optional means the text could not be read; the caller then reports a type failure.
  if (!value) return false;
  constant.SetType(type, 0, size);
  constant.SetInteger(*value);
  return true;
}

// The temporal retyping of a text: the date, time or timestamp it stands for.
bool RetypeText(TExpToken& constant, FieldType type) {
  std::string text(constant.Text());
  switch (type) {
    case FieldType::Date:
      return SetTemporal(constant, FieldType::Date, 4, ParseDateText(text));
    case FieldType::Time:
      return SetTemporal(constant, FieldType::Time, 4, ParseTimeText(text));
    case FieldType::Timestamp:
      // A timestamp is stored as a float with size 8, whereas dates and times are stored as
      // integers with size 4.
      if (auto msecs = ParseTimestampText(text)) {
        constant.SetType(FieldType::Timestamp, 0, 8);
        constant.SetFloat(*msecs);
        return true;
      }
      return false;
    default:
      return false;
  }
}

}  // namespace

// Date and Timestamp compare with each other, Blob and Graphic with nothing, and Boolean with
// Boolean and the integers. An unnamed type accepts every partner.
TValueTypeSet EqualityPartners(std::uint8_t type, std::uint8_t subtype) {
  auto name = ValueTypeNameOf(type, subtype);
  if (!name) return tc::kAll;
  switch (*name) {
    case N::Date:
    case N::Timestamp:
      return {N::Date, N::Timestamp};
    case N::Blob:
    case N::Graphic:
      return {};
    case N::Boolean:
      return TValueTypeSet{N::Boolean} | tc::kInteger;
    case N::Float:
    case N::Currency:
    case N::Bcd:
      return tc::kNumeric;
    case N::Bytes:
    case N::VarBytes:
      return tc::kBinary;
    case N::Time:
      return {N::Time};
    default:
      if (tc::kText.Contains(*name)) return tc::kText | tc::kPlainBlob;
      // Non-text names that reach this default branch are the integer types.
      return TValueTypeSet{N::Boolean} | tc::kNumeric;  // the integers
  }
}

// The resolver owns its copy of the field list. The first field whose name matches by SameText
// sets the column's number and type.
TColumnResolver FieldListResolver(std::vector<TFieldDefinition> fields) {
  return [fields = std::move(fields)](TExpToken& column) {
    for (const TFieldDefinition& field : fields) {
      if (!SameText(field.name, column.column_name)) continue;
      column.field_number = static_cast<std::int16_t>(field.number);
      // String columns get one extra byte for the terminator, matching the size arithmetic in
      // TextConcatenation and REPEAT.
      std::uint32_t size = field.type == FieldType::String ? field.size + 1u
                                                           : PhysicalSizeOf(field.type, field.subtype, field.size);
      // Decimals become the token's scale only for BCD columns.
      column.SetType(field.type, field.subtype, size, field.type == FieldType::BCD ? field.decimals : 0);
      return true;
    }
    return false;
  };
}

TExpressionVerifier::TExpressionVerifier(TExpressionContext context, TColumnResolver resolver,
                                         TFunctionLookup find_function)
    : context_(std::move(context)), resolver_(std::move(resolver)), find_function_(std::move(find_function)) {}

// The root is passed by reference to the unique_ptr because RewriteBooleanTerm may replace it with
// a new "= TRUE" node.
void TExpressionVerifier::Verify(std::unique_ptr<TExpToken>& root, bool allow_null_constants,
                                 bool rewrite_boolean_terms) {
  allow_null_constants_ = allow_null_constants;
  rewrite_boolean_terms_ = rewrite_boolean_terms;
  VerifyToken(*root);
  RewriteBooleanTerm(root);
}

// Allows NULL constants and rewrites bare truth terms, so a truth-typed column used as the whole
// filter becomes "column = TRUE" and then passes the Boolean check.
void TExpressionVerifier::VerifyFilter(std::unique_ptr<TExpToken>& root) {
  Verify(root, true, true);
  if (root->Type() != FieldType::Boolean) context_.Raise(context_.context_phrase + " must be a boolean expression", 0, 0);
}

// ---------------------------------------------------------------------------
// Failures

void TExpressionVerifier::Fail(const TExpToken& token, const std::string& message) const {
  context_.Raise(message, token.line, token.column);
}

void TExpressionVerifier::FailTypes(const TExpToken& token, TValueTypeSet allowed) const {
  Fail(token, "Expected " + allowed.MessageList() + " but instead found " + token.text + " in " +
                  context_.context_phrase);
}

void TExpressionVerifier::FailKinds(const TExpToken& token, const std::string& kinds) const {
  Fail(token, context_.ExpectedMessage(kinds, token.text));
}

// A NULL-typed token passes any set when it is not a constant. A NULL-typed constant passes only
// when NULL constants are allowed.
bool TExpressionVerifier::Passes(const TExpToken& token, TValueTypeSet allowed) const {
  if (IsNullTyped(token)) return allow_null_constants_ || !token.IsConstant();
  return Is(token, allowed);
}

void TExpressionVerifier::Require(const TExpToken& token, TValueTypeSet allowed) const {
  if (!Passes(token, allowed)) FailTypes(token, allowed);
}

// ---------------------------------------------------------------------------
// Tokens

void TExpressionVerifier::VerifyToken(TExpToken& token) {
  switch (token.kind) {
    case TokenKind::ColumnName: VerifyColumn(token); break;
    case TokenKind::ConstantValue: break;
    case TokenKind::UnaryOperator: VerifyUnary(token); break;
    case TokenKind::BinaryOperator:
    case TokenKind::CompareOperator: VerifyBinary(token); break;
    case TokenKind::ExtendedBinaryOperator: VerifyExtended(token); break;
    case TokenKind::FunctionName: VerifyFunction(token); break;
    default:
      FailKinds(token,
                "unary operator, binary operator, compare operator, extended binary operator, column name, "
                "constant value, or function name");
  }
}

void TExpressionVerifier::VerifyColumn(TExpToken& token) {
  // The "*" form needs both column_name and text to be "*".
  if (token.column_name == "*" && token.text == "*") return;  // all columns (statements only)
  // Without a resolver, every column fails as an unknown column name.
  if (!resolver_ || !resolver_(token)) FailKinds(token, "column name");
}

void TExpressionVerifier::RewriteBooleanTerm(std::unique_ptr<TExpToken>& term) const {
  // Skipped when rewriting is off, when the term is already logical or NULL-typed, or when it is
  // outside the truth class.
  if (!rewrite_boolean_terms_ || !term || IsLogical(*term) || IsNullTyped(*term) || !Is(*term, tc::kTruth)) return;
  auto comparison = std::make_unique<TExpToken>(TokenKind::BinaryOperator, exp_code::kEqual, "=");
  // The new "=" node and TRUE constant copy the term's position, so later errors point at the
  // original term.
  comparison->line = term->line;
  comparison->column = term->column;
  auto true_constant = TExpToken::BooleanConstant(true);
  true_constant->line = term->line;
  true_constant->column = term->column;
  // The original term moves into the first operand; `term` is then reseated to the comparison.
  comparison->SetOperands(std::move(term), std::move(true_constant));
  comparison->SetType(FieldType::Boolean, 0, 2);
  term = std::move(comparison);
}

void TExpressionVerifier::VerifyUnary(TExpToken& token) {
  if (!token.first) FailKinds(token, "unary operator");
  VerifyToken(*token.first);
  // NOT rewrites its operand before requiring Boolean, so NOT over a truth-typed term passes.
  if (token.code == exp_code::kNot) {
    RewriteBooleanTerm(token.first);
    Require(*token.first, {N::Boolean});
    token.SetType(FieldType::Boolean, 0, 2);
    return;
  }
  // Other unary operators need a numeric operand and take on its type.
  Require(*token.first, tc::kNumeric);
  token.SetTypeOf(*token.first);
}

void TExpressionVerifier::RetypeTemporalConstant(const TExpToken& temporal, TExpToken& constant) const {
  // Acts only when the other side is temporal and this side is a non-NULL String constant. The
  // text is converted to the temporal side's own type, and a failure reports that type as
  // expected.
  if (!Is(temporal, tc::kTemporal) || !IsStringConstant(constant)) return;
  if (!RetypeText(constant, temporal.Type())) FailTypes(constant, *NameOf(temporal) == N::Date ? TValueTypeSet{N::Date}
                                                                   : *NameOf(temporal) == N::Time ? TValueTypeSet{N::Time}
                                                                                                  : TValueTypeSet{N::Timestamp});
}

void TExpressionVerifier::VerifyBinary(TExpToken& token) {
  if (!token.first || !token.second) FailKinds(token, "binary operator");
  VerifyToken(*token.first);
  VerifyToken(*token.second);
  std::uint8_t code = token.code;
  if (code == exp_code::kAnd || code == exp_code::kOr) {
    // Operands of AND and OR are rewritten before Require, so truth-typed terms meet the Boolean
    // set.
    RewriteBooleanTerm(token.first);
    RewriteBooleanTerm(token.second);
  }
  // Retyping runs in both directions, so either side may be the text constant. It runs before
  // Require, so the converted constant matches the temporal partner sets.
  RetypeTemporalConstant(*token.first, *token.second);
  RetypeTemporalConstant(*token.second, *token.first);
  TValueTypeSet left_allowed = LeftOperands(code);
  if (left_allowed.Empty()) FailKinds(token, "binary operator");
  Require(*token.first, left_allowed);
  Require(*token.second, RightOperands(code, *token.first));
  if (token.IsComparison() || code == exp_code::kAnd || code == exp_code::kOr) {
    token.SetType(FieldType::Boolean, 0, 2);
    return;
  }
  const TExpToken& left = *token.first;
  const TExpToken& right = *token.second;
  // If both sides are NULL-typed, `typed` is the right one. Dividing an integer by NULL is retyped
  // Float to agree with the Integer / Integer rule.
  if (IsNullTyped(left) || IsNullTyped(right)) {
    // Arithmetic with a NULL constant is NULL; it keeps the other side's type.
    const TExpToken& typed = IsNullTyped(left) ? right : left;
    token.SetTypeOf(typed);
    if (code == exp_code::kDivide && Is(typed, tc::kInteger)) Assign(token, Fixed(FieldType::Float));
    return;
  }
  // For example, 5 + a Date finds no Integer-first rule, but the swapped Date + Integer rule types
  // the sum as the date.
  auto result = ResultInOrder(code, left, right);
  if (!result) result = ResultInOrder(code, right, left);
  if (!result) FailTypes(right, RightOperands(code, left));
  Assign(token, *result);
}

void TExpressionVerifier::VerifyExtended(TExpToken& token) {
  // The first argument is the tested value and the rest are the pattern or list items.
  if (token.arguments.size() < 2) FailKinds(token, "extended binary operator");
  for (auto& argument : token.arguments) VerifyToken(*argument);
  TExpToken& value = *token.arguments[0];
  switch (token.code) {
    case exp_code::kLike:
    case exp_code::kNotLike:
      for (auto& argument : token.arguments) Require(*argument, tc::kText);
      break;
    case exp_code::kIn:
    case exp_code::kNotIn:
    case exp_code::kBetween:
    case exp_code::kNotBetween:
      // BETWEEN needs exactly value, low bound and high bound.
      if ((token.code == exp_code::kBetween || token.code == exp_code::kNotBetween) && token.arguments.size() != 3)
        FailKinds(token, "extended binary operator");
      // Each list item or bound must be an equality partner of the value, after temporal constants
      // have been retyped in either direction.
      for (std::size_t i = 1; i < token.arguments.size(); ++i) {
        TExpToken& other = *token.arguments[i];
        RetypeTemporalConstant(value, other);
        RetypeTemporalConstant(other, value);
        Require(other, RightOperands(exp_code::kEqual, value));
      }
      break;
    default:
      FailKinds(token, "extended binary operator");
  }
  token.SetType(FieldType::Boolean, 0, 2);
}

// IF, IFNULL, NULLIF, COALESCE and CASE: the first result that is not a NULL
// constant types them; neighbours must be assignable; the largest result wins.
void TExpressionVerifier::VerifyResults(TExpToken& token, const std::vector<TExpToken*>& results,
                                        const std::string& name) {
  // NULL-typed results are skipped. Each other result is checked against the previous non-NULL one
  // rather than the first, and the one with the largest value_size sets the type. String sizes 6
  // and 21 give a result of size 21.
  const TExpToken* largest = nullptr;
  const TExpToken* previous = nullptr;
  for (const TExpToken* result : results) {
    if (IsNullTyped(*result)) continue;
    if (previous) Require(*result, EqualityPartners(previous->value_type, previous->value_subtype));
    previous = result;
    if (!largest || result->value_size > largest->value_size) largest = result;
  }
  if (!largest)
    Fail(token, "At least one of the " + name + " expression arguments must be a non-NULL value in " +
                    context_.context_phrase);
  token.SetTypeOf(*largest);
}

void TExpressionVerifier::VerifyCast(TExpToken& token) {
  // The target type is read from the CAST token itself, and the argument's allowed classes depend
  // on it. Targets not listed accept every type.
  const TExpToken& argument = *token.arguments[0];
  auto target = NameOf(token);
  if (!target) FailKinds(token, "function name");
  TValueTypeSet strings{N::String, N::FixedChar};
  TValueTypeSet allowed = tc::kAll;
  switch (*target) {
    case N::Date: allowed = strings | tc::kBinary | TValueTypeSet{N::Date, N::Timestamp}; break;
    case N::Time: allowed = strings | tc::kBinary | TValueTypeSet{N::Time, N::Timestamp}; break;
    case N::Timestamp: allowed = strings | tc::kBinary | tc::kTemporal; break;
    default:
      if (*target == N::Boolean || tc::kNumeric.Contains(*target))
        allowed = strings | tc::kBinary | tc::kNumeric | TValueTypeSet{N::Boolean};
  }
  Require(argument, allowed);
  auto length_failure = [&] {
    Fail(token, "Length argument must be greater than 0 and less than or equal to " + std::to_string(kMaxCastLength) +
                    " in " + context_.context_phrase);
  };
  // String sizes include the terminator, so 2 to kMaxCastLength + 1 means 1 to kMaxCastLength
  // characters. Bytes and VarBytes have no terminator.
  if (token.Type() == FieldType::String && (token.value_size < 2 || token.value_size > kMaxCastLength + 1))
    length_failure();
  if ((token.Type() == FieldType::Bytes || token.Type() == FieldType::VarBytes) &&
      (token.value_size < 1 || token.value_size > kMaxCastLength))
    length_failure();
  if (token.Type() == FieldType::BCD && token.scale > kMaxCastScale)
    Fail(token, "Scale argument must be an integer less than or equal to " + std::to_string(kMaxCastScale) +
                    " but greater than or equal to 0 in " + context_.context_phrase);
}

void TExpressionVerifier::VerifyFunction(TExpToken& token) {
  auto& args = token.arguments;
  for (auto& argument : args) VerifyToken(*argument);
  // Checks the argument count against an inclusive range.
  auto arity = [&](std::size_t low, std::size_t high) {
    if (args.size() < low || args.size() > high) FailKinds(token, "function name");
  };
  // A NULL argument gives an empty String of size 1. String kinds keep their subtype and size, and
  // other text types are copied as they are.
  auto text_result = [&](const TExpToken& from) {
    if (IsNullTyped(from)) token.SetType(FieldType::String, 0, 1);
    else if (Is(from, tc::kStrings)) token.SetType(FieldType::String, from.value_subtype, from.value_size);
    else token.SetTypeOf(from);
  };
  std::uint8_t code = token.code;
  switch (code) {
    case exp_code::kUpper:
    case exp_code::kLower:
      arity(1, 1);
      Require(*args[0], tc::kText);
      text_result(*args[0]);
      return;
    case exp_code::kLength:
      arity(1, 1);
      Require(*args[0], tc::kText);
      token.SetType(FieldType::Integer, 0, 4);
      return;
    case exp_code::kSubstring:
    case exp_code::kLeft:
    case exp_code::kRight:
      arity(2, code == exp_code::kSubstring ? 3 : 2);
      Require(*args[0], tc::kText);
      for (std::size_t i = 1; i < args.size(); ++i) Require(*args[i], tc::kInteger);
      text_result(*args[0]);
      return;
    case exp_code::kReplace:
      arity(3, 3);
      for (auto& argument : args) Require(*argument, tc::kText);
      // REPLACE is typed from its third argument.
      text_result(*args[2]);
      return;
    case exp_code::kPos:
    case exp_code::kOccurs:
      arity(2, 2);
      Require(*args[0], tc::kText);
      Require(*args[1], tc::kText);
      token.SetType(FieldType::Integer, 0, 4);
      return;
    case exp_code::kTrimLeading:
    case exp_code::kTrimTrailing:
    case exp_code::kTrimBoth:
      arity(2, 2);
      Require(*args[0], tc::kText);
      Require(*args[1], tc::kText);
      // Trimming is typed from its second argument.
      text_result(*args[1]);
      return;
    case exp_code::kRepeat: {
      arity(2, 2);
      Require(*args[0], tc::kText);
      Require(*args[1], tc::kInteger);
      text_result(*args[0]);
      // With a constant count, the size becomes characters times count plus one. Size 11 (10
      // characters) repeated 3 times gives 31, and a negative count counts as 0, giving 1. The
      // division test saturates before the multiplication could exceed the int32 maximum.
      if (token.Type() == FieldType::String && args[1]->IsConstant() && !args[1]->null_flag) {
        std::int64_t count = std::max<std::int64_t>(args[1]->Integer(), 0);
        std::uint64_t length = token.value_size > 0 ? token.value_size - 1 : 0;
        std::uint64_t size = count > 0 && length > std::numeric_limits<std::int32_t>::max() / static_cast<std::uint64_t>(count)
                                 ? std::numeric_limits<std::int32_t>::max()
                                 : length * static_cast<std::uint64_t>(count) + 1;
        token.value_size = SaturatedSize(size);
      }
      return;
    }
    case exp_code::kConcat: {
      arity(2, 2);
      Require(*args[0], tc::kText);
      Require(*args[1], tc::kText);
      // When one side is NULL-typed, CONCAT takes the other side's text type.
      if (IsNullTyped(*args[0]) || IsNullTyped(*args[1])) text_result(IsNullTyped(*args[0]) ? *args[1] : *args[0]);
      else Assign(token, TextConcatenation(*args[0], *args[1]));
      return;
    }
    case exp_code::kCast:
      arity(1, 1);
      VerifyCast(token);
      return;
    case exp_code::kIf: {
      arity(3, 3);
      Require(*args[0], tc::kTruth);
      VerifyResults(token, {args[1].get(), args[2].get()}, "IF");
      return;
    }
    case exp_code::kIfNull:
      arity(3, 3);
      VerifyResults(token, {args[1].get(), args[2].get()}, "IFNULL");
      return;
    case exp_code::kNullIf:
      arity(2, 2);
      VerifyResults(token, {args[0].get(), args[1].get()}, "NULLIF");
      return;
    case exp_code::kCoalesce: {
      // COALESCE accepts one or more arguments.
      arity(1, std::numeric_limits<std::size_t>::max());
      std::vector<TExpToken*> results;
      for (auto& argument : args) results.push_back(argument.get());
      VerifyResults(token, results, "COALESCE");
      return;
    }
    case exp_code::kCase: {
      arity(2, 2);
      TExpToken& whens = *args[0];
      TExpToken& thens = *args[1];
      // The THEN list carries one more entry than the WHEN list; the extra one serves as the ELSE
      // result.
      if (whens.code != exp_code::kCaseWhenList || thens.code != exp_code::kCaseThenList ||
          whens.arguments.empty() || thens.arguments.size() != whens.arguments.size() + 1)
        FailKinds(token, "function name");
      for (auto& condition : whens.arguments) Require(*condition, tc::kTruth);
      std::vector<TExpToken*> results;
      for (auto& result : thens.arguments) results.push_back(result.get());
      VerifyResults(token, results, "CASE..THEN");
      whens.SetType(FieldType::Boolean, 0, 2);
      // The THEN list token shares the type of its CASE.
      thens.SetTypeOf(token);
      return;
    }
    case exp_code::kCaseWhenList:
    case exp_code::kCaseThenList:
      return;  // typed with their CASE
    case exp_code::kAbs:
      arity(1, 1);
      Require(*args[0], tc::kNumeric);
      token.SetTypeOf(*args[0]);
      return;
    case exp_code::kRound:
    case exp_code::kTruncate:
      arity(1, 2);
      Require(*args[0], tc::kNumeric);
      // The optional second argument must be an integer.
      if (args.size() == 2) Require(*args[1], tc::kInteger);
      token.SetTypeOf(*args[0]);
      return;
    case exp_code::kMod:
      arity(2, 2);
      Require(*args[0], tc::kInteger);
      Require(*args[1], tc::kInteger);
      // The result is LargeInt with size 8 if either argument is LargeInt, otherwise Integer with
      // size 4.
      token.SetType(Is(*args[0], {N::LargeInt}) || Is(*args[1], {N::LargeInt}) ? FieldType::LargeInt : FieldType::Integer,
                    0, Is(*args[0], {N::LargeInt}) || Is(*args[1], {N::LargeInt}) ? 8 : 4);
      return;
    case exp_code::kCeiling:
    case exp_code::kFloor:
      arity(1, 1);
      Require(*args[0], tc::kNumeric);
      token.SetType(FieldType::LargeInt, 0, 8);
      return;
    case exp_code::kSign:
      arity(1, 1);
      Require(*args[0], tc::kNumeric);
      token.SetType(FieldType::Integer, 0, 4);
      return;
    case exp_code::kPi:
      arity(0, 0);
      token.SetType(FieldType::Float, 0, 8);
      return;
    case exp_code::kRand:
      arity(0, 1);
      if (!args.empty()) Require(*args[0], tc::kInteger);
      token.SetType(FieldType::Float, 0, 8);
      return;
    case exp_code::kAtan2:
    case exp_code::kPower:
      arity(2, 2);
      Require(*args[0], tc::kNumeric);
      Require(*args[1], tc::kNumeric);
      token.SetType(FieldType::Float, 0, 8);
      return;
    case exp_code::kTextSearch:
    case exp_code::kTextOccurs:
      arity(2, 2);
      Require(*args[0], tc::kText);
      // The second argument must be a column, not just a text value.
      if (!args[1]->IsColumn()) FailKinds(*args[1], "column name");
      Require(*args[1], tc::kText);
      token.SetType(code == exp_code::kTextSearch ? FieldType::Boolean : FieldType::Integer, 0,
                    code == exp_code::kTextSearch ? 2 : 4);
      return;
    case exp_code::kLastAutoInc:
    case exp_code::kIdentCurrent:
      arity(0, 0);
      token.SetType(FieldType::Integer, 0, 4);
      return;
    case exp_code::kCurrentDate:
      token.SetType(FieldType::Date, 0, 4);
      return;
    case exp_code::kCurrentTime:
      token.SetType(FieldType::Time, 0, 4);
      return;
    case exp_code::kCurrentTimestamp:
      token.SetType(FieldType::Timestamp, 0, 8);
      return;
    case exp_code::kCurrentGuid:
      token.SetType(FieldType::String, field_subtype::kGuid, 39);
      return;
    case exp_code::kUserFunction: {
      // Typed by the parser from the declaration; each argument must suit its parameter.
      const TEngineFunction* function = find_function_ ? find_function_(token.text) : nullptr;
      if (!function || function->parameters.size() != args.size()) FailKinds(token, "function name");
      for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& parameter = function->parameters[i];
        Require(*args[i], EqualityPartners(static_cast<std::uint8_t>(parameter.type), parameter.subtype));
      }
      return;
    }
    default:
      break;
  }
  // The range test relies on the extract codes being numbered contiguously. A String constant is
  // tried as a date, then a time, then a timestamp, and the first reading that succeeds keeps its
  // type.
  if (code >= exp_code::kExtractYear && code <= exp_code::kExtractMSecond) {
    arity(1, 1);
    TExpToken& value = *args[0];
    if (IsStringConstant(value) && !RetypeText(value, FieldType::Date) && !RetypeText(value, FieldType::Time) &&
        !RetypeText(value, FieldType::Timestamp))
      FailTypes(value, tc::kTemporal);
    Require(value, tc::kTemporal);
    token.SetType(FieldType::Integer, 0, 4);
    return;
  }
  if ((code >= exp_code::kYearsFromMSecs && code <= exp_code::kMSecsFromMSecs) ||
      (code >= exp_code::kAcos && code <= exp_code::kTan)) {
    arity(1, 1);
    Require(*args[0], tc::kNumeric);
    // The Float result is decided by code >= kAcos alone, so the FromMSecs range yields Integer
    // only while its codes lie below kAcos.
    bool float_result = code >= exp_code::kAcos;
    token.SetType(float_result ? FieldType::Float : FieldType::Integer, 0, float_result ? 8 : 4);
    return;
  }
  // Any code not handled above fails as an unknown function.
  FailKinds(token, "function name");
}

}  // namespace kiln
