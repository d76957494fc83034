// TExpressionParser: turns the text of an expression into a TExpToken tree.
//
// Grammar, loosest to tightest, every binary level left-associative:
//   or-expr     and-expr { OR and-expr }
//   and-expr    not-expr { AND not-expr }
//   not-expr    NOT comparison | comparison
//   comparison  additive [ (= | <> | >< | < | > | <= | >=) additive
//                        | [NOT] BETWEEN additive AND additive
//                        | [NOT] LIKE additive [ESCAPE primary]
//                        | [NOT] IN ( additive {, additive} )
//                        | IS [NOT] NULL ]
//   additive    term { (+ | - | ||) term }
//   term        unary { (* | / | MOD) unary }
//   unary       [+ | -] primary
//   primary     literal | name | function call | ( or-expr )
// A filter is one or-expr from the start of the text; what follows it is not read.
//
// A name is a function only when "(" follows it (CASE and the functions whose
// parentheses are optional excepted), so columns may be called Length or Left.
// AND, OR, NOT, BETWEEN, LIKE, IN, IS and ESCAPE are never taken as column names
// unless bracketed or quoted.
//
// Failures raise the context's engine error (TExpressionContext) with the line and
// column of the token concerned; nothing built before the failure survives it.
// Trees are bounded in height (kMaxExpressionHeight) so that the recursive steps
// that follow cannot exhaust the stack.
//
// Thread-safety: one parser per thread; it keeps no state beyond one parse.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "expr/engine_function.h"
#include "expr/exp_token.h"
#include "expr/expression_context.h"

namespace kiln {

inline constexpr std::uint32_t kMaxExpressionHeight = 1000;

// Forms beyond the filter language, switched on by the engine's SQL.
struct TParserOptions {
  bool extended_forms = true;  // BETWEEN, LIKE, IN, IS
  bool all_columns = false;    // "*" as a column
  bool qualifiers = false;     // table.column
  bool parameters = false;     // "?" markers
  TFunctionLookup find_function;  // engine functions; none when empty
};

class TExpressionParser {
 public:
  // `first_line` and `first_column` are where the text starts (1 and 1 for filters).
  TExpressionParser(std::string_view text, TExpressionContext context, std::uint32_t first_line = 1,
                    std::uint32_t first_column = 1, TParserOptions options = {});

  // Parses one OR-expression from the start of the text.
  std::unique_ptr<TExpToken> ParseFilter();

 private:
  enum TokenType : int {
    kEnd = 0,
    kIdentifier = 1,
    kBracketedName = 2,
    kString = 3,
    kQuotedName = 4,
    kCharConstant = 5,
    kIntegerLiteral = 6,
    kFloatLiteral = 7,
    // Two-character operators (other single characters use their code).
    kNotEqualOp = 256,
    kLessEqualOp = 257,
    kGreaterEqualOp = 258,
    kConcatOp = 259,
  };

  struct Lexeme {
    int type = kEnd;
    std::string source;  // the text as written
    std::string value;   // names and strings decoded
    std::uint32_t line = 0, column = 0;
  };

  struct LexerState {
    std::size_t pos;
    std::uint32_t line;
    std::size_t line_start;
    std::uint32_t column_base;
    Lexeme current;
  };

  // Lexer.
  void Next();
  void SkipBlanksAndComments();
  void NewLine(std::size_t next_pos);
  std::uint32_t ColumnAt(std::size_t pos) const;
  void ReadQuoted(char close, int type, const std::string& missing);
  void ReadNumber();
  LexerState Save() const;
  void Restore(const LexerState& state);

  // Token tests.
  bool IsKeyword(std::string_view keyword) const;
  bool Is(int type) const { return current_.type == type; }
  bool IsReserved() const;

  // Failures.
  [[noreturn]] void Fail(const std::string& message, std::uint32_t line, std::uint32_t column) const;
  [[noreturn]] void FailExpected(const std::string& what) const;
  [[noreturn]] void FailInvalid(const Lexeme& lexeme) const;
  void Expect(int type, const std::string& what) const;
  void ExpectKeyword(std::string_view keyword, const std::string& what) const;
  // Consumes `keyword` or ",", else fails with "<keyword> or ,".
  void SeparatorOr(std::string_view keyword);
  bool TryKeywordOrComma(std::string_view keyword);

  // Grammar.
  std::unique_ptr<TExpToken> ParseOr();
  std::unique_ptr<TExpToken> ParseAnd();
  std::unique_ptr<TExpToken> ParseNot();
  std::unique_ptr<TExpToken> ParseComparison();
  std::unique_ptr<TExpToken> ParseAdditive();
  std::unique_ptr<TExpToken> ParseTerm();
  std::unique_ptr<TExpToken> ParseUnary();
  std::unique_ptr<TExpToken> ParsePrimary();
  std::unique_ptr<TExpToken> ParseExtended(std::unique_ptr<TExpToken> left, const Lexeme& op, bool negated);
  std::unique_ptr<TExpToken> ParseIs(std::unique_ptr<TExpToken> left, const Lexeme& op);
  std::unique_ptr<TExpToken> ParseNumber();
  std::unique_ptr<TExpToken> ParseName(const Lexeme& name);
  std::unique_ptr<TExpToken> ParseFunction(const Lexeme& name, std::uint8_t code);
  std::unique_ptr<TExpToken> ParseCast(std::unique_ptr<TExpToken> function);
  std::unique_ptr<TExpToken> ParseCase(const Lexeme& name);
  void ParseCastType(TExpToken& cast);
  std::int64_t ParseLengthArgument();
  void CloseParenthesis();
  void OptionalEmptyParentheses();

  // Tree building.
  std::unique_ptr<TExpToken> MakeToken(TokenKind kind, std::uint8_t code, const Lexeme& at) const;
  std::unique_ptr<TExpToken> Binary(TokenKind kind, std::uint8_t code, const Lexeme& op,
                                    std::unique_ptr<TExpToken> left, std::unique_ptr<TExpToken> right) const;
  void CheckHeight(const TExpToken& token, const Lexeme& at) const;
  void RejectStar(const TExpToken& left) const;

  std::string text_;
  TExpressionContext context_;
  TParserOptions options_;
  std::size_t pos_ = 0;
  std::uint32_t line_;
  std::size_t line_start_ = 0;
  std::uint32_t column_base_;  // column of the character at line_start_
  Lexeme current_;
  std::uint32_t nesting_ = 0;
};

}  // namespace kiln
