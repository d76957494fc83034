// TExpressionEvaluator: computes a verified (usually prepared) tree for the
// current record.
//
// Every token's value and null flag are filled bottom-up; the root holds the
// result. NULLs are two-valued: "=" is true when both sides are NULL and false
// when one is, "<>" the opposite; "<", ">", "<=" and ">=" are false when a side is
// NULL, except that two texts compare with NULL as the empty text. Arithmetic with
// a NULL, division and MOD by zero give NULL; "+" of two texts takes NULL as empty.
// AND evaluates its right side only when the left is true, OR only when it is
// false; both combine the stored Boolean words. Text compares byte by byte under
// the built-in locale (Windows-1252, upper-casing both sides when the token is
// case-insensitive), over the partial length when one is set. A text function
// whose result is empty gives NULL.
//
// Choices of this implementation: integer arithmetic wraps at the result type's
// width; mathematical functions outside their domain (LOG of 0, SQRT of -1, ...)
// and results beyond the range of their type give NULL; ROUND rounds half away
// from zero, TRUNCATE towards zero; RAND draws from a generator seeded once per
// evaluator; EXTRACT(WEEK) is the ISO 8601 week, DAYOFWEEK counts from Sunday = 1;
// Date + n adds days, Time and Timestamp + n add milliseconds; the ...FROMMSECS
// functions split a span into years of 365 days, days, hours, minutes, seconds
// and milliseconds. A text result longer than kMaxTextResult raises the context's
// error rather than exhausting memory.
//
// Evaluating a column without a record reader raises 11949 "Internal error:
// Column "x" specified illegally"; invalid texts in CAST and the like raise
// EConvertError. An engine function is looked up at each call; when the lookup no
// longer knows it, or it now gives another result type (subtype, scale) or takes
// another number of arguments than the tree was typed for, the context's error is
// raised with "Invalid expression <name> found in <context>".
//
// Thread-safety: one evaluator per thread (it owns the RAND generator); a tree is
// evaluated by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>

#include "engine/table/field_text.h"
#include "expr/engine_function.h"
#include "expr/exp_token.h"
#include "expr/expression_context.h"
#include "expr/record_reader.h"

namespace kiln {

inline constexpr std::size_t kMaxTextResult = 16 * 1024 * 1024;

class TExpressionEvaluator {
 public:
  explicit TExpressionEvaluator(TExpressionContext context);

  // Engine functions; LASTAUTOINC and IDENT_CURRENT (NULL when not set); the clock
  // and GUIDs of CURRENT_...
  void SetFunctionLookup(TFunctionLookup lookup) { find_function_ = std::move(lookup); }
  void SetLastAutoIncSource(std::function<std::optional<std::int64_t>(const std::string& table)> source) {
    last_autoinc_ = std::move(source);
  }
  void SetValueSources(TValueSources sources) { sources_ = std::move(sources); }

  // Fills the tree's values; `reader` may be null for trees without columns.
  void Evaluate(TExpToken& root, TRecordReader* reader);

  // Evaluate, then the root's truth: not NULL and non-zero.
  bool Matches(TExpToken& root, TRecordReader* reader);

 private:
  void EvaluateToken(TExpToken& token);
  void EvaluateColumn(TExpToken& token);
  void EvaluateUnary(TExpToken& token);
  void EvaluateBinary(TExpToken& token);
  void EvaluateArithmetic(TExpToken& token, const TExpToken& left, const TExpToken& right);
  void EvaluateExtended(TExpToken& token);
  void EvaluateFunction(TExpToken& token);
  void EvaluateTextFunction(TExpToken& token);
  void EvaluateNumericFunction(TExpToken& token);
  void EvaluateChoice(TExpToken& token);
  void EvaluateTemporalFunction(TExpToken& token);
  void EvaluateTextSearch(TExpToken& token);
  void EvaluateUserFunction(TExpToken& token);
  [[noreturn]] void FailTooLong(const TExpToken& token) const;
  void SetTextResult(TExpToken& token, const std::string& text) const;
  void TakeResult(TExpToken& token, const TExpToken& chosen) const;

  TExpressionContext context_;
  TRecordReader* reader_ = nullptr;
  TFunctionLookup find_function_;
  std::function<std::optional<std::int64_t>(const std::string&)> last_autoinc_;
  TValueSources sources_;
  std::mt19937_64 random_;
};

// The comparison of two evaluated operands under the NULL rules above; `code` is
// one of the comparison codes, `partial_length` 0 for whole values.
bool CompareOperands(std::uint8_t code, const TExpToken& left, const TExpToken& right, std::int32_t partial_length,
                     bool case_insensitive);

// LIKE: "%" any run, "_" one character, `escape` (0 for none) makes the next
// pattern character literal.
bool LikeMatches(std::string_view text, std::string_view pattern, char escape, bool case_insensitive);

}  // namespace kiln
