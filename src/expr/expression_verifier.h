// TExpressionVerifier: resolves the columns of a parsed tree, checks every
// operand's type and gives every token its value type, size and scale.
//
// Children are verified before their parent. Beside a Date, Time or Timestamp
// operand a String constant must be a valid text of that type and is retyped to it.
// With the Boolean-term rewrite on, a Boolean or integer term (a column, constant,
// function or arithmetic) at the root or directly under NOT, AND or OR becomes
// "term = TRUE", so a filter that is just a Boolean column keeps the records where
// it is true.
//
// Failures raise the context's engine error with the position of the offending
// token: the types message ("Expected NULL, Date, or Timestamp expression but
// instead found x in filter expression"), the kinds message ("Expected column name
// but instead found x in ..."), or a function argument message. A failure leaves
// the tree partly typed; the caller discards it.
//
// Thread-safety: one verifier per thread; the resolver is called on that thread.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "engine/table/field_definition.h"
#include "expr/engine_function.h"
#include "expr/exp_token.h"
#include "expr/expression_context.h"
#include "expr/value_type_set.h"

namespace kiln {

// Finds a column token's field and stores its field number, value type, subtype,
// size and scale in the token; false when there is no such column.
using TColumnResolver = std::function<bool(TExpToken& column)>;

// The resolver of filters: the table's fields, names compared without regard to
// letter case. String values are sized length + 1, BLOB values 8.
TColumnResolver FieldListResolver(std::vector<TFieldDefinition> fields);

// Largest length of String, Bytes and VarBytes targets of CAST; largest BCD scale.
inline constexpr std::uint32_t kMaxCastLength = 512;
inline constexpr std::uint8_t kMaxCastScale = 4;

class TExpressionVerifier {
 public:
  // `find_function` describes the engine functions the parser accepted.
  TExpressionVerifier(TExpressionContext context, TColumnResolver resolver, TFunctionLookup find_function = {});

  // Verifies the tree in place; the rewrite may replace the root.
  void Verify(std::unique_ptr<TExpToken>& root, bool allow_null_constants = true, bool rewrite_boolean_terms = true);

  // Verify with both switches on; the root must then be Boolean, else the failure
  // "<context> must be a boolean expression" at line 0, column 0.
  void VerifyFilter(std::unique_ptr<TExpToken>& root);

 private:
  void VerifyToken(TExpToken& token);
  void VerifyColumn(TExpToken& token);
  void VerifyUnary(TExpToken& token);
  void VerifyBinary(TExpToken& token);
  void VerifyExtended(TExpToken& token);
  void VerifyFunction(TExpToken& token);
  void VerifyCast(TExpToken& token);
  void VerifyResults(TExpToken& token, const std::vector<TExpToken*>& results, const std::string& name);

  // Replaces a truth-typed term by "term = TRUE" when the rewrite is on.
  void RewriteBooleanTerm(std::unique_ptr<TExpToken>& term) const;
  // Retypes a String constant beside a temporal operand (binary operators, IN,
  // BETWEEN).
  void RetypeTemporalConstant(const TExpToken& temporal, TExpToken& constant) const;

  // The token's type must be in `allowed` (NULL constants pass when allowed).
  void Require(const TExpToken& token, TValueTypeSet allowed) const;
  [[noreturn]] void FailTypes(const TExpToken& token, TValueTypeSet allowed) const;
  [[noreturn]] void FailKinds(const TExpToken& token, const std::string& kinds) const;
  [[noreturn]] void Fail(const TExpToken& token, const std::string& message) const;
  bool Passes(const TExpToken& token, TValueTypeSet allowed) const;

  TExpressionContext context_;
  TColumnResolver resolver_;
  TFunctionLookup find_function_;
  bool allow_null_constants_ = true;
  bool rewrite_boolean_terms_ = true;
};

// The types a right operand of `=` and `<>` may have beside a left operand of the
// given type (also the assignability rule of IF, CASE and the like).
TValueTypeSet EqualityPartners(std::uint8_t type, std::uint8_t subtype);

}  // namespace kiln
