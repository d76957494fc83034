/*
 * Turns filter-expression text into a tree of TExpToken nodes by recursive descent over a lexer
 * that keeps one lexeme of lookahead. Next() skips blanks and comments, tracks line and column,
 * and leaves the new lexeme in current_. Each Parse... method consumes what it recognises and
 * returns a subtree, so current_ is always the first lexeme not yet used. Precedence runs from OR,
 * AND, NOT and comparison through additive, multiplicative and sign down to primaries. Built-in
 * functions come from kFunctions, whose Form picks the argument syntax, and engine functions come
 * from options_.find_function. Failures go through context_ with the line and column of the lexeme
 * at fault; Save and Restore let the parser look one lexeme ahead and take it back.
 */
#include "expr/expression_parser.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "platform/ansi_text.h"

namespace kiln {
namespace {

// The argument syntax of a built-in function; ParseFunction switches on it to decide which
// keywords or commas separate the arguments and how many arguments follow.
enum class Form {
  One,          // f(a)
  FromFor,      // SUBSTRING(a FROM b [FOR c])
  WithIn,       // REPLACE(a WITH b IN c)
  In,           // f(a IN b)
  Trim,         // TRIM(LEADING|TRAILING|BOTH a FROM b)
  TrimBlank,    // LTRIM(b): a blank is trimmed
  For,          // f(a FOR n)
  With,         // CONCAT(a WITH b)
  Cast,         // CAST(a AS type)
  Extract,      // EXTRACT(part FROM a)
  If,           // IF(c THEN a ELSE b)
  List,         // COALESCE(a, b, ...)
  IfNull,       // IFNULL(a THEN b ELSE c)
  OptionalTo,   // ROUND(a [TO n])
  Comma,        // f(a, b)
  To,           // POWER(a TO b)
  NoArguments,  // PI, CURRENT_...: optional "()"
  Rand,         // RAND [([RANGE] n)]
  TableName,    // LASTAUTOINC(table)
};

// One spelling of a built-in function. Several spellings may share a code, such as UPPER and
// UCASE, or CEILING and CEIL.
struct FunctionEntry {
  std::string_view name;
  std::uint8_t code;
  Form form;
};

// The built-in function names in upper case. FindFunction searches them in order and returns the
// first entry whose name matches exactly.
constexpr FunctionEntry kFunctions[] = {
    {"UPPER", exp_code::kUpper, Form::One},
    {"UCASE", exp_code::kUpper, Form::One},
    {"LOWER", exp_code::kLower, Form::One},
    {"LCASE", exp_code::kLower, Form::One},
    {"SUBSTRING", exp_code::kSubstring, Form::FromFor},
    {"REPLACE", exp_code::kReplace, Form::WithIn},
    {"POS", exp_code::kPos, Form::In},
    {"POSITION", exp_code::kPos, Form::In},
    {"OCCURS", exp_code::kOccurs, Form::In},
    {"TRIM", exp_code::kTrimBoth, Form::Trim},
    {"LTRIM", exp_code::kTrimLeading, Form::TrimBlank},
    {"RTRIM", exp_code::kTrimTrailing, Form::TrimBlank},
    {"ALLTRIM", exp_code::kTrimBoth, Form::TrimBlank},
    {"LENGTH", exp_code::kLength, Form::One},
    {"LEFT", exp_code::kLeft, Form::For},
    {"RIGHT", exp_code::kRight, Form::For},
    {"REPEAT", exp_code::kRepeat, Form::For},
    {"CONCAT", exp_code::kConcat, Form::With},
    {"CAST", exp_code::kCast, Form::Cast},
    {"EXTRACT", exp_code::kExtractYear, Form::Extract},
    {"YEARSFROMMSECS", 61, Form::One},
    {"DAYSFROMMSECS", 62, Form::One},
    {"HOURSFROMMSECS", 63, Form::One},
    {"MINSFROMMSECS", 64, Form::One},
    {"SECSFROMMSECS", 65, Form::One},
    {"MSECSFROMMSECS", 66, Form::One},
    {"IF", exp_code::kIf, Form::If},
    {"COALESCE", exp_code::kCoalesce, Form::List},
    {"IFNULL", exp_code::kIfNull, Form::IfNull},
    {"ABS", exp_code::kAbs, Form::One},
    {"ROUND", exp_code::kRound, Form::OptionalTo},
    {"MOD", exp_code::kMod, Form::Comma},
    {"ACOS", exp_code::kAcos, Form::One},
    {"ASIN", exp_code::kAsin, Form::One},
    {"ATAN", exp_code::kAtan, Form::One},
    {"ATAN2", exp_code::kAtan2, Form::Comma},
    {"CEILING", exp_code::kCeiling, Form::One},
    {"CEIL", exp_code::kCeiling, Form::One},
    {"COS", exp_code::kCos, Form::One},
    {"COT", exp_code::kCot, Form::One},
    {"DEGREES", exp_code::kDegrees, Form::One},
    {"EXP", exp_code::kExp, Form::One},
    {"FLOOR", exp_code::kFloor, Form::One},
    {"LOG", exp_code::kLog, Form::One},
    {"LOG10", exp_code::kLog10, Form::One},
    {"PI", exp_code::kPi, Form::NoArguments},
    {"POWER", exp_code::kPower, Form::To},
    {"RADIANS", exp_code::kRadians, Form::One},
    {"RAND", exp_code::kRand, Form::Rand},
    {"SIGN", exp_code::kSign, Form::One},
    {"SIN", exp_code::kSin, Form::One},
    {"SQRT", exp_code::kSqrt, Form::One},
    {"TAN", exp_code::kTan, Form::One},
    {"TRUNCATE", exp_code::kTruncate, Form::OptionalTo},
    {"TRUNC", exp_code::kTruncate, Form::OptionalTo},
    {"TEXTSEARCH", exp_code::kTextSearch, Form::In},
    {"TEXTOCCURS", exp_code::kTextOccurs, Form::In},
    {"LASTAUTOINC", exp_code::kLastAutoInc, Form::TableName},
    {"IDENT_CURRENT", exp_code::kIdentCurrent, Form::TableName},
    {"CURRENT_DATE", exp_code::kCurrentDate, Form::NoArguments},
    {"CURRENT_TIME", exp_code::kCurrentTime, Form::NoArguments},
    {"CURRENT_TIMESTAMP", exp_code::kCurrentTimestamp, Form::NoArguments},
    {"CURRENT_GUID", exp_code::kCurrentGuid, Form::NoArguments},
    {"NULLIF", exp_code::kNullIf, Form::Comma},
};

// Linear search; the caller must upper-case the name first, because the comparison is exact.
const FunctionEntry* FindFunction(std::string_view upper_name) {
  for (const auto& entry : kFunctions)
    if (entry.name == upper_name) return &entry;
  return nullptr;
}

// The order is significant: ParseFunction adds an index in this array to exp_code::kExtractYear,
// so WEEK yields kExtractYear + 2.
constexpr std::array<std::string_view, 10> kExtractParts = {"YEAR",   "MONTH",     "WEEK",   "DAY",    "DAYOFWEEK",
                                                            "DAYOFYEAR", "HOUR", "MINUTE", "SECOND", "MSECOND"};
// The text used in the "expected" message when EXTRACT names an unknown part.
constexpr std::string_view kExtractPartsWhat =
    "YEAR, MONTH, WEEK, DAY, DAYOFWEEK, DAYOFYEAR, HOUR, MINUTE, SECOND, or MSECOND";

// An aggregate name followed by "(" is rejected in ParseName rather than being taken as a column
// or an engine function.
constexpr std::array<std::string_view, 7> kAggregates = {"SUM", "RUNSUM", "AVG", "STDDEV", "MIN", "MAX", "COUNT"};
// Bare identifiers that cannot begin a primary; ParsePrimary reports "expression expected" when it
// meets one of them.
constexpr std::array<std::string_view, 8> kReserved = {"AND", "OR", "NOT", "BETWEEN", "LIKE", "IN", "IS", "ESCAPE"};

// The depth limit shared by parentheses, built-in function calls with arguments, and CASE. Each of
// these increments nesting_ on entry and decrements it on exit.
constexpr std::uint32_t kMaxNesting = 200;
// Sized types of CAST take a length; longer ones fail the verifier's length check.
constexpr std::int64_t kMaxCastLength = 1 << 20;

// Bytes 128 to 254 count as letters, so identifiers may hold non-ASCII characters; byte 255 does
// not.
bool IsIdentifierStart(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 128 && c <= 254);
}

// Digits and "!", "$" and "@" may continue an identifier but cannot start one.
bool IsIdentifierPart(unsigned char c) {
  return IsIdentifierStart(c) || (c >= '0' && c <= '9') || c == '!' || c == '$' || c == '@';
}

// Returns '\0' past the end. This gives lookahead a sentinel that cannot clash with real text,
// because the constructor cuts the text at its first NUL.
char TextAt(const std::string& text, std::size_t pos) { return pos < text.size() ? text[pos] : '\0'; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Exact membership test; callers pass upper-cased words.
bool Contains(const auto& list, std::string_view word) {
  for (std::string_view item : list)
    if (item == word) return true;
  return false;
}

}  // namespace

// Only the text before the first '\0' is parsed. first_column applies only to the first line,
// because NewLine resets the column base to 1.
TExpressionParser::TExpressionParser(std::string_view text, TExpressionContext context, std::uint32_t first_line,
                                     std::uint32_t first_column, TParserOptions options)
    : text_(text.substr(0, text.find('\0'))),
      context_(std::move(context)),
      options_(std::move(options)),
      line_(first_line),
      column_base_(first_column) {}

// Resets the scan position and the nesting depth, loads the first lexeme, then parses a whole
// OR-level expression.
std::unique_ptr<TExpToken> TExpressionParser::ParseFilter() {
  pos_ = 0;
  nesting_ = 0;
  Next();
  return ParseOr();
}

// ---------------------------------------------------------------------------
// Lexer

std::uint32_t TExpressionParser::ColumnAt(std::size_t pos) const {
  // The column is the byte offset from the current line's start plus the base. After a line break
  // the base is 1, so a lexeme 4 bytes into the line gets column 5.
  return column_base_ + static_cast<std::uint32_t>(pos - line_start_);
}

// next_pos is the first byte after the break, so later columns count from there.
void TExpressionParser::NewLine(std::size_t next_pos) {
  ++line_;
  line_start_ = next_pos;
  column_base_ = 1;
}

void TExpressionParser::SkipBlanksAndComments() {
  for (;;) {
    char c = TextAt(text_, pos_);
    auto u = static_cast<unsigned char>(c);
    if (c == '\r') {
      // A CR LF pair counts as a single line break; a lone CR also counts as one.
      std::size_t next = pos_ + 1 + (TextAt(text_, pos_ + 1) == '\n' ? 1 : 0);
      NewLine(next);
      pos_ = next;
    } else if (c == '\n') {
      NewLine(pos_ + 1);
      ++pos_;
    } else if (u >= 1 && u <= 32) {
      ++pos_;
    } else if (c == '-' && TextAt(text_, pos_ + 1) == '-') {
      while (pos_ < text_.size() && text_[pos_] != '\r' && text_[pos_] != '\n') ++pos_;
    } else if (c == '/' && TextAt(text_, pos_ + 1) == '*') {
      std::uint32_t line = line_, column = ColumnAt(pos_);
      pos_ += 2;
      for (;;) {
        if (pos_ >= text_.size()) Fail(context_.MissingMessage("/"), line, column);
        if (text_[pos_] == '*' && TextAt(text_, pos_ + 1) == '/') {
          pos_ += 2;
          break;
        }
        // Line breaks inside a block comment are counted, so later lexemes keep correct line
        // numbers.
        if (text_[pos_] == '\r') {
          std::size_t next = pos_ + 1 + (TextAt(text_, pos_ + 1) == '\n' ? 1 : 0);
          NewLine(next);
          pos_ = next;
        } else if (text_[pos_] == '\n') {
          NewLine(pos_ + 1);
          ++pos_;
        } else {
          ++pos_;
        }
      }
    } else {
      return;
    }
  }
}

// The lexeme's position is taken after skipping blanks and comments, so messages point at the
// lexeme itself.
void TExpressionParser::Next() {
  SkipBlanksAndComments();
  Lexeme lexeme;
  lexeme.line = line_;
  lexeme.column = ColumnAt(pos_);
  current_ = lexeme;
  std::size_t start = pos_;
  char c = TextAt(text_, pos_);
  auto u = static_cast<unsigned char>(c);
  // At the end of the text the kEnd lexeme keeps the end position, which "missing ..." messages
  // report.
  if (pos_ >= text_.size()) {
    current_.type = kEnd;
    return;
  }
  if (IsIdentifierStart(u)) {
    while (pos_ < text_.size() && IsIdentifierPart(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    current_.type = kIdentifier;
    current_.value = text_.substr(start, pos_ - start);
  } else if (c == '[') {
    ReadQuoted(']', kBracketedName, "]");
  } else if (c == '"') {
    ReadQuoted('"', kQuotedName, "\"");
  } else if (c == '\'') {
    ReadQuoted('\'', kString, "'");
  } else if (c == '#' && IsDigit(TextAt(text_, pos_ + 1))) {
    ++pos_;
    while (IsDigit(TextAt(text_, pos_))) ++pos_;
    current_.type = kCharConstant;
    // The source is set before the range check, so a failure message quotes the whole constant,
    // such as "#300".
    current_.source = text_.substr(start, pos_ - start);
    unsigned value = 0;
    auto [end, error] = std::from_chars(text_.data() + start + 1, text_.data() + pos_, value);
    // Digit runs that overflow unsigned, or values above 255, are rejected.
    if (error != std::errc() || value > 255) FailExpected("character constant");
    current_.value = std::string(1, static_cast<char>(value));
    return;
  } else if (IsDigit(c) || (c == '.' && IsDigit(TextAt(text_, pos_ + 1)))) {
    ReadNumber();
  } else {
    char next = TextAt(text_, pos_ + 1);
    // A single-character lexeme uses the byte value as its type, which is why the grammar compares
    // types with character literals such as '(' and ','.
    current_.type = u;
    std::size_t length = 1;
    // "<>" and "><" both lex as not-equal. Only these four pairs are combined; every other
    // character is a lexeme of its own.
    if ((c == '<' && next == '>') || (c == '>' && next == '<')) current_.type = kNotEqualOp, length = 2;
    else if (c == '<' && next == '=') current_.type = kLessEqualOp, length = 2;
    else if (c == '>' && next == '=') current_.type = kGreaterEqualOp, length = 2;
    else if (c == '|' && next == '|') current_.type = kConcatOp, length = 2;
    pos_ += length;
  }
  current_.source = text_.substr(start, pos_ - start);
}

// Reads a quoted token that ends on its line; doubled quotes collapse to one (in
// names both kinds, in strings the single quote).
void TExpressionParser::ReadQuoted(char close, int type, const std::string& missing) {
  // current_ already holds the opening quote's position, so an unterminated quoted token, or one
  // broken by a line end, is reported there.
  std::size_t start = pos_++;
  std::string value;
  for (;;) {
    char c = TextAt(text_, pos_);
    if (pos_ >= text_.size() || c == '\r' || c == '\n') Fail(context_.MissingMessage(missing), current_.line, current_.column);
    char next = TextAt(text_, pos_ + 1);
    // Example: the string 'it''s' yields it's, while in a string "" is kept as two characters. A
    // ']' always ends a bracketed name, since only quote characters collapse.
    bool collapses = (c == '\'' || c == '"') && next == c && (type != kString || c == '\'');
    if (collapses) {
      value += c;
      pos_ += 2;
      continue;
    }
    ++pos_;
    if (c == close) break;
    value += c;
  }
  current_.type = type;
  current_.value = std::move(value);
  current_.source = text_.substr(start, pos_ - start);
}

// Scans greedily over digits, dots and an exponent with an optional sign, without checking the
// shape. "1.2.3" or "1E" lexes as one number and is then rejected by ParseNumber. The source is
// filled in by Next.
void TExpressionParser::ReadNumber() {
  std::size_t start = pos_;
  bool is_float = false;
  for (;;) {
    char c = TextAt(text_, pos_);
    if (IsDigit(c)) {
      ++pos_;
    } else if (c == '.') {
      is_float = true;
      ++pos_;
    } else if (c == 'E' || c == 'e') {
      is_float = true;
      ++pos_;
      if (TextAt(text_, pos_) == '+' || TextAt(text_, pos_) == '-') ++pos_;
    } else {
      break;
    }
  }
  current_.type = is_float ? kFloatLiteral : kIntegerLiteral;
  current_.value = text_.substr(start, pos_ - start);
}

// Captures the full lexer position, including the line counters, so Restore also undoes any line
// breaks skipped while looking ahead.
TExpressionParser::LexerState TExpressionParser::Save() const {
  return {pos_, line_, line_start_, column_base_, current_};
}

void TExpressionParser::Restore(const LexerState& state) {
  pos_ = state.pos;
  line_ = state.line;
  line_start_ = state.line_start;
  column_base_ = state.column_base;
  current_ = state.current;
}

// Keywords are recognised only as bare identifiers and compared case-insensitively; "[AND]" or
// "AND" in double quotes remains a name.
bool TExpressionParser::IsKeyword(std::string_view keyword) const {
  return current_.type == kIdentifier && SameText(current_.value, keyword);
}

bool TExpressionParser::IsReserved() const {
  return current_.type == kIdentifier && Contains(kReserved, AnsiUpperCase(current_.value));
}

// ---------------------------------------------------------------------------
// Failures

void TExpressionParser::Fail(const std::string& message, std::uint32_t line, std::uint32_t column) const {
  // Every parse failure passes through here with an explicit position.
  context_.Raise(message, line, column);
}

// At the end of the text the "missing" message is used instead of quoting an empty lexeme.
void TExpressionParser::FailExpected(const std::string& what) const {
  if (current_.type == kEnd) Fail(context_.MissingMessage(what), current_.line, current_.column);
  Fail(context_.ExpectedMessage(what, current_.source), current_.line, current_.column);
}

void TExpressionParser::FailInvalid(const Lexeme& lexeme) const {
  Fail(context_.InvalidExpressionMessage(lexeme.source), lexeme.line, lexeme.column);
}

void TExpressionParser::Expect(int type, const std::string& what) const {
  if (current_.type != type) FailExpected(what);
}

void TExpressionParser::ExpectKeyword(std::string_view keyword, const std::string& what) const {
  if (!IsKeyword(keyword)) FailExpected(what);
}

// Accepts the keyword or a comma interchangeably and consumes it, so SUBSTRING(a, 2, 3) parses the
// same as SUBSTRING(a FROM 2 FOR 3).
bool TExpressionParser::TryKeywordOrComma(std::string_view keyword) {
  if (!IsKeyword(keyword) && !Is(',')) return false;
  Next();
  return true;
}

// On failure the message names both choices, for example "FROM or ,".
void TExpressionParser::SeparatorOr(std::string_view keyword) {
  if (!TryKeywordOrComma(keyword)) FailExpected(std::string(keyword) + " or ,");
}

void TExpressionParser::CloseParenthesis() {
  Expect(')', ")");
  Next();
}

// Accepts nothing, or "(" directly followed by ")"; "PI(1)" fails at the "1".
void TExpressionParser::OptionalEmptyParentheses() {
  if (!Is('(')) return;
  Next();
  CloseParenthesis();
}

// ---------------------------------------------------------------------------
// Tree building

std::unique_ptr<TExpToken> TExpressionParser::MakeToken(TokenKind kind, std::uint8_t code, const Lexeme& at) const {
  // The new token copies the lexeme's source text and its line and column.
  auto token = std::make_unique<TExpToken>(kind, code, at.source);
  token->line = at.line;
  token->column = at.column;
  return token;
}

// Reads the height stored in the token, so it must be called after all operands or arguments have
// been attached.
void TExpressionParser::CheckHeight(const TExpToken& token, const Lexeme& at) const {
  if (token.height > kMaxExpressionHeight) FailInvalid(at);
}

// Also builds unary operators, with a null right operand.
std::unique_ptr<TExpToken> TExpressionParser::Binary(TokenKind kind, std::uint8_t code, const Lexeme& op,
                                                     std::unique_ptr<TExpToken> left,
                                                     std::unique_ptr<TExpToken> right) const {
  auto token = MakeToken(kind, code, op);
  token->SetOperands(std::move(left), std::move(right));
  CheckHeight(*token, op);
  return token;
}

// Only a column built from a bare "*" is rejected, since both the name and the source text must be
// "*"; a quoted or bracketed "*" name has other source text and passes.
void TExpressionParser::RejectStar(const TExpToken& left) const {
  if (left.IsColumn() && left.column_name == "*" && left.text == "*")
    Fail(context_.InvalidExpressionMessage(left.text), left.line, left.column);
}

// ---------------------------------------------------------------------------
// Grammar

std::unique_ptr<TExpToken> TExpressionParser::ParseOr() {
  // Left-associative, so a OR b OR c becomes (a OR b) OR c. Each operand is at least one AND
  // level.
  auto left = ParseAnd();
  while (IsKeyword("OR")) {
    Lexeme op = current_;
    RejectStar(*left);
    Next();
    auto right = ParseAnd();
    left = Binary(TokenKind::BinaryOperator, exp_code::kOr, op, std::move(left), std::move(right));
  }
  return left;
}

std::unique_ptr<TExpToken> TExpressionParser::ParseAnd() {
  auto left = ParseNot();
  while (IsKeyword("AND")) {
    Lexeme op = current_;
    RejectStar(*left);
    Next();
    auto right = ParseNot();
    left = Binary(TokenKind::BinaryOperator, exp_code::kAnd, op, std::move(left), std::move(right));
  }
  return left;
}

std::unique_ptr<TExpToken> TExpressionParser::ParseNot() {
  // NOT applies to a single comparison. "NOT NOT a" fails, because the second NOT is reserved and
  // cannot start a primary.
  if (!IsKeyword("NOT")) return ParseComparison();
  Lexeme op = current_;
  Next();
  auto operand = ParseComparison();
  return Binary(TokenKind::UnaryOperator, exp_code::kNot, op, std::move(operand), nullptr);
}

// At most one comparison per level, so in "a = b = c" only "a = b" is consumed and "= c" is left
// for the caller.
std::unique_ptr<TExpToken> TExpressionParser::ParseComparison() {
  auto left = ParseAdditive();
  Lexeme op = current_;
  std::uint8_t code = 0;
  switch (current_.type) {
    case '=': code = exp_code::kEqual; break;
    case kNotEqualOp: code = exp_code::kNotEqual; break;
    case '>': code = exp_code::kGreater; break;
    case '<': code = exp_code::kLess; break;
    case kGreaterEqualOp: code = exp_code::kGreaterEqual; break;
    case kLessEqualOp: code = exp_code::kLessEqual; break;
    default: break;
  }
  if (code != 0) {
    RejectStar(*left);
    Next();
    auto right = ParseAdditive();
    return Binary(TokenKind::BinaryOperator, code, op, std::move(left), std::move(right));
  }
  // NOT after an operand is taken only when BETWEEN, LIKE or IN follows; op.source becomes, for
  // example, "NOT LIKE" for messages and the token text.
  if (IsKeyword("NOT")) {
    LexerState state = Save();
    Next();
    if (IsKeyword("BETWEEN") || IsKeyword("LIKE") || IsKeyword("IN")) {
      op.source += " " + current_.source;
      return ParseExtended(std::move(left), op, true);
    }
    // Gives the NOT back, so current_ is again the NOT lexeme for the caller.
    Restore(state);
    return left;
  }
  if (IsKeyword("BETWEEN") || IsKeyword("LIKE") || IsKeyword("IN")) return ParseExtended(std::move(left), op, false);
  if (IsKeyword("IS")) return ParseIs(std::move(left), op);
  return left;
}

// BETWEEN, LIKE and IN with the current token on the keyword; `op` is where the
// operator started (at NOT for the negated forms).
std::unique_ptr<TExpToken> TExpressionParser::ParseExtended(std::unique_ptr<TExpToken> left, const Lexeme& op,
                                                            bool negated) {
  // The option gates BETWEEN, LIKE, IN and IS; the failure points at the keyword.
  if (!options_.extended_forms) FailInvalid(current_);
  RejectStar(*left);
  std::string keyword = AnsiUpperCase(current_.value);
  Lexeme keyword_lexeme = current_;
  Next();
  // The code is chosen below. The token takes op's position and text, which is NOT for the negated
  // forms.
  auto token = MakeToken(TokenKind::ExtendedBinaryOperator, 0, op);
  token->AddArgument(std::move(left));
  if (keyword == "BETWEEN") {
    token->code = negated ? exp_code::kNotBetween : exp_code::kBetween;
    // The bounds are additive expressions, so the AND of BETWEEN is never taken as a logical AND:
    // "a BETWEEN 1 AND 5 AND b" gives (a BETWEEN 1 AND 5) AND b.
    token->AddArgument(ParseAdditive());
    ExpectKeyword("AND", "AND");
    Next();
    token->AddArgument(ParseAdditive());
  } else if (keyword == "LIKE") {
    token->code = negated ? exp_code::kNotLike : exp_code::kLike;
    token->AddArgument(ParseAdditive());
    if (IsKeyword("ESCAPE")) {
      Next();
      // The escape argument is a single primary, for example a string or a #nn constant.
      token->AddArgument(ParsePrimary());
    }
  } else {
    token->code = negated ? exp_code::kNotIn : exp_code::kIn;
    Expect('(', "(");
    Next();
    if (IsKeyword("SELECT")) FailInvalid(current_);  // sub-selects belong to statements
    // An IN list needs at least one element; the elements are additive expressions separated by
    // commas.
    token->AddArgument(ParseAdditive());
    while (Is(',')) {
      Next();
      token->AddArgument(ParseAdditive());
    }
    CloseParenthesis();
  }
  // A height failure is reported at the BETWEEN, LIKE or IN keyword, not at the NOT.
  CheckHeight(*token, keyword_lexeme);
  return token;
}

// IS NULL becomes "= NULL" and IS NOT NULL becomes "<> NULL". Under the evaluator's two-valued
// NULLs, "=" with a NULL right side is true exactly when the left side is NULL.
std::unique_ptr<TExpToken> TExpressionParser::ParseIs(std::unique_ptr<TExpToken> left, const Lexeme& op) {
  if (!options_.extended_forms) FailInvalid(current_);
  RejectStar(*left);
  Next();
  std::uint8_t code = exp_code::kEqual;
  // After NOT only NULL may follow, so the expected-message narrows.
  std::string what = "NULL or NOT";
  Lexeme text = op;
  if (IsKeyword("NOT")) {
    code = exp_code::kNotEqual;
    what = "NULL";
    text.source += " " + current_.source;
    Next();
  }
  ExpectKeyword("NULL", what);
  // The NULL operand carries the NULL keyword's own source and position.
  auto null_constant = TExpToken::NullConstant();
  null_constant->text = current_.source;
  null_constant->line = current_.line;
  null_constant->column = current_.column;
  Next();
  return Binary(TokenKind::BinaryOperator, code, text, std::move(left), std::move(null_constant));
}

std::unique_ptr<TExpToken> TExpressionParser::ParseAdditive() {
  auto left = ParseTerm();
  // "||" builds the same add token as "+"; the evaluator concatenates texts under add.
  while (Is('+') || Is('-') || Is(kConcatOp)) {
    Lexeme op = current_;
    std::uint8_t code = Is('-') ? exp_code::kSubtract : exp_code::kAdd;
    RejectStar(*left);
    Next();
    auto right = ParseTerm();
    left = Binary(TokenKind::BinaryOperator, code, op, std::move(left), std::move(right));
  }
  return left;
}

std::unique_ptr<TExpToken> TExpressionParser::ParseTerm() {
  auto left = ParseUnary();
  // MOD works as an infix keyword here and also as the function MOD(a, b) through kFunctions.
  while (Is('*') || Is('/') || IsKeyword("MOD")) {
    Lexeme op = current_;
    std::uint8_t code = Is('*') ? exp_code::kMultiply : Is('/') ? exp_code::kDivide : exp_code::kMod;
    RejectStar(*left);
    Next();
    auto right = ParseUnary();
    left = Binary(TokenKind::BinaryOperator, code, op, std::move(left), std::move(right));
  }
  return left;
}

// Allows a single sign applied to a primary. "-x * y" gives (-x) * y, and "- -x" fails because a
// sign cannot start a primary.
std::unique_ptr<TExpToken> TExpressionParser::ParseUnary() {
  if (!Is('+') && !Is('-')) return ParsePrimary();
  Lexeme op = current_;
  std::uint8_t code = Is('-') ? exp_code::kNegate : exp_code::kUnaryPlus;
  Next();
  auto operand = ParsePrimary();
  return Binary(TokenKind::UnaryOperator, code, op, std::move(operand), nullptr);
}

std::unique_ptr<TExpToken> TExpressionParser::ParsePrimary() {
  Lexeme at = current_;
  switch (current_.type) {
    case kEnd:
      FailExpected("expression");
    case '(': {
      // Counted so that deeply nested parentheses fail with "invalid expression" at the "(" rather
      // than recursing without limit.
      if (++nesting_ > kMaxNesting) FailInvalid(at);
      Next();
      auto inner = ParseOr();
      CloseParenthesis();
      --nesting_;
      return inner;
    }
    case kString: {
      // The empty string literal '' becomes a NULL constant, matching the evaluator's rule that an
      // empty text result is NULL.
      auto constant = current_.value.empty() ? TExpToken::NullConstant() : TExpToken::StringConstant(current_.value);
      constant->text = at.source;
      constant->line = at.line;
      constant->column = at.column;
      Next();
      return constant;
    }
    case kCharConstant: {
      auto constant = TExpToken::StringConstant(current_.value);
      constant->value_size = 2;  // one character, even character 0
      constant->text = at.source;
      constant->line = at.line;
      constant->column = at.column;
      Next();
      return constant;
    }
    case kIntegerLiteral:
    case kFloatLiteral:
      return ParseNumber();
    case kIdentifier:
    case kBracketedName:
    case kQuotedName: {
      // AND, OR, IS and the other reserved words cannot start an operand.
      if (IsReserved()) FailExpected("expression");
      Lexeme name = current_;
      Next();
      return ParseName(name);
    }
    case '*': {
      // A bare "*" is allowed only when the options permit it; RejectStar then keeps it out of
      // every operator.
      if (!options_.all_columns) FailInvalid(at);
      auto column = MakeToken(TokenKind::ColumnName, 0, at);
      column->column_name = "*";
      Next();
      return column;
    }
    case '?': {
      // A "?" parameter becomes a NULL constant that keeps the "?" text and position.
      if (!options_.parameters) FailInvalid(at);
      auto parameter = TExpToken::NullConstant();
      parameter->text = at.source;
      parameter->line = at.line;
      parameter->column = at.column;
      Next();
      return parameter;
    }
    default:
      FailExpected("expression");
  }
}

// Integer literals become Integer or LargeInt constants; anything else is parsed as a double.
std::unique_ptr<TExpToken> TExpressionParser::ParseNumber() {
  Lexeme at = current_;
  const char* begin = current_.value.data();
  const char* end = begin + current_.value.size();
  std::unique_ptr<TExpToken> constant;
  if (Is(kIntegerLiteral)) {
    std::int64_t integer = 0;
    auto [stop, error] = std::from_chars(begin, end, integer);
    if (error == std::errc() && stop == end) {
      bool fits32 = integer >= std::numeric_limits<std::int32_t>::min() &&
                    integer <= std::numeric_limits<std::int32_t>::max();
      // Example: 2147483647 stays Integer, while 2147483648 becomes LargeInt.
      constant = TExpToken::IntegerConstant(integer, fits32 ? FieldType::Integer : FieldType::LargeInt);
    }
  }
  // An integer literal too large for int64, such as 9223372036854775808, falls through to here and
  // becomes a Float constant.
  if (!constant) {
    double number = 0;
    auto [stop, error] = std::from_chars(begin, end, number, std::chars_format::general);
    // The whole lexeme must parse, and the value must be finite. "1.2.3" stops early, and "1e400"
    // is out of range; both fail as "numeric expression expected".
    if (error != std::errc() || stop != end || !std::isfinite(number)) FailExpected("numeric expression");
    constant = TExpToken::FloatConstant(number);
  }
  constant->text = at.source;
  constant->line = at.line;
  constant->column = at.column;
  Next();
  return constant;
}

// A name already consumed; the current token is the one after it.
std::unique_ptr<TExpToken> TExpressionParser::ParseName(const Lexeme& name) {
  // TRUE, FALSE, NULL, CASE and function names are recognised only as bare identifiers; a
  // bracketed [NULL] is a column.
  if (name.type == kIdentifier) {
    std::string upper = AnsiUpperCase(name.value);
    if (upper == "TRUE" || upper == "FALSE") {
      auto constant = TExpToken::BooleanConstant(upper == "TRUE");
      constant->text = name.source;
      constant->line = name.line;
      constant->column = name.column;
      return constant;
    }
    if (upper == "NULL") {
      auto constant = TExpToken::NullConstant();
      constant->text = name.source;
      constant->line = name.line;
      constant->column = name.column;
      return constant;
    }
    if (upper == "CASE") return ParseCase(name);
    const FunctionEntry* entry = FindFunction(upper);
    // A built-in function needs "(" unless it takes no arguments or is RAND, so a bare UPPER is
    // parsed as a column named UPPER.
    if (entry && (Is('(') || entry->form == Form::NoArguments || entry->form == Form::Rand))
      return ParseFunction(name, entry->code);
    if (Is('(') && Contains(kAggregates, upper)) FailInvalid(name);
    // Engine functions are looked up by their spelling as written, and only when no built-in of
    // that name took the call.
    if (Is('(') && options_.find_function) {
      if (const TEngineFunction* function = options_.find_function(name.value)) {
        auto token = MakeToken(TokenKind::FunctionName, exp_code::kUserFunction, name);
        // The result type is fixed now from the lookup; at evaluation the function is looked up
        // again and checked against this type.
        token->SetType(function->result_type, function->result_subtype, function->result_size,
                       function->result_scale);
        Next();
        // Exactly as many comma-separated arguments as the function declares are read. With none,
        // the next lexeme must be ")".
        for (std::size_t i = 0; i < function->parameters.size(); ++i) {
          if (i > 0) {
            Expect(',', ",");
            Next();
          }
          token->AddArgument(ParseAdditive());
        }
        CloseParenthesis();
        CheckHeight(*token, name);
        return token;
      }
    }
  }
  // Every other name is a column. The name is trimmed, so "[ Name ]" refers to Name.
  auto column = MakeToken(TokenKind::ColumnName, 0, name);
  column->column_name = Trim(name.value);
  // "t.c" makes t the table name and c the column name; only a single qualifier is read.
  if (Is('.')) {
    if (!options_.qualifiers) FailInvalid(current_);
    Next();
    if (!Is(kIdentifier) && !Is(kBracketedName) && !Is(kQuotedName)) FailExpected("identifier");
    column->table_name = column->column_name;
    column->column_name = Trim(current_.value);
    Next();
  }
  return column;
}

// Called only from ParseName after a match in kFunctions, so the re-lookup at the next line cannot
// return null.
std::unique_ptr<TExpToken> TExpressionParser::ParseFunction(const Lexeme& name, std::uint8_t code) {
  auto token = MakeToken(TokenKind::FunctionName, code, name);
  const FunctionEntry* entry = FindFunction(AnsiUpperCase(name.value));
  Form form = entry->form;
  // PI and CURRENT_... accept an optional "()" and take no arguments; they are not counted in
  // nesting_.
  if (form == Form::NoArguments) {
    OptionalEmptyParentheses();
    return token;
  }
  // RAND, RAND(), RAND(n) and RAND(RANGE n) are accepted, giving zero or one argument; RANGE is
  // dropped.
  if (form == Form::Rand) {
    if (!Is('(')) return token;
    Next();
    if (!Is(')')) {
      if (IsKeyword("RANGE")) Next();
      token->AddArgument(ParseAdditive());
    }
    CloseParenthesis();
    CheckHeight(*token, name);
    return token;
  }
  // Function calls with arguments share the nesting limit with parentheses.
  if (++nesting_ > kMaxNesting) FailInvalid(name);
  Next();  // "("
  switch (form) {
    case Form::One:
      token->AddArgument(ParseAdditive());
      break;
    case Form::FromFor:
      token->AddArgument(ParseAdditive());
      SeparatorOr("FROM");
      token->AddArgument(ParseAdditive());
      if (TryKeywordOrComma("FOR")) token->AddArgument(ParseAdditive());
      break;
    case Form::WithIn:
      token->AddArgument(ParseAdditive());
      SeparatorOr("WITH");
      token->AddArgument(ParseAdditive());
      SeparatorOr("IN");
      token->AddArgument(ParseAdditive());
      break;
    case Form::In:
      token->AddArgument(ParseAdditive());
      SeparatorOr("IN");
      token->AddArgument(ParseAdditive());
      break;
    case Form::Trim:
      // The keyword selects the token's code. The arguments are the characters to trim, then the
      // text.
      if (IsKeyword("LEADING")) token->code = exp_code::kTrimLeading;
      else if (IsKeyword("TRAILING")) token->code = exp_code::kTrimTrailing;
      else if (IsKeyword("BOTH")) token->code = exp_code::kTrimBoth;
      else FailExpected("LEADING, TRAILING, or BOTH");
      Next();
      token->AddArgument(ParseAdditive());
      SeparatorOr("FROM");
      token->AddArgument(ParseAdditive());
      break;
    case Form::TrimBlank: {
      // LTRIM, RTRIM and ALLTRIM get a synthetic blank first argument, so LTRIM(b) has the same
      // shape as TRIM(LEADING ' ' FROM b).
      auto blank = TExpToken::StringConstant(" ");
      blank->text = "' '";
      blank->line = name.line;
      blank->column = name.column;
      token->AddArgument(std::move(blank));
      token->AddArgument(ParseAdditive());
      break;
    }
    case Form::For:
      token->AddArgument(ParseAdditive());
      SeparatorOr("FOR");
      token->AddArgument(ParseAdditive());
      break;
    case Form::With:
      token->AddArgument(ParseAdditive());
      SeparatorOr("WITH");
      token->AddArgument(ParseAdditive());
      break;
    case Form::Cast:
      // The CAST operand may be a whole Boolean expression, since ParseOr is used.
      token->AddArgument(ParseOr());
      SeparatorOr("AS");
      ParseCastType(*token);
      break;
    case Form::Extract: {
      std::string part = current_.type == kIdentifier ? AnsiUpperCase(current_.value) : std::string();
      std::size_t index = 0;
      while (index < kExtractParts.size() && kExtractParts[index] != part) ++index;
      if (index == kExtractParts.size()) FailExpected(std::string(kExtractPartsWhat));
      // Example: EXTRACT(DAY FROM d) gets code kExtractYear + 3.
      token->code = static_cast<std::uint8_t>(exp_code::kExtractYear + index);
      Next();
      SeparatorOr("FROM");
      token->AddArgument(ParseAdditive());
      break;
    }
    case Form::If:
      // The IF condition is parsed at OR level, while both branches are additive expressions.
      token->AddArgument(ParseOr());
      SeparatorOr("THEN");
      token->AddArgument(ParseAdditive());
      SeparatorOr("ELSE");
      token->AddArgument(ParseAdditive());
      break;
    case Form::List:
      // Each COALESCE item is parsed at OR level; at least one item is required.
      token->AddArgument(ParseOr());
      while (Is(',')) {
        Next();
        token->AddArgument(ParseOr());
      }
      break;
    case Form::IfNull:
      token->AddArgument(ParseAdditive());
      SeparatorOr("THEN");
      token->AddArgument(ParseAdditive());
      SeparatorOr("ELSE");
      token->AddArgument(ParseAdditive());
      break;
    case Form::OptionalTo:
      token->AddArgument(ParseAdditive());
      if (TryKeywordOrComma("TO")) token->AddArgument(ParseAdditive());
      break;
    case Form::Comma:
      token->AddArgument(ParseAdditive());
      Expect(',', ",");
      Next();
      token->AddArgument(ParseAdditive());
      break;
    case Form::To:
      token->AddArgument(ParseAdditive());
      SeparatorOr("TO");
      token->AddArgument(ParseAdditive());
      break;
    case Form::TableName:
      // The argument is a table name, not an expression; it is stored trimmed in table_name.
      if (!Is(kIdentifier) && !Is(kBracketedName) && !Is(kQuotedName)) FailExpected("identifier");
      token->table_name = Trim(current_.value);
      Next();
      break;
    case Form::NoArguments:
    case Form::Rand:
      break;
  }
  CloseParenthesis();
  --nesting_;
  CheckHeight(*token, name);
  return token;
}

// Reads a non-negative integer literal, since the lexer never puts a sign into a number. A value
// above 1 << 20 (1048576), or one that overflows int64, is clamped to that limit.
std::int64_t TExpressionParser::ParseLengthArgument() {
  Expect(kIntegerLiteral, "numeric expression");
  std::int64_t value = kMaxCastLength;
  auto [stop, error] = std::from_chars(current_.value.data(), current_.value.data() + current_.value.size(), value);
  if (error != std::errc() || value > kMaxCastLength) value = kMaxCastLength;
  Next();
  return value;
}

// The target type of CAST: stored as the CAST token's value type, subtype, size
// and scale. Sized types keep their length as given; the verifier judges it.
void TExpressionParser::ParseCastType(TExpToken& cast) {
  if (!Is(kIdentifier)) FailExpected("SQL data type");
  std::string type = AnsiUpperCase(current_.value);
  auto sized = [&](FieldType field_type, std::uint8_t subtype, bool text) {
    Next();
    Expect('(', "(");
    Next();
    std::int64_t length = ParseLengthArgument();
    Expect(')', ")");
    // Text types reserve one extra byte, so VARCHAR(20) gets size 21; byte types keep the length
    // as given.
    cast.SetType(field_type, subtype, static_cast<std::uint32_t>(length + (text ? 1 : 0)));
  };
  if (type == "SMALLINT") cast.SetType(FieldType::SmallInt, 0, 2);
  else if (type == "WORD") cast.SetType(FieldType::Word, 0, 2);
  else if (type == "INTEGER" || type == "INT") {
    cast.SetType(FieldType::Integer, 0, 4);
    // Looks one lexeme ahead for IDENTITY. Without it the lookahead is undone, and the final Next
    // consumes the type name instead.
    LexerState state = Save();
    Next();
    if (IsKeyword("IDENTITY")) cast.value_subtype = field_subtype::kAutoInc;
    else Restore(state);
  } else if (type == "LARGEINT") cast.SetType(FieldType::LargeInt, 0, 8);
  else if (type == "AUTOINC") cast.SetType(FieldType::Integer, field_subtype::kAutoInc, 4);
  else if (type == "DECIMAL" || type == "NUMERIC") {
    Next();
    Expect('(', "(");
    Next();
    ParseLengthArgument();  // precision: values are always held at 32 digits
    Expect(',', ",");
    Next();
    // The scale is capped at 255 to fit the scale byte; the stored size is 34 whatever the
    // precision was.
    std::int64_t scale = ParseLengthArgument();
    Expect(')', ")");
    cast.SetType(FieldType::BCD, 0, 34, static_cast<std::uint8_t>(std::min<std::int64_t>(scale, 255)));
  } else if (type == "FLOAT") cast.SetType(FieldType::Float, 0, 8);
  else if (type == "MONEY") cast.SetType(FieldType::Float, field_subtype::kMoney, 8);
  else if (type == "CHARACTER" || type == "CHAR") sized(FieldType::String, field_subtype::kFixedChar, true);
  else if (type == "VARCHAR" || type == "WIDECHAR") sized(FieldType::String, 0, true);
  else if (type == "GUID") cast.SetType(FieldType::String, field_subtype::kGuid, 39);
  else if (type == "BYTES" || type == "BINARY") sized(FieldType::Bytes, 0, false);
  else if (type == "VARBYTES" || type == "VARBINARY") sized(FieldType::VarBytes, 0, false);
  else if (type == "DATE") cast.SetType(FieldType::Date, 0, 4);
  else if (type == "TIME") cast.SetType(FieldType::Time, 0, 4);
  else if (type == "TIMESTAMP") cast.SetType(FieldType::Timestamp, 0, 8);
  else if (type == "BOOLEAN" || type == "BOOL" || type == "BIT") cast.SetType(FieldType::Boolean, 0, 2);
  else if (type == "BLOB" || type == "LONGVARBINARY") cast.SetType(FieldType::Blob, 0, 8);
  else if (type == "LONGVARCHAR" || type == "MEMO") cast.SetType(FieldType::Blob, field_subtype::kMemo, 8);
  else if (type == "GRAPHIC") cast.SetType(FieldType::Blob, field_subtype::kGraphic, 8);
  else FailExpected("SQL data type");
  // Consumes the last lexeme of the type: the name itself, IDENTITY, or the closing ")" of a sized
  // type or DECIMAL.
  Next();
}

// CASE [value] WHEN w THEN r {WHEN w THEN r} [ELSE e] END, stored as a WHEN list
// and a THEN list; with a value each WHEN w becomes value = w.
std::unique_ptr<TExpToken> TExpressionParser::ParseCase(const Lexeme& name) {
  // CASE counts toward the nesting limit like a parenthesis.
  if (++nesting_ > kMaxNesting) FailInvalid(name);
  auto token = MakeToken(TokenKind::FunctionName, exp_code::kCase, name);
  auto when_list = MakeToken(TokenKind::FunctionName, exp_code::kCaseWhenList, name);
  auto then_list = MakeToken(TokenKind::FunctionName, exp_code::kCaseThenList, name);
  std::unique_ptr<TExpToken> value;
  // A value before the first WHEN makes this the simple form; the value is an additive expression.
  if (!IsKeyword("WHEN")) value = ParseAdditive();
  do {
    ExpectKeyword("WHEN", "WHEN");
    Lexeme when = current_;
    Next();
    if (value) {
      // Each generated comparison gets "=" as its source text but keeps the WHEN keyword's
      // position.
      when.source = "=";
      // Each WHEN gets its own copy of the value: CASE x WHEN 1 THEN 'a' WHEN 2 THEN 'b' END
      // stores x = 1 and x = 2.
      when_list->AddArgument(Binary(TokenKind::BinaryOperator, exp_code::kEqual, when, value->Clone(), ParseAdditive()));
    } else {
      when_list->AddArgument(ParseOr());
    }
    ExpectKeyword("THEN", "THEN");
    Next();
    then_list->AddArgument(ParseOr());
    // Heights are checked on every pass, so a long CASE fails at the CASE keyword once a list
    // grows too tall.
    CheckHeight(*when_list, name);
    CheckHeight(*then_list, name);
  } while (IsKeyword("WHEN"));
  if (IsKeyword("ELSE")) {
    Next();
    then_list->AddArgument(ParseOr());
  } else {
    // Without ELSE a NULL result is appended. The THEN list therefore always holds one more entry
    // than the WHEN list, with the last entry being the default.
    auto null_constant = TExpToken::NullConstant();
    null_constant->line = current_.line;
    null_constant->column = current_.column;
    then_list->AddArgument(std::move(null_constant));
  }
  ExpectKeyword("END", "END");
  Next();
  // The WHEN list is the first argument and the THEN list the second.
  token->AddArgument(std::move(when_list));
  token->AddArgument(std::move(then_list));
  CheckHeight(*token, name);
  --nesting_;
  return token;
}

}  // namespace kiln
