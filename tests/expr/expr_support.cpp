/*
 * Helpers for the expression tests. Describe prints a token tree in prefix form: columns by name,
 * constants with a type mark, functions by numeric code, and operators in parentheses followed by
 * their operands. ParsedForm parses a filter with its own engine and prints the result, and
 * FailureOf turns a thrown engine error into its message text.
 */
#include "expr/expr_support.h"

#include "access/engine_error.h"
#include "expr/expression_parser.h"

namespace kiln::test {

TExpressionContext FilterContext(TDataEngine& engine) {
  TExpressionContext context;
  context.engine = &engine;
  context.table_name = "Address";
  return context;
}

namespace {

std::string OperatorName(const TExpToken& token) {
  // Unary codes are matched first. A unary token whose code is not listed falls through to the
  // binary names.
  if (token.kind == TokenKind::UnaryOperator) {
    switch (token.code) {
      case exp_code::kNot: return "NOT";
      case exp_code::kNegate: return "neg";
      case exp_code::kUnaryPlus: return "pos";
    }
  }
  switch (token.code) {
    case exp_code::kEqual: return "=";
    case exp_code::kNotEqual: return "<>";
    case exp_code::kGreater: return ">";
    case exp_code::kLess: return "<";
    case exp_code::kGreaterEqual: return ">=";
    case exp_code::kLessEqual: return "<=";
    case exp_code::kAnd: return "AND";
    case exp_code::kOr: return "OR";
    case exp_code::kAdd: return "+";
    case exp_code::kSubtract: return "-";
    case exp_code::kMultiply: return "*";
    case exp_code::kDivide: return "/";
    case exp_code::kMod: return "MOD";
    case exp_code::kLike: return "LIKE";
    case exp_code::kNotLike: return "NOTLIKE";
    case exp_code::kIn: return "IN";
    case exp_code::kNotIn: return "NOTIN";
    case exp_code::kBetween: return "BETWEEN";
    case exp_code::kNotBetween: return "NOTBETWEEN";
  }
  // Codes with no name print as "op" followed by the number, so an unexpected operator still shows
  // in the output.
  return "op" + std::to_string(token.code);
}

}  // namespace

std::string Describe(const TExpToken& token) {
  switch (token.kind) {
    case TokenKind::ColumnName:
      return token.column_name;
    case TokenKind::ConstantValue:
      if (token.IsNullConstant()) return "NULL";
      // Strings are quoted and built from Text(); floats are marked "f" and large integers "L", so
      // numbers that print alike can still be told apart.
      if (token.Type() == FieldType::String) return "'" + std::string(token.Text()) + "'";
      if (token.Type() == FieldType::Float) return "f" + token.text;
      if (token.Type() == FieldType::LargeInt) return "L" + token.text;
      return token.text;
    case TokenKind::FunctionName: {
      // Functions print as their numeric code followed by the arguments, separated by spaces.
      std::string out = std::to_string(token.code) + "(";
      for (std::size_t i = 0; i < token.arguments.size(); ++i)
        out += (i ? " " : "") + Describe(*token.arguments[i]);
      return out + ")";
    }
    case TokenKind::ExtendedBinaryOperator: {
      std::string out = "(" + OperatorName(token);
      // Extended operators keep all their operands in the argument list, not in first and second.
      for (const auto& argument : token.arguments) out += " " + Describe(*argument);
      return out + ")";
    }
    default: {
      std::string out = "(" + OperatorName(token);
      if (token.first) out += " " + Describe(*token.first);
      if (token.second) out += " " + Describe(*token.second);
      return out + ")";
    }
  }
}

std::string ParsedForm(const std::string& text) {
  TDataEngine engine;
  TExpressionParser parser(text, FilterContext(engine));
  return Describe(*parser.ParseFilter());
}

// Only engine errors are caught, so any other exception still reaches the test. The result is ""
// when the step completes.
std::string FailureOf(const std::function<void()>& step) {
  try {
    step();
  } catch (const EKilnEngineError& error) {
    return EngineErrorText(error.EngineCode(), error.Context());
  }
  return "";
}

}  // namespace kiln::test
