/*
 * Evaluates an expression tree in place, depth first: EvaluateToken dispatches on each token's
 * kind and code, and every handler first evaluates the operands it needs, then writes its result
 * into its own token's value and null flag, where the parent reads it. Column tokens are read
 * through the TRecordReader given to Evaluate or Matches; constants keep the values they already
 * hold. Each handler picks its arithmetic from the token's own verified type, not from the operand
 * types, so the verifier must have typed the whole tree first. Failures go through the context's
 * Raise.
 */
#include "expr/expression_evaluator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "engine/core/data_engine.h"
#include "expr/value_conversion.h"
#include "platform/ansi_text.h"
#include "platform/date_time.h"

namespace kiln {
namespace {

using Int128 = __int128;

// A NULL constant has value type 0, so it counts as NULL whether or not its flag is set.
bool IsNullValue(const TExpToken& token) { return token.null_flag || token.value_type == 0; }

bool IsTemporal(const TExpToken& token) {
  return token.Type() == FieldType::Date || token.Type() == FieldType::Time || token.Type() == FieldType::Timestamp;
}

// Puts all three temporal types on one millisecond scale: a date becomes its day number times
// kMSecsPerDay, a time already holds milliseconds of its day, and a timestamp holds its own
// double.
double TemporalMSecs(const TExpToken& token) {
  switch (token.Type()) {
    case FieldType::Date: return static_cast<double>(token.Integer()) * kMSecsPerDay;
    case FieldType::Time: return static_cast<double>(token.Integer());
    default: return token.Float();
  }
}

// Rejects NaN, infinities and magnitudes past ±9.2e18, a bound just inside the int64 range, so the
// cast below always has a defined result.
std::optional<std::int64_t> ToInt64(double value) {
  if (!std::isfinite(value) || value < -9.2e18 || value > 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

// Keeps the low 64 bits as two's complement, so 128-bit results wrap like int64 arithmetic: 2^63
// becomes the int64 minimum.
std::int64_t Wrap(Int128 value) { return static_cast<std::int64_t>(static_cast<std::uint64_t>(value)); }

bool FitsInt64(Int128 value) {
  return value >= std::numeric_limits<std::int64_t>::min() && value <= std::numeric_limits<std::int64_t>::max();
}

// A number as currency (value x 10,000); nullopt when it does not fit.
std::optional<Int128> CurrencyOf(const TExpToken& token) {
  switch (token.Type()) {
    case FieldType::BCD:
      return BcdToCurrency(token.Bcd());
    // Floats are scaled and rounded to whole units: 1.23456 gives 12345.6, rounded to 12346.
    case FieldType::Float: {
      auto value = ToInt64(std::round(token.Float() * 10000.0));
      if (!value) return std::nullopt;
      return *value;
    }
    // Integer types are multiplied in 128 bits, so 7 becomes 70000 and no int64 value can overflow
    // here.
    default:
      return static_cast<Int128>(token.Integer()) * 10000;
  }
}

// Used for mixed numeric comparisons: BCD goes through currency units divided by 10000, floats and
// integers are widened to long double.
long double ExactNumber(const TExpToken& token) {
  switch (token.Type()) {
    case FieldType::BCD: return static_cast<long double>(BcdToCurrency(token.Bcd())) / 10000.0L;
    case FieldType::Float: return token.Float();
    default: return static_cast<long double>(token.Integer());
  }
}

// A three-way result built only from operator<, so it serves bools, numbers and byte vectors
// (compared lexicographically).
template <typename T>
int Order(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// A positive partial_length compares only that many leading characters: with 3, "Smith" and
// "Smythe" compare as "Smi" and "Smy".
int CompareText(std::string_view a, std::string_view b, std::int32_t partial_length, bool case_insensitive) {
  if (partial_length > 0) {
    a = a.substr(0, std::min<std::size_t>(a.size(), static_cast<std::size_t>(partial_length)));
    b = b.substr(0, std::min<std::size_t>(b.size(), static_cast<std::size_t>(partial_length)));
  }
  if (case_insensitive) return AnsiCompareText(a, b);
  return AnsiCompareStr(a, b);
}

// Cases are tried in order: two texts; a boolean against a boolean or integer by truth, so 5
// equals TRUE; two temporals, as raw integers when both are the same date or time type and as
// milliseconds otherwise (a date against a timestamp); two numbers, exactly for integer or BCD
// pairs and as long double when mixed; anything else by its raw value bytes.
int CompareValues(const TExpToken& a, const TExpToken& b, std::int32_t partial_length, bool case_insensitive) {
  if (IsTextType(a) && IsTextType(b)) return CompareText(a.Text(), b.Text(), partial_length, case_insensitive);
  bool a_truth = a.Type() == FieldType::Boolean, b_truth = b.Type() == FieldType::Boolean;
  if ((a_truth || b_truth) && (a_truth || IsIntegerType(a)) && (b_truth || IsIntegerType(b)))
    return Order(a.Integer() != 0, b.Integer() != 0);
  if (IsTemporal(a) && IsTemporal(b)) {
    if (a.Type() == b.Type() && a.Type() != FieldType::Timestamp) return Order(a.Integer(), b.Integer());
    return Order(TemporalMSecs(a), TemporalMSecs(b));
  }
  if (IsNumericType(a) && IsNumericType(b)) {
    if (IsIntegerType(a) && IsIntegerType(b)) return Order(a.Integer(), b.Integer());
    if (a.Type() == FieldType::BCD && b.Type() == FieldType::BCD) return BcdCompare(a.Bcd(), b.Bcd());
    return Order(ExactNumber(a), ExactNumber(b));
  }
  auto x = a.Bytes(), y = b.Bytes();
  return Order(x, y);
}

// Callers pass only positive counts and check the result length against kMaxTextResult first, so
// the reserve below stays bounded.
std::string Repeat(const std::string& text, std::int64_t count) {
  std::string out;
  out.reserve(text.size() * static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) out += text;
  return out;
}

// Replaces non-overlapping matches from left to right: "aaa" with "aa" to "b" gives "ba"; an empty
// search text leaves the text unchanged.
std::string Replace(const std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

// Counts the same non-overlapping matches Replace makes: "aa" occurs twice in "aaaa"; an empty
// part occurs zero times.
std::int64_t Occurrences(std::string_view text, std::string_view part) {
  if (part.empty()) return 0;
  std::int64_t count = 0;
  for (std::size_t pos = text.find(part); pos != std::string_view::npos; pos = text.find(part, pos + part.size()))
    ++count;
  return count;
}

// ASCII digits and letters, plus every byte of 128 or more, so accented Windows-1252 letters join
// words.
bool IsWordCharacter(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c >= 128;
}

// Splits text at every non-word byte and upper-cases each kept character; with keep_asterisk an
// asterisk stays inside the word, so "foo-bar*" gives FOO and BAR*.
std::vector<std::string> Words(std::string_view text, bool keep_asterisk) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (IsWordCharacter(static_cast<unsigned char>(c)) || (keep_asterisk && c == '*')) {
      word += AnsiUpper(c);
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// A search word ending in an asterisk matches as a prefix: DAT* matches DATA and DATE, and a lone
// * matches every word; otherwise the words must be equal.
bool WordMatches(const std::string& word, const std::string& search) {
  if (!search.empty() && search.back() == '*') return word.starts_with(std::string_view(search).substr(0, search.size() - 1));
  return word == search;
}

// Rounds (or truncates) an integer to a multiple of `unit`, half away from zero.
std::optional<Int128> RoundToUnit(Int128 value, Int128 unit, bool truncate) {
  // C++ division truncates toward zero, so the remainder carries the value's sign: 15 with unit 10
  // gives quotient 1, remainder 5, and 2×5 ≥ 10 rounds to 20, while -15 gives -20; a unit of 1 or
  // less returns the value unchanged.
  if (unit <= 1) return value;
  Int128 quotient = value / unit, remainder = value % unit;
  if (!truncate && 2 * (remainder < 0 ? -remainder : remainder) >= unit) quotient += value < 0 ? -1 : 1;
  return quotient * unit;
}

// Callers keep the exponent at 30 or below; 10^30 fits in 128 bits.
Int128 PowerOfTen(int exponent) {
  Int128 result = 1;
  for (int i = 0; i < exponent; ++i) result *= 10;
  return result;
}

// Day number 1 is a Monday, so day 1 gives 1, day 7 gives 7 (Sunday) and day 8 gives 1 again;
// meant for day numbers of 1 or more.
std::int32_t IsoWeekday(std::int32_t day_number) { return (day_number - 1) % 7 + 1; }  // 0001-01-01: Monday

// A week belongs to the year of its Thursday: the Thursday of the day's week is found, and its
// distance from 1 January of that year in whole weeks, plus one, is the week number; a Thursday on
// 8 January gives week 2.
std::int32_t IsoWeek(std::int32_t day_number) {
  std::int32_t thursday = day_number - IsoWeekday(day_number) + 4;
  int year, month, day;
  DecodeDayNumber(thursday, year, month, day);
  return (thursday - EncodeDayNumber(year, 1, 1)) / 7 + 1;
}

}  // namespace

// Matches greedily and backtracks only to the most recent %: on a mismatch the pattern restarts
// just after that % against one more character of text. For "abcd" against "a%d", % is recorded at
// text position 1, d fails on b and c, then matches d. An escape character makes the next pattern
// character literal; an escape at the end of the pattern is compared as an ordinary character.
// Trailing % signs may match nothing.
bool LikeMatches(std::string_view text, std::string_view pattern, char escape, bool case_insensitive) {
  auto same = [&](char a, char b) { return case_insensitive ? AnsiUpper(a) == AnsiUpper(b) : a == b; };
  std::size_t t = 0, p = 0;
  std::size_t star = std::string_view::npos, star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size()) {
      char c = pattern[p];
      if (escape != 0 && c == escape && p + 1 < pattern.size()) {
        if (same(text[t], pattern[p + 1])) {
          ++t;
          p += 2;
          continue;
        }
      } else if (c == '%') {
        star = p++;
        star_text = t;
        continue;
      } else if (c == '_' || same(text[t], c)) {
        ++t;
        ++p;
        continue;
      }
    }
    if (star == std::string_view::npos) return false;
    p = star + 1;
    t = ++star_text;
  }
  while (p < pattern.size() && pattern[p] == '%') ++p;
  return p == pattern.size();
}

// With = a NULL side is true only when both are NULL, which is how IS NULL is evaluated; with <>
// it is true unless both are NULL. Other comparisons with a NULL are false, except between two
// text values, where the NULL side's zeroed bytes read as an empty string, so NULL < 'a' holds.
bool CompareOperands(std::uint8_t code, const TExpToken& left, const TExpToken& right, std::int32_t partial_length,
                     bool case_insensitive) {
  bool left_null = IsNullValue(left), right_null = IsNullValue(right);
  if (code == exp_code::kEqual && (left_null || right_null)) return left_null && right_null;
  if (code == exp_code::kNotEqual && (left_null || right_null)) return !(left_null && right_null);
  if ((left_null || right_null) && !(IsTextType(left) && IsTextType(right))) return false;
  int order = CompareValues(left, right, partial_length, case_insensitive);
  switch (code) {
    case exp_code::kEqual: return order == 0;
    case exp_code::kNotEqual: return order != 0;
    case exp_code::kGreater: return order > 0;
    case exp_code::kLess: return order < 0;
    case exp_code::kGreaterEqual: return order >= 0;
    case exp_code::kLessEqual: return order <= 0;
    default: return false;
  }
}

// Each evaluator seeds its own generator from random_device, so RAND sequences differ between
// evaluators.
TExpressionEvaluator::TExpressionEvaluator(TExpressionContext context)
    : context_(std::move(context)), sources_(TValueSources::System()), random_(std::random_device{}()) {}

// The reader is kept only for this call; a null reader serves trees without columns, since a
// column then raises in EvaluateColumn.
void TExpressionEvaluator::Evaluate(TExpToken& root, TRecordReader* reader) {
  reader_ = reader;
  EvaluateToken(root);
}

// A NULL root fails the match just as a zero root does.
bool TExpressionEvaluator::Matches(TExpToken& root, TRecordReader* reader) {
  Evaluate(root, reader);
  return !IsNullValue(root) && NumericValue(root) != 0;
}

// Constants are returned untouched so their verified value serves every evaluation; a kind with no
// handler yields NULL.
void TExpressionEvaluator::EvaluateToken(TExpToken& token) {
  switch (token.kind) {
    case TokenKind::ColumnName: EvaluateColumn(token); return;
    case TokenKind::ConstantValue: return;
    case TokenKind::UnaryOperator: EvaluateUnary(token); return;
    case TokenKind::BinaryOperator:
    case TokenKind::CompareOperator: EvaluateBinary(token); return;
    case TokenKind::ExtendedBinaryOperator: EvaluateExtended(token); return;
    case TokenKind::FunctionName: EvaluateFunction(token); return;
    default: token.SetNull(); return;
  }
}

void TExpressionEvaluator::EvaluateColumn(TExpToken& token) {
  // This error is raised straight through the engine with KILN_SQLPARSE, whatever error code the
  // context carries.
  if (reader_ == nullptr) {
    if (context_.engine == nullptr) throw std::logic_error("expression context without an engine");
    context_.engine->RaiseError(KILN_SQLPARSE, {.column = token.column, .line = token.line,
                                                .detail = "Internal error: Column \"" + token.column_name +
                                                          "\" specified illegally"});
  }
  reader_->ReadColumn(token);
}

// NOT reads the operand before any NULL test, and a NULL operand's zeroed bytes read as 0, so NOT
// of a NULL gives TRUE. Negation follows the token's own type: BCD flips the 0x80 sign bit unless
// the value is zero with zero precision, so zero keeps its sign; integers negate in 128 bits and
// wrap, so the int64 minimum stays itself.
void TExpressionEvaluator::EvaluateUnary(TExpToken& token) {
  TExpToken& operand = *token.first;
  EvaluateToken(operand);
  if (token.code == exp_code::kNot) {
    token.SetBoolean(operand.Integer() == 0);
    return;
  }
  if (IsNullValue(operand)) {
    token.SetNull();
    return;
  }
  if (token.code == exp_code::kUnaryPlus) {
    token.SetBytes(operand.Bytes());
    return;
  }
  switch (token.Type()) {
    case FieldType::Float:
      token.SetFloat(-operand.Float());
      return;
    case FieldType::BCD: {
      TBcd value = operand.Bcd();
      if (BcdToCurrency(value) != 0 || value.precision != 0) value.sign_places ^= 0x80;
      token.SetBcd(value);
      return;
    }
    default:
      token.SetInteger(Wrap(-static_cast<Int128>(operand.Integer())));
  }
}

// AND and OR short-circuit: a false left side of AND or a true left side of OR decides the result
// and the right side is not evaluated, so its columns are not read and its value stays as before.
// A NULL reads as 0 and so as false.
void TExpressionEvaluator::EvaluateBinary(TExpToken& token) {
  TExpToken& left = *token.first;
  TExpToken& right = *token.second;
  EvaluateToken(left);
  if (token.code == exp_code::kAnd || token.code == exp_code::kOr) {
    bool left_true = left.Integer() != 0;
    if (token.code == exp_code::kAnd ? !left_true : left_true) {
      token.SetBoolean(left_true);
      return;
    }
    EvaluateToken(right);
    token.SetBoolean(right.Integer() != 0);
    return;
  }
  EvaluateToken(right);
  if (token.IsComparison()) {
    token.SetBoolean(CompareOperands(token.code, left, right, token.partial_length,
                                     (token.flag & TExpToken::kCaseInsensitive) != 0));
    return;
  }
  EvaluateArithmetic(token, left, right);
}

// The message already names the context phrase, and Raise does not return, so callers need not
// stop after this call.
void TExpressionEvaluator::FailTooLong(const TExpToken& token) const {
  context_.Raise("Result of " + token.text + " longer than " + std::to_string(kMaxTextResult) + " characters in " +
                       context_.context_phrase,
                 token.line, token.column);
}

// SetText runs first so the token gets its text type and size, then an empty result is turned into
// NULL.
void TExpressionEvaluator::SetTextResult(TExpToken& token, const std::string& text) const {
  if (text.size() > kMaxTextResult) FailTooLong(token);
  token.SetText(text);
  if (text.empty()) token.SetNull();
}

// The verifier's result type chooses the arithmetic. Text concatenation runs before the NULL test,
// so a NULL side adds its zeroed text, an empty string: 'a' + NULL gives 'a', and only an empty
// total becomes NULL.
void TExpressionEvaluator::EvaluateArithmetic(TExpToken& token, const TExpToken& left, const TExpToken& right) {
  std::uint8_t code = token.code == exp_code::kConcat ? exp_code::kAdd : token.code;
  FieldType result = token.Type();
  if (code == exp_code::kAdd && (result == FieldType::String || result == FieldType::Blob)) {
    SetTextResult(token, std::string(left.Text()) + std::string(right.Text()));
    return;
  }
  if (IsNullValue(left) || IsNullValue(right)) {
    token.SetNull();
    return;
  }
  bool subtract = code == exp_code::kSubtract;
  switch (result) {
    // The non-date operand is a count of days in either order: day 738000 + 5 gives 738005;
    // subtraction always takes the days from the date.
    case FieldType::Date: {
      const TExpToken& date = left.Type() == FieldType::Date ? left : right;
      const TExpToken& days = left.Type() == FieldType::Date ? right : left;
      token.SetInteger(Wrap(static_cast<Int128>(date.Integer()) + (subtract ? -days.Integer() : days.Integer())));
      return;
    }
    case FieldType::Time: {
      const TExpToken& time = left.Type() == FieldType::Time ? left : right;
      const TExpToken& msecs = left.Type() == FieldType::Time ? right : left;
      Int128 value = static_cast<Int128>(time.Integer()) + (subtract ? -msecs.Integer() : msecs.Integer());
      // Results wrap into one day: 1 ms minus 2 ms gives -1, then kMSecsPerDay - 1, the day's last
      // millisecond.
      value %= kMSecsPerDay;
      if (value < 0) value += kMSecsPerDay;
      token.SetInteger(static_cast<std::int64_t>(value));
      return;
    }
    case FieldType::Timestamp: {
      const TExpToken& stamp = left.Type() == FieldType::Timestamp ? left : right;
      const TExpToken& msecs = left.Type() == FieldType::Timestamp ? right : left;
      double offset = static_cast<double>(msecs.Integer());
      token.SetFloat(stamp.Float() + (subtract ? -offset : offset));
      return;
    }
    case FieldType::Float: {
      double value;
      // Two temporal operands give their difference in milliseconds, such as a timestamp minus a
      // date; other pairs run as doubles. Division by zero, codes other than + - * /, and
      // non-finite results all yield NULL.
      if (IsTemporal(left) && IsTemporal(right)) {
        value = TemporalMSecs(left) - TemporalMSecs(right);
      } else {
        double a = NumericValue(left), b = NumericValue(right);
        switch (code) {
          case exp_code::kAdd: value = a + b; break;
          case exp_code::kSubtract: value = a - b; break;
          case exp_code::kMultiply: value = a * b; break;
          case exp_code::kDivide:
            if (b == 0) {
              token.SetNull();
              return;
            }
            value = a / b;
            break;
          default: value = std::numeric_limits<double>::quiet_NaN();
        }
      }
      if (!std::isfinite(value)) token.SetNull();
      else token.SetFloat(value);
      return;
    }
    // BCD arithmetic runs in currency units, the value times 10000, so at most four decimals
    // survive.
    case FieldType::BCD: {
      auto a = CurrencyOf(left), b = CurrencyOf(right);
      std::optional<Int128> value;
      if (a && b) {
        switch (code) {
          case exp_code::kAdd: value = *a + *b; break;
          case exp_code::kSubtract: value = *a - *b; break;
          case exp_code::kMultiply:
            // The product carries eight decimals and is rounded half away from zero back to four:
            // 0.0001 × 0.5 is 1 × 5000 = 5000, which rounds to 10000 and divides to 1, that is
            // 0.0001.
            if (FitsInt64(*a) && FitsInt64(*b) && (*a == 0 || (*a * *b) / *a == *b)) value = RoundToUnit(*a * *b, 10000, false).value() / 10000;
            break;
          case exp_code::kDivide:
            if (*b != 0 && FitsInt64(*a)) {
              // One extra digit is kept and then rounded half away from zero: 1/3 gives 10000 ×
              // 100000 / 30000 = 33333, plus 5 over 10 is 3333, so 0.3333; 2/3 gives 66666, then
              // 6667.
              Int128 scaled = *a * 100000 / *b;  // one extra digit to round on
              value = (scaled + (scaled < 0 ? -5 : 5)) / 10;
            }
            break;
          default: break;
        }
      }
      // Inputs that do not fit, unsupported codes and results beyond int64 all give NULL; the
      // result gets precision 32 and at most four decimals.
      if (!value || !FitsInt64(*value)) token.SetNull();
      else token.SetBcd(CurrencyToBcd(static_cast<std::int64_t>(*value), 32, std::min<int>(token.scale, 4)));
      return;
    }
    default:
      break;
  }
  // Integer results: differences of dates (days) and times (milliseconds), and
  // integer arithmetic wrapping at the result's width.
  Int128 a = left.Integer(), b = right.Integer();
  switch (code) {
    case exp_code::kAdd: token.SetInteger(Wrap(a + b)); return;
    case exp_code::kSubtract: token.SetInteger(Wrap(a - b)); return;
    case exp_code::kMultiply: token.SetInteger(Wrap(a * b)); return;
    case exp_code::kDivide:
      if (b == 0) token.SetNull();
      else token.SetInteger(Wrap(a / b));
      return;
    case exp_code::kMod:
      if (b == 0) token.SetNull();
      else token.SetInteger(Wrap(a % b));
      return;
    default:
      token.SetNull();
  }
}

// args[0] is the tested value. For LIKE the optional third argument's first character is the
// escape; a NULL value or pattern makes LIKE false and NOT LIKE true.
void TExpressionEvaluator::EvaluateExtended(TExpToken& token) {
  auto& args = token.arguments;
  bool case_insensitive = (token.flag & TExpToken::kCaseInsensitive) != 0;
  TExpToken& value = *args[0];
  EvaluateToken(value);
  bool result = false;
  switch (token.code) {
    case exp_code::kLike:
    case exp_code::kNotLike: {
      EvaluateToken(*args[1]);
      char escape = 0;
      if (args.size() > 2) {
        EvaluateToken(*args[2]);
        std::string_view text = args[2]->Text();
        if (!IsNullValue(*args[2]) && !text.empty()) escape = text.front();
      }
      result = !IsNullValue(value) && !IsNullValue(*args[1]) &&
               LikeMatches(value.Text(), args[1]->Text(), escape, case_insensitive);
      token.SetBoolean(token.code == exp_code::kLike ? result : !result);
      return;
    }
    case exp_code::kIn:
    case exp_code::kNotIn:
      // The list stops at the first equal element, so later elements are not evaluated; = rules
      // apply, so NULL IN (NULL) is true.
      for (std::size_t i = 1; i < args.size() && !result; ++i) {
        EvaluateToken(*args[i]);
        result = CompareOperands(exp_code::kEqual, value, *args[i], 0, case_insensitive);
      }
      token.SetBoolean(token.code == exp_code::kIn ? result : !result);
      return;
    // Both bounds are inclusive, and the upper one is evaluated only when the lower one holds.
    case exp_code::kBetween:
    case exp_code::kNotBetween:
      EvaluateToken(*args[1]);
      result = CompareOperands(exp_code::kGreaterEqual, value, *args[1], 0, case_insensitive);
      if (result) {
        EvaluateToken(*args[2]);
        result = CompareOperands(exp_code::kLessEqual, value, *args[2], 0, case_insensitive);
      }
      token.SetBoolean(token.code == exp_code::kBetween ? result : !result);
      return;
    default:
      token.SetBoolean(false);
  }
}

// The chosen branch is converted into this token's own verified type, since the branches may have
// been typed differently.
void TExpressionEvaluator::TakeResult(TExpToken& token, const TExpToken& chosen) const { ConvertValue(chosen, token); }

// Only the chosen branch is evaluated. A NULL or zero condition counts as false.
void TExpressionEvaluator::EvaluateChoice(TExpToken& token) {
  auto& args = token.arguments;
  auto truth = [&](TExpToken& condition) {
    EvaluateToken(condition);
    return !IsNullValue(condition) && NumericValue(condition) != 0;
  };
  auto take = [&](TExpToken& chosen) {
    EvaluateToken(chosen);
    TakeResult(token, chosen);
  };
  switch (token.code) {
    case exp_code::kIf:
      take(truth(*args[0]) ? *args[1] : *args[2]);
      return;
    case exp_code::kIfNull:
      // IFNULL returns args[1] when args[0] is NULL and args[2] otherwise, never args[0] itself.
      EvaluateToken(*args[0]);
      take(IsNullValue(*args[0]) ? *args[1] : *args[2]);
      return;
    // Arguments after the first non-NULL one are not evaluated; all NULL gives NULL.
    case exp_code::kCoalesce:
      for (auto& argument : args) {
        EvaluateToken(*argument);
        if (!IsNullValue(*argument)) {
          TakeResult(token, *argument);
          return;
        }
      }
      token.SetNull();
      return;
    case exp_code::kNullIf:
      EvaluateToken(*args[0]);
      EvaluateToken(*args[1]);
      // Equality follows the = rules, so two NULLs also give NULL.
      if (CompareOperands(exp_code::kEqual, *args[0], *args[1], 0, false)) token.SetNull();
      else TakeResult(token, *args[0]);
      return;
    // args[0] holds the WHEN conditions and args[1] the THEN results in the same order; the last
    // THEN entry is taken when no condition holds.
    case exp_code::kCase: {
      TExpToken& whens = *args[0];
      TExpToken& thens = *args[1];
      for (std::size_t i = 0; i < whens.arguments.size(); ++i) {
        if (truth(*whens.arguments[i])) {
          take(*thens.arguments[i]);
          return;
        }
      }
      take(*thens.arguments.back());
      return;
    }
    default:
      token.SetNull();
  }
}

// Every argument is evaluated before the code is looked at, and NULL text arguments read as empty
// strings where no NULL test comes first.
void TExpressionEvaluator::EvaluateTextFunction(TExpToken& token) {
  auto& args = token.arguments;
  for (auto& argument : args) EvaluateToken(*argument);
  auto text = [&](std::size_t i) { return std::string(args[i]->Text()); };
  auto null = [&](std::size_t i) { return IsNullValue(*args[i]); };
  auto number = [&](std::size_t i) { return args[i]->Integer(); };
  switch (token.code) {
    case exp_code::kUpper:
    case exp_code::kLower:
      if (null(0)) return token.SetNull();
      return SetTextResult(token, token.code == exp_code::kUpper ? AnsiUpperCase(text(0)) : AnsiLowerCase(text(0)));
    case exp_code::kLength:
      // LENGTH of a NULL is 0, not NULL.
      return token.SetInteger(null(0) ? 0 : static_cast<std::int64_t>(args[0]->Text().size()));
    case exp_code::kSubstring: {
      if (null(0) || null(1) || (args.size() > 2 && null(2))) return token.SetNull();
      std::string value = text(0);
      // Positions are 1-based and a start below 1 counts as 1: SUBSTRING('abcdef', 3, 2) gives
      // index 2 and "cd"; a start past the end gives NULL, and a negative count gives an empty,
      // hence NULL, result.
      std::int64_t start = std::max<std::int64_t>(number(1), 1) - 1;
      if (static_cast<std::uint64_t>(start) >= value.size()) return token.SetNull();
      std::int64_t count = args.size() > 2 ? std::max<std::int64_t>(number(2), 0) : static_cast<std::int64_t>(value.size());
      return SetTextResult(token, value.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(std::min<std::int64_t>(count, static_cast<std::int64_t>(value.size())))));
    }
    case exp_code::kLeft:
    case exp_code::kRight: {
      if (null(0) || null(1)) return token.SetNull();
      std::string value = text(0);
      // The count is clamped to the text's length: RIGHT('abc', 5) gives 'abc', and a negative
      // count gives NULL through the empty result.
      auto count = static_cast<std::size_t>(std::clamp<std::int64_t>(number(1), 0, static_cast<std::int64_t>(value.size())));
      return SetTextResult(token, token.code == exp_code::kLeft ? value.substr(0, count) : value.substr(value.size() - count));
    }
    case exp_code::kRepeat: {
      if (null(0) || null(1) || number(1) <= 0) return token.SetNull();
      std::string value = text(0);
      // The length is checked before Repeat builds anything, so no oversized string is ever made.
      if (!value.empty() && static_cast<std::uint64_t>(number(1)) > kMaxTextResult / value.size())
        FailTooLong(token);
      return SetTextResult(token, Repeat(value, number(1)));
    }
    case exp_code::kReplace: {
      // Argument order is search text, replacement, subject; only a NULL subject gives NULL. The
      // growth, occurrences times the extra length per replacement, is checked before Replace
      // runs.
      if (null(2)) return token.SetNull();
      std::string from = text(0), to = text(1), value = text(2);
      if (!from.empty() && to.size() > from.size() &&
          static_cast<std::uint64_t>(Occurrences(value, from)) * (to.size() - from.size()) > kMaxTextResult)
        FailTooLong(token);
      return SetTextResult(token, Replace(value, from, to));
    }
    case exp_code::kPos: {
      // args[0] is searched for in args[1]; the result is 1-based, and 0 when absent, when either
      // is NULL or when the searched text is empty.
      if (null(0) || null(1) || args[0]->Text().empty()) return token.SetInteger(0);
      std::size_t hit = args[1]->Text().find(args[0]->Text());
      return token.SetInteger(hit == std::string_view::npos ? 0 : static_cast<std::int64_t>(hit) + 1);
    }
    case exp_code::kOccurs:
      if (null(0) || null(1)) return token.SetInteger(0);
      return token.SetInteger(Occurrences(args[1]->Text(), args[0]->Text()));
    case exp_code::kTrimLeading:
    case exp_code::kTrimTrailing:
    case exp_code::kTrimBoth: {
      // args[0] supplies the trim character, only its first one, and args[1] the text; a NULL or
      // empty trim argument returns the text unchanged.
      if (null(1)) return token.SetNull();
      std::string value = text(1);
      std::string_view trim = args[0]->Text();
      if (null(0) || trim.empty()) return SetTextResult(token, value);
      char c = trim.front();
      std::size_t begin = 0, end = value.size();
      if (token.code != exp_code::kTrimTrailing)
        while (begin < end && value[begin] == c) ++begin;
      if (token.code != exp_code::kTrimLeading)
        while (end > begin && value[end - 1] == c) --end;
      return SetTextResult(token, value.substr(begin, end - begin));
    }
    case exp_code::kConcat:
      return SetTextResult(token, text(0) + text(1));
    default:
      token.SetNull();
  }
}

// Any NULL argument makes the result NULL before a code is looked at; every other case works from
// the token's own result type.
void TExpressionEvaluator::EvaluateNumericFunction(TExpToken& token) {
  auto& args = token.arguments;
  for (auto& argument : args) EvaluateToken(*argument);
  for (auto& argument : args)
    if (IsNullValue(*argument)) return token.SetNull();
  std::uint8_t code = token.code;
  // MOD reuses the binary arithmetic with this token as the result, so a zero divisor again gives
  // NULL.
  if (code == exp_code::kMod) return EvaluateArithmetic(token, *args[0], *args[1]);
  if (code == exp_code::kAbs) {
    const TExpToken& value = *args[0];
    if (token.Type() == FieldType::Float) return token.SetFloat(std::fabs(value.Float()));
    if (token.Type() == FieldType::BCD) {
      TBcd bcd = value.Bcd();
      // Clearing the 0x80 sign bit makes the BCD value non-negative; integers go through 128 bits,
      // so ABS of the int64 minimum wraps back to itself.
      bcd.sign_places &= 0x7F;
      return token.SetBcd(bcd);
    }
    Int128 integer = value.Integer();
    return token.SetInteger(Wrap(integer < 0 ? -integer : integer));
  }
  if (code == exp_code::kRound || code == exp_code::kTruncate) {
    bool truncate = code == exp_code::kTruncate;
    // Places are clamped to -30..30. For floats ROUND(12.5, 0) gives 13, and more than 15 places
    // returns the input unchanged.
    std::int64_t places = args.size() > 1 ? std::clamp<std::int64_t>(args[1]->Integer(), -30, 30) : 0;
    const TExpToken& value = *args[0];
    if (token.Type() == FieldType::Float) {
      double scale = std::pow(10.0, static_cast<double>(places));
      double x = value.Float() * scale;
      double result = (truncate ? std::trunc(x) : std::round(x)) / scale;
      if (!std::isfinite(result)) return token.SetNull();
      return token.SetFloat(places > 15 ? value.Float() : result);
    }
    if (token.Type() == FieldType::BCD) {
      Int128 currency = BcdToCurrency(value.Bcd());
      // In currency units places 2 means a unit of 100: 1.2345 is 12345, remainder 45 rounds down
      // to 12300, that is 1.23.
      int digits = static_cast<int>(4 - std::min<std::int64_t>(places, 4));
      auto rounded = digits > 30 ? Int128{0} : *RoundToUnit(currency, PowerOfTen(digits), truncate);
      if (!FitsInt64(rounded)) return token.SetNull();
      return token.SetBcd(CurrencyToBcd(static_cast<std::int64_t>(rounded), 32, std::min<int>(token.scale, 4)));
    }
    // Non-negative places leave an integer as it is; ROUND(1234, -2) rounds to a multiple of 100,
    // giving 1200, and ROUND(1250, -2) gives 1300.
    if (places >= 0) return token.SetInteger(value.Integer());
    int digits = static_cast<int>(-places);
    Int128 rounded = digits > 30 ? Int128{0} : *RoundToUnit(value.Integer(), PowerOfTen(digits), truncate);
    if (!FitsInt64(rounded)) return token.SetNull();
    return token.SetInteger(static_cast<std::int64_t>(rounded));
  }
  // RAND gives a double in [0, 1); with an argument n it gives floor(unit × n), so RAND(6) gives 0
  // to 5.
  if (code == exp_code::kRand) {
    double unit = std::uniform_real_distribution<double>(0.0, 1.0)(random_);
    return token.SetFloat(args.empty() ? unit : std::floor(unit * static_cast<double>(args[0]->Integer())));
  }
  // The remaining functions run on doubles; non-positive logarithms, SQRT(-1) and any infinite
  // result such as COT(0) give NULL, and integer result types are truncated toward zero.
  double x = args.empty() ? 0 : NumericValue(*args[0]);
  double y = args.size() > 1 ? NumericValue(*args[1]) : 0;
  double result;
  switch (code) {
    case exp_code::kAcos: result = std::acos(x); break;
    case exp_code::kAsin: result = std::asin(x); break;
    case exp_code::kAtan: result = std::atan(x); break;
    case exp_code::kAtan2: result = std::atan2(x, y); break;
    case exp_code::kCeiling: result = std::ceil(x); break;
    case exp_code::kCos: result = std::cos(x); break;
    case exp_code::kCot: result = 1.0 / std::tan(x); break;
    case exp_code::kDegrees: result = x * 180.0 / std::numbers::pi; break;
    case exp_code::kExp: result = std::exp(x); break;
    case exp_code::kFloor: result = std::floor(x); break;
    case exp_code::kLog: result = x > 0 ? std::log(x) : NAN; break;
    case exp_code::kLog10: result = x > 0 ? std::log10(x) : NAN; break;
    case exp_code::kPi: result = std::numbers::pi; break;
    case exp_code::kPower: result = std::pow(x, y); break;
    case exp_code::kRadians: result = x * std::numbers::pi / 180.0; break;
    case exp_code::kSign: result = x > 0 ? 1 : (x < 0 ? -1 : 0); break;
    case exp_code::kSin: result = std::sin(x); break;
    case exp_code::kSqrt: result = std::sqrt(x); break;
    case exp_code::kTan: result = std::tan(x); break;
    default: result = NAN;
  }
  if (!std::isfinite(result)) return token.SetNull();
  if (token.Type() == FieldType::Float) return token.SetFloat(result);
  auto integer = ToInt64(result);
  if (!integer) return token.SetNull();
  token.SetInteger(*integer);
}

// Each token reads the clock or a new GUID when evaluated, and an empty GUID becomes NULL through
// SetTextResult.
void TExpressionEvaluator::EvaluateTemporalFunction(TExpToken& token) {
  std::uint8_t code = token.code;
  switch (code) {
    case exp_code::kCurrentDate: return token.SetInteger(DateTimeToDayNumber(sources_.now()));
    case exp_code::kCurrentTime: return token.SetInteger(DateTimeToTimeMSecs(sources_.now()));
    case exp_code::kCurrentTimestamp: return token.SetFloat(DateTimeToTimestampMSecs(sources_.now()));
    case exp_code::kCurrentGuid: return SetTextResult(token, sources_.new_guid());
    default: break;
  }
  TExpToken& value = *token.arguments[0];
  EvaluateToken(value);
  if (IsNullValue(value)) return token.SetNull();
  // Splits a duration in milliseconds into years of 365 days, remaining days, hours, minutes,
  // seconds and milliseconds, giving each part the total's sign: 3661001 gives 1 hour, 1 minute, 1
  // second and 1 millisecond, and -3661001 gives -1 for each.
  if (code >= exp_code::kYearsFromMSecs && code <= exp_code::kMSecsFromMSecs) {
    auto total = ToInt64(std::trunc(NumericValue(value)));
    if (!total) return token.SetNull();
    Int128 magnitude = *total < 0 ? -static_cast<Int128>(*total) : *total;
    Int128 days = magnitude / kMSecsPerDay;
    Int128 parts[] = {days / 365, days % 365, magnitude / 3600000 % 24, magnitude / 60000 % 60,
                      magnitude / 1000 % 60, magnitude % 1000};
    Int128 part = parts[code - exp_code::kYearsFromMSecs];
    return token.SetInteger(Wrap(*total < 0 ? -part : part));
  }
  std::int32_t day_number = 0;
  double msecs = 0;
  switch (value.Type()) {
    case FieldType::Date: day_number = static_cast<std::int32_t>(value.Integer()); break;
    case FieldType::Time: msecs = static_cast<double>(value.Integer()); break;
    // Timestamps split into a floored day number and the milliseconds since that day began;
    // non-finite or huge stamps give NULL.
    default: {
      double stamp = value.Float();
      if (!std::isfinite(stamp) || std::fabs(stamp) > 1e17) return token.SetNull();
      double day = std::floor(stamp / kMSecsPerDay);
      day_number = static_cast<std::int32_t>(day);
      msecs = stamp - day * kMSecsPerDay;
    }
  }
  constexpr std::int32_t kLastDay = 3652059;  // 9999-12-31
  // Times have no date part, and day numbers outside 1 to 9999-12-31 are not decoded, so their
  // year, month, day, week, weekday and day of year are 0; dates have 0 for every time part.
  bool has_date = value.Type() != FieldType::Time && day_number >= 1 && day_number <= kLastDay;
  int year = 0, month = 0, day = 0;
  if (has_date) DecodeDayNumber(day_number, year, month, day);
  auto ms = static_cast<std::int64_t>(msecs);
  std::int64_t result = 0;
  switch (code - exp_code::kExtractYear) {
    case 0: result = year; break;
    case 1: result = month; break;
    case 2: result = has_date ? IsoWeek(day_number) : 0; break;
    case 3: result = day; break;
    // Weekday counts from Sunday: IsoWeekday 7 (Sunday) gives 1, Monday gives 2 and Saturday gives
    // 7.
    case 4: result = has_date ? IsoWeekday(day_number) % 7 + 1 : 0; break;
    case 5: result = has_date ? day_number - EncodeDayNumber(year, 1, 1) + 1 : 0; break;
    case 6: result = ms / 3600000; break;
    case 7: result = ms / 60000 % 60; break;
    case 8: result = ms / 1000 % 60; break;
    case 9: result = ms % 1000; break;
  }
  token.SetInteger(result);
}

// Both texts are split into upper-cased words, the search keeping its asterisks. TEXTSEARCH is
// true only when every search word matches some column word, and false for an empty search;
// TEXTOCCURS adds all matches: search "data dat*" over "data date" counts 1 for DATA and 2 for
// DAT*, giving 3.
void TExpressionEvaluator::EvaluateTextSearch(TExpToken& token) {
  for (auto& argument : token.arguments) EvaluateToken(*argument);
  const TExpToken& search = *token.arguments[0];
  const TExpToken& column = *token.arguments[1];
  std::int64_t hits = 0;
  bool all_found = false;
  if (!IsNullValue(search) && !IsNullValue(column)) {
    std::vector<std::string> wanted = Words(search.Text(), true);
    std::vector<std::string> words = Words(column.Text(), false);
    all_found = !wanted.empty();
    for (const std::string& want : wanted) {
      auto count = std::count_if(words.begin(), words.end(), [&](const std::string& w) { return WordMatches(w, want); });
      hits += count;
      if (count == 0) all_found = false;
    }
  }
  if (token.code == exp_code::kTextSearch) token.SetBoolean(all_found);
  else token.SetInteger(hits);
}

void TExpressionEvaluator::EvaluateUserFunction(TExpToken& token) {
  const TEngineFunction* function = find_function_ ? find_function_(token.text) : nullptr;
  // The function may have been declared anew since the tree was typed: one that no
  // longer gives the token's type or takes its arguments is no longer the one meant.
  const bool still_fits = function && function->evaluate && function->parameters.size() == token.arguments.size() &&
                          static_cast<std::uint8_t>(function->result_type) == token.value_type &&
                          function->result_subtype == token.value_subtype && function->result_scale == token.scale;
  if (!still_fits) context_.Raise(context_.InvalidExpressionMessage(token.text), token.line, token.column);
  // Arguments are evaluated only after the function is confirmed, and the function writes its
  // result straight into this token.
  std::vector<const TExpToken*> arguments;
  for (auto& argument : token.arguments) {
    EvaluateToken(*argument);
    arguments.push_back(argument.get());
  }
  function->evaluate(token, arguments);
}

void TExpressionEvaluator::EvaluateFunction(TExpToken& token) {
  std::uint8_t code = token.code;
  switch (code) {
    case exp_code::kUpper:
    case exp_code::kLower:
    case exp_code::kLength:
    case exp_code::kSubstring:
    case exp_code::kLeft:
    case exp_code::kRight:
    case exp_code::kRepeat:
    case exp_code::kReplace:
    case exp_code::kPos:
    case exp_code::kOccurs:
    case exp_code::kTrimLeading:
    case exp_code::kTrimTrailing:
    case exp_code::kTrimBoth:
    case exp_code::kConcat:
      return EvaluateTextFunction(token);
    // CAST converts its evaluated argument into the type the verifier gave this token.
    case exp_code::kCast:
      EvaluateToken(*token.arguments[0]);
      ConvertValue(*token.arguments[0], token);
      return;
    case exp_code::kIf:
    case exp_code::kIfNull:
    case exp_code::kCoalesce:
    case exp_code::kNullIf:
    case exp_code::kCase:
      return EvaluateChoice(token);
    case exp_code::kTextSearch:
    case exp_code::kTextOccurs:
      return EvaluateTextSearch(token);
    case exp_code::kLastAutoInc:
    case exp_code::kIdentCurrent: {
      // Both read the last auto-increment value through the callback for the token's table name;
      // no callback or no value gives NULL.
      auto value = last_autoinc_ ? last_autoinc_(token.table_name) : std::nullopt;
      if (value) token.SetInteger(*value);
      else token.SetNull();
      return;
    }
    case exp_code::kUserFunction:
      return EvaluateUserFunction(token);
    case exp_code::kCurrentDate:
    case exp_code::kCurrentTime:
    case exp_code::kCurrentTimestamp:
    case exp_code::kCurrentGuid:
      return EvaluateTemporalFunction(token);
    default:
      break;
  }
  // Codes 51 to 66 cover the extract parts and the FromMSecs splits; every other code, MOD, ABS,
  // ROUND and the math functions included, goes to the numeric handler, where an unknown code
  // yields NULL.
  if ((code >= exp_code::kExtractYear && code <= exp_code::kMSecsFromMSecs)) return EvaluateTemporalFunction(token);
  return EvaluateNumericFunction(token);
}

}  // namespace kiln
