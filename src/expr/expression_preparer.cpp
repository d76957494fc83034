/*
 * Turns a verified expression tree into a prepared copy for evaluation. Prepare clones the tree,
 * and PrepareToken walks it children first, so each parent sees operands that are already folded
 * or converted. Subtrees with no column are evaluated once and replaced by constants. Constants
 * compared with a column take the column's type, and string equality with trailing asterisks and
 * simple LIKE patterns become prefix comparisons. options_ is set by each Prepare call and read
 * throughout the walk.
 */
#include "expr/expression_preparer.h"

#include "access/database_error.h"
#include "expr/value_conversion.h"

namespace kiln {
namespace {

bool IsCaseFunction(const TExpToken& token) {
  return token.kind == TokenKind::FunctionName && (token.code == exp_code::kUpper || token.code == exp_code::kLower);
}

// Matches UPPER(column) = UPPER(x) or the LOWER form: both sides use the same function and the
// left one takes exactly one column argument.
bool IsCasePair(const TExpToken& token) {
  return token.IsComparison() && token.first && token.second && IsCaseFunction(*token.first) &&
         IsCaseFunction(*token.second) && token.first->code == token.second->code &&
         token.first->arguments.size() == 1 && token.first->arguments[0]->IsColumn();
}

bool IsCaseList(const TExpToken& token) {
  return token.kind == TokenKind::FunctionName &&
         (token.code == exp_code::kCaseWhenList || token.code == exp_code::kCaseThenList);
}

bool IsTextConstant(const TExpToken& token) {
  return token.IsConstant() && !token.null_flag && token.Type() == FieldType::String;
}

std::unique_ptr<TExpToken> PositionedBoolean(bool value, const TExpToken& at) {
  auto constant = TExpToken::BooleanConstant(value);
  constant->line = at.line;
  constant->column = at.column;
  return constant;
}

// The class a value is compared in: a constant only takes the type of a column of
// its own class (TRUE beside an integer column stays a truth value).
int ComparisonClass(const TExpToken& token) {
  if (IsTextType(token)) return 1;
  if (IsNumericType(token)) return 2;
  switch (token.Type()) {
    case FieldType::Boolean: return 3;
    case FieldType::Date:
    case FieldType::Time:
    case FieldType::Timestamp: return 4;
    case FieldType::Bytes:
    case FieldType::VarBytes: return 5;
    default: return 0;
  }
}

// A constant compared with a plain column takes the column's type when nothing is
// lost; otherwise it is only marked.
void ConvertBesideColumn(const TExpToken& column, TExpToken& constant) {
  if (!column.IsColumn() || !constant.IsConstant() || constant.null_flag || constant.value_type == 0 ||
      column.Type() == FieldType::Blob || ComparisonClass(column) == 0 ||
      ComparisonClass(column) != ComparisonClass(constant))
    return;
  // The conversion goes into a scratch token, so a failed or lossy attempt leaves the constant
  // unchanged apart from conversion_flag.
  TExpToken converted;
  converted.SetTypeOf(column);
  bool exact = false;
  try {
    // A conversion error, a false result or a NULL result all count as inexact.
    exact = ConvertValue(constant, converted) && !converted.null_flag;
  } catch (const EConvertError&) {
    exact = false;
  }
  if (!exact) {
    constant.conversion_flag = true;
    return;
  }
  constant.SetTypeOf(converted);
  constant.value = std::move(converted.value);
  constant.value_size = converted.value_size;
  constant.null_flag = false;
}

}  // namespace

TExpressionPreparer::TExpressionPreparer(TExpressionContext context, TExpressionEvaluator& evaluator)
    : context_(std::move(context)), evaluator_(evaluator) {}

std::unique_ptr<TExpToken> TExpressionPreparer::Prepare(const TExpToken& verified, const TPrepareOptions& options) {
  options_ = options;
  // The verified tree stays untouched; only the clone is rewritten.
  auto tree = verified.Clone();
  PrepareToken(tree);
  return tree;
}

void TExpressionPreparer::Fold(std::unique_ptr<TExpToken>& token) {
  evaluator_.Evaluate(*token, nullptr);
  std::unique_ptr<TExpToken> constant;
  // Value type 0 after evaluation yields a NULL constant. In both branches the replacement keeps
  // the original text and position.
  if (token->value_type == 0) {
    constant = TExpToken::NullConstant();
  } else {
    constant = std::make_unique<TExpToken>(TokenKind::ConstantValue, 0, token->text);
    constant->SetTypeOf(*token);
    constant->value = token->value;
    constant->value_size = token->value_size;
    constant->null_flag = token->null_flag;
  }
  constant->text = token->text;
  constant->line = token->line;
  constant->column = token->column;
  token = std::move(constant);
}

void TExpressionPreparer::PrepareToken(std::unique_ptr<TExpToken>& token) {
  // A node that is not a constant, not a CASE list and has no column below it is folded as a
  // whole. Its children are not visited.
  if (!token->IsConstant() && !IsCaseList(*token) && !token->HasColumn()) {
    Fold(token);
    return;
  }
  // Tested before the operands are prepared, on the tree as it was verified.
  bool case_pair = IsCasePair(*token);
  if (token->first) PrepareToken(token->first);
  if (token->second) PrepareToken(token->second);
  for (auto& argument : token->arguments) PrepareToken(argument);
  if (token->IsComparison()) {
    PrepareComparison(token, case_pair);
    return;
  }
  if (token->kind != TokenKind::ExtendedBinaryOperator) return;
  switch (token->code) {
    case exp_code::kIn:
    case exp_code::kNotIn:
    case exp_code::kBetween:
    case exp_code::kNotBetween:
      // Argument 0 is the tested value, and each later argument is converted beside it when
      // argument 0 is a column.
      for (std::size_t i = 1; i < token->arguments.size(); ++i)
        ConvertBesideColumn(*token->arguments[0], *token->arguments[i]);
      if (options_.case_insensitive) token->flag |= TExpToken::kCaseInsensitive;
      return;
    case exp_code::kLike:
    case exp_code::kNotLike:
      if (options_.case_insensitive) token->flag |= TExpToken::kCaseInsensitive;
      RewriteLike(token);
      return;
    default:
      return;
  }
}

void TExpressionPreparer::PrepareComparison(std::unique_ptr<TExpToken>& token, bool case_pair) {
  token->kind = TokenKind::CompareOperator;
  // Each call only acts when its first argument is a column and its second a constant, so at most
  // one direction applies.
  ConvertBesideColumn(*token->first, *token->second);
  ConvertBesideColumn(*token->second, *token->first);
  if (case_pair) token->flag |= TExpToken::kCaseInsensitive;
  if ((token->code == exp_code::kEqual || token->code == exp_code::kNotEqual) && IsTextConstant(*token->second))
    ApplyStringOptions(token);
}

void TExpressionPreparer::ApplyStringOptions(std::unique_ptr<TExpToken>& token) {
  TExpToken& constant = *token->second;
  std::string text(constant.Text());
  // The case-insensitive flag is set even when asterisks are ignored.
  if (options_.case_insensitive) token->flag |= TExpToken::kCaseInsensitive;
  if (text.find('*') == std::string::npos || options_.no_partial_compare) return;
  std::size_t end = text.find_last_not_of('*');
  // Text made only of asterisks matches anything: = becomes TRUE and <> becomes FALSE.
  if (end == std::string::npos) {
    token = PositionedBoolean(token->code == exp_code::kEqual, *token);
    return;
  }
  if (end + 1 == text.size()) return;  // asterisks inside the text only: compared as they are
  std::uint32_t size = constant.value_size;
  // "ABC**" becomes "ABC" with partial_length 3. value_size keeps the larger of the old and new
  // sizes.
  constant.SetText(text.substr(0, end + 1));
  constant.value_size = std::max(size, constant.value_size);
  token->partial_length = static_cast<std::int32_t>(end + 1);
}

void TExpressionPreparer::RewriteLike(std::unique_ptr<TExpToken>& token) {
  auto& args = token->arguments;
  if (!IsTextConstant(*args[1])) return;
  char escape = 0;
  if (args.size() > 2) {
    // A non-constant escape leaves LIKE as it is. A NULL or empty escape means no escape
    // character.
    if (!args[2]->IsConstant()) return;
    std::string_view text = args[2]->Text();
    if (!args[2]->null_flag && !text.empty()) escape = text.front();
  }
  std::string_view pattern = args[1]->Text();
  std::string prefix;
  bool trailing_percent = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    // An escaped character is taken literally. An escape as the last character is read as an
    // ordinary one.
    if (escape != 0 && c == escape && i + 1 < pattern.size()) {
      prefix += pattern[++i];
    } else if (c == '%') {
      // '%' is only accepted as a trailing run; 'A%B' and any '_' leave the LIKE unrewritten.
      if (pattern.find_first_not_of('%', i) != std::string_view::npos) return;
      trailing_percent = true;
      break;
    } else if (c == '_') {
      return;
    } else {
      prefix += c;
    }
  }
  bool like = token->code == exp_code::kLike;
  // '%' alone gives TRUE for LIKE and FALSE for NOT LIKE. An empty pattern is left as LIKE.
  if (prefix.empty()) {
    if (trailing_percent) token = PositionedBoolean(like, *token);
    return;
  }
  auto compare = std::make_unique<TExpToken>(TokenKind::CompareOperator, like ? exp_code::kEqual : exp_code::kNotEqual,
                                             token->text);
  compare->line = token->line;
  compare->column = token->column;
  compare->flag = token->flag;
  // 'AB%' becomes = "AB" with partial_length 2. 'AB' without '%' becomes a full equality with
  // partial_length 0.
  compare->partial_length = trailing_percent ? static_cast<std::int32_t>(prefix.size()) : 0;
  compare->SetType(FieldType::Boolean, 0, 2);
  auto constant = TExpToken::StringConstant(prefix);
  constant->text = args[1]->text;
  constant->line = args[1]->line;
  constant->column = args[1]->column;
  compare->SetOperands(std::move(args[0]), std::move(constant));
  token = std::move(compare);
}

}  // namespace kiln
