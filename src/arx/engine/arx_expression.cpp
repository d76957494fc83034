/*
 * Compiles filter text into a typed tree of Node values and evaluates that tree against one row at
 * a time. Parser walks the lexer's tokens by recursive descent, one method per precedence level
 * from Or down to Primary, and checks kinds as it builds each node, so type faults surface at
 * compile time with a 1-based position. Eval then dispatches on each node's op: Compare,
 * Arithmetic, Function and Contains handle the larger cases, and nulls propagate as unknown.
 * Rewrite reuses the lexer's token offsets to swap field names and @n references in the source
 * text without parsing it.
 */
#include "arx/engine/arx_expression.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>

#include "arx/engine/arx_expression_lexer.h"
#include "arx/engine/arx_failure.h"
#include "platform/ansi_text.h"
#include "platform/date_time.h"

namespace arx {

using Kind = TArxValue::Kind;

// Each op fixes which Node members Eval reads: kLiteral uses literal, kField uses field, kContains
// uses fields and words, kFunction uses fn and args, and kCompare uses cmp and two args; the rest
// use args only.
enum class Op : std::uint8_t {
  kLiteral, kField, kNot, kAnd, kOr, kCompare, kSubstring, kAdd, kSubtract, kMultiply, kDivide, kNegate,
  kToTimestamp, kFunction, kContains,
};
// kEqual and kNotEqual are the only operators that allow partial text matching when exact is off;
// kExactEqual always compares whole texts.
enum class Cmp : std::uint8_t { kEqual, kExactEqual, kNotEqual, kLess, kLessEqual, kGreater, kGreaterEqual };
// TRIM and RTRIM share kRtrim; CONTAINS has no entry because it compiles to its own op.
enum class Fn : std::uint8_t {
  kUpper, kLower, kRtrim, kLtrim, kAlltrim, kLeft, kRight, kSubstr, kLen, kVal, kDtos, kYear, kMonth, kDay, kEmpty,
  kIsNull,
};

// One node of the compiled tree. type is the kind the node yields, fixed at compile time.
// case_insensitive is set when any operand below the node comes from a case-insensitive field, so
// a comparison above UPPER(Field) still ignores case.
struct TArxExpression::Node {
  Op op = Op::kLiteral;
  Kind type = Kind::kNull;
  bool case_insensitive = false;
  Cmp cmp = Cmp::kEqual;
  Fn fn = Fn::kUpper;
  TArxValue literal;
  // Index into the row's fields, in the order of the field list the expression was compiled
  // against; Eval passes it straight to the row.
  std::size_t field = 0;
  std::vector<std::size_t> fields;  // CONTAINS
  // Already upper-cased and split on blanks; a trailing '*' marks a prefix match.
  std::vector<std::string> words;   // CONTAINS, upper case
  std::vector<Node> args;
};

namespace {

using Node = TArxExpression::Node;
// Milliseconds in a day (24 × 60 × 60 × 1000), used to turn day numbers into timestamps and back.
constexpr double kMSecsPerDay = 86400000.0;

// Kind names, used only in error messages; the trailing return covers a value outside the
// enumerators.
const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kLogical: return "logical";
    case Kind::kNumber: return "number";
    case Kind::kText: return "text";
    case Kind::kDate: return "date";
    case Kind::kTime: return "time";
    case Kind::kTimestamp: return "timestamp";
    case Kind::kBinary: return "binary";
  }
  return "?";
}

// Binary values carry their bytes in text, so the parser lets them mix with texts in comparisons
// and in '$'.
bool IsTextual(Kind kind) { return kind == Kind::kText || kind == Kind::kBinary; }

// Strips only spaces, not tabs. 'ab  ' becomes 'ab', and an all-space text becomes empty.
std::string RightTrimmed(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == ' ') --end;
  return std::string(text.substr(0, end));
}

// Words of a text: runs of letters and digits, upper case.
std::vector<std::string> WordsOf(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes of 128 and above count as word characters, so accented Windows-1252 letters stay
    // inside a word; any other byte ends the current word. Example: 'Smith-Jones, 42' yields
    // SMITH, JONES and 42.
    if ((u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u >= 128) {
      word.push_back(kiln::AnsiUpper(c));
    } else if (!word.empty()) {
      // Clearing after the move leaves word empty and ready for the next run.
      words.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// ---------------------------------------------------------------- parsing

class Parser {
 public:
  // Tokenizes the whole text up front. fields_ is held by reference, so the field list must
  // outlive the Parser; Compile meets this by parsing within one expression.
  Parser(std::string_view text, const std::vector<TArxFieldDef>& fields)
      : tokens_(TArxExpressionLexer::Tokens(text)), fields_(fields) {}

  // The whole tree must be logical: a bare number, text field or NULL fails here and is reported
  // at the first token, even though RequireLogical lets null through inside AND, OR and NOT.
  // Comparisons do not chain, so the second '=' in 'a = b = c' is left over and fails as
  // unexpected.
  Node Run() {
    if (Peek().kind == TArxToken::Kind::kEnd) Fail(Peek(), "the expression is empty");
    Node root = Or();
    if (Peek().kind != TArxToken::Kind::kEnd) Fail(Peek(), "unexpected \"" + Peek().text + "\"");
    if (root.type != Kind::kLogical) Fail(tokens_.front(), "the expression is not a condition");
    return root;
  }

 private:
  // Positions are reported 1-based: a token starting at offset 0 is reported at position 1.
  [[noreturn]] static void Fail(const TArxToken& at, const std::string& what) {
    throw ArxFailure(ARX_INVALID_EXPRESSION,
                     "Error in the filter expression at position " + std::to_string(at.start + 1) + ": " + what);
  }

  const TArxToken& Peek() const { return tokens_[pos_]; }
  // Stops advancing on the last token, which is the end token Run checks for. Every further Take
  // returns that token again, so Primary can report an early end instead of reading past the
  // vector.
  const TArxToken& Take() { return tokens_[pos_ < tokens_.size() - 1 ? pos_++ : pos_]; }

  bool IsSymbol(const char* symbol) const {
    return Peek().kind == TArxToken::Kind::kSymbol && Peek().text == symbol;
  }
  bool IsKeyword(const char* word) const {
    return Peek().kind == TArxToken::Kind::kName && kiln::SameText(Peek().text, word);
  }
  void Expect(const char* symbol) {
    if (!IsSymbol(symbol)) Fail(Peek(), std::string("\"") + symbol + "\" expected");
    Take();
  }

  // A parent is case-insensitive if any child is, which carries a CICHAR field's case rule up
  // through functions and operators to the comparison that uses it.
  static Node Make(Op op, Kind type, std::vector<Node> args) {
    Node node;
    node.op = op;
    node.type = type;
    node.case_insensitive = std::any_of(args.begin(), args.end(), [](const Node& a) { return a.case_insensitive; });
    node.args = std::move(args);
    return node;
  }

  // Null is accepted so that NULL AND x compiles; Eval then treats the null as unknown.
  static void RequireLogical(const TArxToken& at, const Node& node) {
    if (node.type != Kind::kLogical && node.type != Kind::kNull) Fail(at, "a condition is expected");
  }

  // Left-associative: 'a OR b OR c' builds Or(Or(a, b), c). Both operands are parsed before either
  // is checked, and the error points at the OR token.
  Node Or() {
    Node left = And();
    while (IsKeyword("OR") || IsSymbol(".OR.")) {
      const TArxToken at = Take();
      Node right = And();
      RequireLogical(at, left);
      RequireLogical(at, right);
      left = Make(Op::kOr, Kind::kLogical, {std::move(left), std::move(right)});
    }
    return left;
  }

  // AND binds tighter than OR because Or calls And for each operand: 'a OR b AND c' becomes Or(a,
  // And(b, c)).
  Node And() {
    Node left = Not();
    while (IsKeyword("AND") || IsSymbol(".AND.")) {
      const TArxToken at = Take();
      Node right = Not();
      RequireLogical(at, left);
      RequireLogical(at, right);
      left = Make(Op::kAnd, Kind::kLogical, {std::move(left), std::move(right)});
    }
    return left;
  }

  // Recurses on itself, so 'NOT NOT x' nests. NOT binds looser than comparisons, so 'NOT a = b'
  // negates the whole comparison.
  Node Not() {
    if (IsKeyword("NOT") || IsSymbol(".NOT.") || IsSymbol("!")) {
      const TArxToken at = Take();
      Node operand = Not();
      RequireLogical(at, operand);
      return Make(Op::kNot, Kind::kLogical, {std::move(operand)});
    }
    return Comparison();
  }

  // Maps a symbol token to its comparison. Names and other symbols give nullopt, which tells
  // Comparison that no operator follows.
  static std::optional<Cmp> ComparisonOf(const TArxToken& token) {
    static const std::map<std::string, Cmp> kOperators = {
        {"=", Cmp::kEqual},     {"==", Cmp::kExactEqual}, {"<>", Cmp::kNotEqual}, {"!=", Cmp::kNotEqual},
        {"#", Cmp::kNotEqual},  {"<", Cmp::kLess},        {"<=", Cmp::kLessEqual}, {">", Cmp::kGreater},
        {">=", Cmp::kGreaterEqual}};
    if (token.kind != TArxToken::Kind::kSymbol) return std::nullopt;
    const auto found = kOperators.find(token.text);
    return found == kOperators.end() ? std::nullopt : std::optional<Cmp>(found->second);
  }

  // '$' is checked first and skips Unify: it only needs both sides textual or null and converts no
  // literal. At most one operator is consumed here, which is why comparisons never chain.
  Node Comparison() {
    Node left = Sum();
    if (IsSymbol("$")) {
      const TArxToken at = Take();
      Node right = Sum();
      const bool ok = (IsTextual(left.type) || left.type == Kind::kNull) && (IsTextual(right.type) || right.type == Kind::kNull);
      if (!ok) Fail(at, std::string("\"$\" needs texts, not ") + KindName(left.type) + " and " + KindName(right.type));
      return Make(Op::kSubstring, Kind::kLogical, {std::move(left), std::move(right)});
    }
    const std::optional<Cmp> cmp = ComparisonOf(Peek());
    if (!cmp) return left;
    const TArxToken at = Take();
    Node right = Sum();
    Unify(at, left, right);
    Node node = Make(Op::kCompare, Kind::kLogical, {std::move(left), std::move(right)});
    node.cmp = *cmp;
    return node;
  }

  // Brings the operands of a comparison to one kind, or fails.
  static void Unify(const TArxToken& at, Node& left, Node& right) {
    // Equal kinds, null on either side, or any text/binary pair need no work. Otherwise each side
    // may be turned from a text literal into the other side's kind. A date meeting a timestamp is
    // then wrapped in kToTimestamp, so a date field compared with a timestamp field compares as
    // midnight of its day.
    if (left.type == right.type || left.type == Kind::kNull || right.type == Kind::kNull) return;
    if (IsTextual(left.type) && IsTextual(right.type)) return;
    ReadLiteralAs(left, right.type);
    ReadLiteralAs(right, left.type);
    if (left.type == Kind::kDate && right.type == Kind::kTimestamp) left = ToTimestamp(std::move(left));
    if (right.type == Kind::kDate && left.type == Kind::kTimestamp) right = ToTimestamp(std::move(right));
    // Whatever still differs fails here, such as a number against a text field or a text literal
    // that did not parse.
    if (left.type != right.type) {
      Fail(at, std::string("cannot compare ") + KindName(left.type) + " with " + KindName(right.type));
    }
  }

  static Node ToTimestamp(Node date) { return Make(Op::kToTimestamp, Kind::kTimestamp, {std::move(date)}); }

  // A text literal compared with a date, time or timestamp is read as one.
  static void ReadLiteralAs(Node& node, Kind kind) {
    // Only text literals are converted; fields and computed texts keep their kind, so Unify
    // rejects them. Surrounding blanks are trimmed first. For a timestamp the text is tried as a
    // timestamp, then as a plain date taken at midnight (day × 86400000). If nothing parses, the
    // node stays text.
    if (node.op != Op::kLiteral || node.type != Kind::kText) return;
    const std::string text = kiln::Trim(node.literal.text);
    std::optional<TArxValue> value;
    if (kind == Kind::kDate) {
      if (const auto day = DateOfText(text)) value = TArxValue::Date(*day);
    } else if (kind == Kind::kTime) {
      if (const auto msecs = kiln::ParseTimeText(text)) value = TArxValue::Time(*msecs);
    } else if (kind == Kind::kTimestamp) {
      if (const auto msecs = kiln::ParseTimestampText(text)) {
        value = TArxValue::Timestamp(*msecs);
      } else if (const auto day = DateOfText(text)) {
        value = TArxValue::Timestamp(*day * kMSecsPerDay);
      }
    }
    if (!value) return;
    node.literal = *value;
    node.type = kind;
  }

  // "YYYY-MM-DD" or "YYYYMMDD".
  static std::optional<std::int32_t> DateOfText(const std::string& text) {
    // Eight digits are read as YYYYMMDD by inserting dashes; any other text goes to ParseDateText
    // unchanged.
    if (text.size() == 8 && text.find_first_not_of("0123456789") == std::string::npos) {
      return kiln::ParseDateText(text.substr(0, 4) + "-" + text.substr(4, 2) + "-" + text.substr(6, 2));
    }
    return kiln::ParseDateText(text);
  }

  Node Sum() {
    Node left = Product();
    while (IsSymbol("+") || IsSymbol("-")) {
      const TArxToken at = Take();
      Node right = Product();
      const bool plus = at.text == "+";
      Kind type = Kind::kNull;
      // Allowed pairs are number ± number, text + text (joined), date ± number (giving a date) and
      // date − date (giving a number of days). Order matters: number + date and text − text fail.
      if (left.type == Kind::kNumber && right.type == Kind::kNumber) {
        type = Kind::kNumber;
      } else if (plus && left.type == Kind::kText && right.type == Kind::kText) {
        type = Kind::kText;
      } else if (left.type == Kind::kDate && right.type == Kind::kNumber) {
        type = Kind::kDate;
      } else if (!plus && left.type == Kind::kDate && right.type == Kind::kDate) {
        type = Kind::kNumber;
      } else {
        Fail(at, std::string("\"") + at.text + "\" cannot take " + KindName(left.type) + " and " + KindName(right.type));
      }
      left = Make(plus ? Op::kAdd : Op::kSubtract, type, {std::move(left), std::move(right)});
    }
    return left;
  }

  // Only numbers multiply or divide. These bind tighter than + and − because Sum calls Product for
  // each operand.
  Node Product() {
    Node left = Unary();
    while (IsSymbol("*") || IsSymbol("/")) {
      const TArxToken at = Take();
      Node right = Unary();
      if (left.type != Kind::kNumber || right.type != Kind::kNumber) Fail(at, std::string("\"") + at.text + "\" needs numbers");
      left = Make(at.text == "*" ? Op::kMultiply : Op::kDivide, Kind::kNumber, {std::move(left), std::move(right)});
    }
    return left;
  }

  // Unary minus takes numbers only, so '-DateField' fails; repeated minus signs nest.
  Node Unary() {
    if (IsSymbol("-")) {
      const TArxToken at = Take();
      Node operand = Unary();
      if (operand.type != Kind::kNumber) Fail(at, "\"-\" needs a number");
      return Make(Op::kNegate, Kind::kNumber, {std::move(operand)});
    }
    return Primary();
  }

  static Node Literal(TArxValue value) {
    Node node;
    node.op = Op::kLiteral;
    node.type = value.kind;
    node.literal = std::move(value);
    return node;
  }

  // Bounds-checks the index and takes the node's kind from the field's storage type; only
  // ARX_CISTRING fields start a case-insensitive chain.
  Node FieldNode(const TArxToken& at, std::size_t index) const {
    if (index >= fields_.size()) Fail(at, "there is no field number " + std::to_string(index + 1));
    Node node;
    node.op = Op::kField;
    node.field = index;
    node.type = TArxFieldCodec::ValueKind(fields_[index].type);
    node.case_insensitive = fields_[index].type == ARX_CISTRING;
    return node;
  }

  // Letter case is ignored, and the first match wins when two field names differ only by case.
  std::optional<std::size_t> FieldNamed(const std::string& name) const {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (kiln::SameText(fields_[i].name, name)) return i;
    }
    return std::nullopt;
  }

  Node Primary() {
    const TArxToken token = Take();
    switch (token.kind) {
      case TArxToken::Kind::kNumber: return Literal(TArxValue::Number(std::strtod(token.text.c_str(), nullptr)));
      case TArxToken::Kind::kText: return Literal(TArxValue::Text(token.text));
      case TArxToken::Kind::kDate: return DateLiteral(token);
      case TArxToken::Kind::kFieldNumber: {
        // Texts longer than six digits are set to 0 without calling strtoul, so a huge @n fails
        // instead of overflowing, and @0 fails too. @1 maps to index 0, and FieldNode checks the
        // upper bound.
        const unsigned long number = token.text.size() > 6 ? 0 : std::strtoul(token.text.c_str(), nullptr, 10);
        if (number == 0) Fail(token, "there is no field number " + token.text);
        return FieldNode(token, number - 1);
      }
      case TArxToken::Kind::kBracketName: {
        const auto index = FieldNamed(token.text);
        if (!index) Fail(token, "there is no field named " + token.text);
        return FieldNode(token, *index);
      }
      case TArxToken::Kind::kName: return Named(token);
      case TArxToken::Kind::kSymbol:
        // Among symbols, Primary accepts only .T., .F. and '('; minus is consumed earlier by
        // Unary. Any other symbol fails, and because Fail never returns, control cannot fall into
        // the kEnd case.
        if (token.text == ".T." || token.text == ".F.") return Literal(TArxValue::Logical(token.text == ".T."));
        if (token.text == "(") {
          // A parenthesised group restarts at Or, so any condition or value may appear inside.
          Node inner = Or();
          Expect(")");
          return inner;
        }
        Fail(token, "unexpected \"" + token.text + "\"");
      case TArxToken::Kind::kEnd: Fail(token, "the expression ends too early");
    }
    // Reached only for a token kind outside the cases above.
    Fail(token, "unexpected token");
  }

  Node DateLiteral(const TArxToken& token) {
    // Braces are read as a date first (dashed or eight digits), then as a timestamp, so a plain
    // day stays a date.
    if (const auto day = DateOfText(token.text)) return Literal(TArxValue::Date(*day));
    if (const auto msecs = kiln::ParseTimestampText(token.text)) return Literal(TArxValue::Timestamp(*msecs));
    Fail(token, "not a valid date: {" + token.text + "}");
  }

  Node Named(const TArxToken& token) {
    // A name followed directly by '(' is always a function, even when a field has that name. TRUE,
    // FALSE and NULL take precedence over fields with those names, which stay reachable through
    // [brackets] or @n.
    if (IsSymbol("(")) return Function(token);
    if (kiln::SameText(token.text, "TRUE")) return Literal(TArxValue::Logical(true));
    if (kiln::SameText(token.text, "FALSE")) return Literal(TArxValue::Logical(false));
    if (kiln::SameText(token.text, "NULL")) return Literal(TArxValue::Null());
    const auto index = FieldNamed(token.text);
    if (!index) Fail(token, "there is no field named " + token.text);
    return FieldNode(token, *index);
  }

  struct Signature {
    Fn fn;
    std::vector<Kind> args;  // kNull: any kind
    std::size_t optional;    // trailing arguments that may be left out
    Kind result;
  };

  static const std::map<std::string, Signature>& Functions() {
    // Built once on first use. The keys are upper case, and Function upper-cases the call name
    // before the lookup.
    static const std::map<std::string, Signature> kFunctions = {
        {"UPPER", {Fn::kUpper, {Kind::kText}, 0, Kind::kText}},
        {"LOWER", {Fn::kLower, {Kind::kText}, 0, Kind::kText}},
        {"TRIM", {Fn::kRtrim, {Kind::kText}, 0, Kind::kText}},
        {"RTRIM", {Fn::kRtrim, {Kind::kText}, 0, Kind::kText}},
        {"LTRIM", {Fn::kLtrim, {Kind::kText}, 0, Kind::kText}},
        {"ALLTRIM", {Fn::kAlltrim, {Kind::kText}, 0, Kind::kText}},
        {"LEFT", {Fn::kLeft, {Kind::kText, Kind::kNumber}, 0, Kind::kText}},
        {"RIGHT", {Fn::kRight, {Kind::kText, Kind::kNumber}, 0, Kind::kText}},
        {"SUBSTR", {Fn::kSubstr, {Kind::kText, Kind::kNumber, Kind::kNumber}, 1, Kind::kText}},
        {"LEN", {Fn::kLen, {Kind::kText}, 0, Kind::kNumber}},
        {"VAL", {Fn::kVal, {Kind::kText}, 0, Kind::kNumber}},
        {"DTOS", {Fn::kDtos, {Kind::kDate}, 0, Kind::kText}},
        {"YEAR", {Fn::kYear, {Kind::kDate}, 0, Kind::kNumber}},
        {"MONTH", {Fn::kMonth, {Kind::kDate}, 0, Kind::kNumber}},
        {"DAY", {Fn::kDay, {Kind::kDate}, 0, Kind::kNumber}},
        {"EMPTY", {Fn::kEmpty, {Kind::kNull}, 0, Kind::kLogical}},
        {"ISNULL", {Fn::kIsNull, {Kind::kNull}, 0, Kind::kLogical}},
    };
    return kFunctions;
  }

  // A null argument always passes. Binary passes for text parameters except in UPPER and LOWER. A
  // timestamp passes for a date parameter only in YEAR, MONTH and DAY.
  static bool Accepts(Fn fn, Kind wanted, Kind given) {
    if (wanted == Kind::kNull || given == Kind::kNull || wanted == given) return true;
    if (wanted == Kind::kText && given == Kind::kBinary) return fn != Fn::kUpper && fn != Fn::kLower;
    // YEAR, MONTH and DAY take timestamps too.
    return wanted == Kind::kDate && given == Kind::kTimestamp && (fn == Fn::kYear || fn == Fn::kMonth || fn == Fn::kDay);
  }

  Node Function(const TArxToken& name) {
    const std::string upper = kiln::AnsiUpperCase(name.text);
    // CONTAINS is handled before the table lookup because its first argument is a field or '*',
    // not an expression.
    if (upper == "CONTAINS") return Contains(name);
    const auto found = Functions().find(upper);
    if (found == Functions().end()) Fail(name, "unknown function " + name.text);
    const Signature& signature = found->second;
    Expect("(");
    std::vector<Node> args;
    if (!IsSymbol(")")) {
      // Arguments are parsed as full conditions, so comparisons and AND/OR may appear inside a
      // call; Accepts checks their kinds afterwards.
      args.push_back(Or());
      while (IsSymbol(",")) {
        Take();
        args.push_back(Or());
      }
    }
    Expect(")");
    // With SUBSTR's three parameters and one optional, two or three arguments pass. One argument
    // fails because 1 + 1 < 3, and four fail because 4 > 3.
    if (args.size() > signature.args.size() || args.size() + signature.optional < signature.args.size()) {
      Fail(name, upper + " takes " + std::to_string(signature.args.size()) + " arguments");
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (!Accepts(signature.fn, signature.args[i], args[i].type)) {
        Fail(name, "argument " + std::to_string(i + 1) + " of " + upper + " must be " + KindName(signature.args[i]));
      }
    }
    Node node = Make(Op::kFunction, signature.result, std::move(args));
    node.fn = signature.fn;
    return node;
  }

  Node Contains(const TArxToken& name) {
    Expect("(");
    Node node;
    node.op = Op::kContains;
    node.type = Kind::kLogical;
    // '*' takes every field whose value kind is text, in field order. A cursor without text fields
    // gives an empty list, and Eval then yields null.
    if (IsSymbol("*")) {
      Take();
      for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (TArxFieldCodec::ValueKind(fields_[i].type) == Kind::kText) node.fields.push_back(i);
      }
    } else {
      const TArxToken at = Peek();
      // Parsed with Primary, so only a single operand is read. Anything but a plain text field
      // fails, including UPPER(Name).
      Node field = Primary();
      if (field.op != Op::kField || field.type != Kind::kText) Fail(at, "CONTAINS needs a text field or *");
      node.fields.push_back(field.field);
    }
    Expect(",");
    // The word list must be a text literal; a field or an expression in this place fails.
    const TArxToken words = Take();
    if (words.kind != TArxToken::Kind::kText) Fail(words, "CONTAINS needs a text of words");
    for (std::string& word : WordsOfCondition(words.text)) node.words.push_back(std::move(word));
    // A text of nothing but blanks gives no words and fails here.
    if (node.words.empty()) Fail(words, "CONTAINS needs at least one word");
    Expect(")");
    (void)name;
    return node;
  }

  // Blank-separated words, upper case; a trailing "*" is kept (prefix match).
  static std::vector<std::string> WordsOfCondition(const std::string& text) {
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start < text.size()) {
      // Splits on single spaces. Consecutive spaces give empty pieces, which the end > start test
      // drops: 'foo  bar*' yields FOO and BAR*.
      const std::size_t end = std::min(text.find(' ', start), text.size());
      if (end > start) words.push_back(kiln::AnsiUpperCase(text.substr(start, end - start)));
      start = end + 1;
    }
    return words;
  }

  // pos_ indexes the next token to read.
  std::vector<TArxToken> tokens_;
  std::size_t pos_ = 0;
  const std::vector<TArxFieldDef>& fields_;
};

// ---------------------------------------------------------------- evaluation

TArxValue Eval(const Node& node, const TArxRowValues& row, bool exact);

// Three-valued logic on nullable logical values.
TArxValue Logical(std::optional<bool> value) { return value ? TArxValue::Logical(*value) : TArxValue::Null(); }
// Logical values are stored as numbers, so any nonzero number counts as true; null gives nullopt.
std::optional<bool> Truth(const TArxValue& value) {
  if (value.IsNull()) return std::nullopt;
  return value.number != 0;
}

// Collapses the compare result to -1, 0 or 1. The case-insensitive order compares the upper-cased
// forms.
int TextOrder(const std::string& a, const std::string& b, bool case_insensitive) {
  const int order = case_insensitive ? kiln::AnsiUpperCase(a).compare(kiln::AnsiUpperCase(b)) : a.compare(b);
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

TArxValue Compare(const Node& node, const TArxRowValues& row, bool exact) {
  const TArxValue left = Eval(node.args[0], row, exact);
  const TArxValue right = Eval(node.args[1], row, exact);
  if (left.IsNull() || right.IsNull()) return TArxValue::Null();
  int order = 0;
  if (IsTextual(left.kind)) {
    std::string a = RightTrimmed(left.text);
    const std::string b = RightTrimmed(right.text);
    // Partial matching applies only to = and its negations when exact is off, and it cuts only the
    // left side. 'Smith' = 'Sm' cuts the left to 'Sm' and holds, while 'Sm' = 'Smith' stays
    // unequal. Both sides lose trailing spaces first, so an empty right text then matches any left
    // text.
    const bool partial = !exact && (node.cmp == Cmp::kEqual || node.cmp == Cmp::kNotEqual);
    if (partial && a.size() > b.size()) a.resize(b.size());
    order = TextOrder(a, b, node.case_insensitive);
  } else {
    // Non-text kinds compare by number: numbers, day numbers, milliseconds and logical 0/1 alike.
    // Unify has left both sides with one kind.
    order = left.number < right.number ? -1 : (left.number > right.number ? 1 : 0);
  }
  switch (node.cmp) {
    case Cmp::kEqual:
    case Cmp::kExactEqual: return TArxValue::Logical(order == 0);
    case Cmp::kNotEqual: return TArxValue::Logical(order != 0);
    case Cmp::kLess: return TArxValue::Logical(order < 0);
    case Cmp::kLessEqual: return TArxValue::Logical(order <= 0);
    case Cmp::kGreater: return TArxValue::Logical(order > 0);
    case Cmp::kGreaterEqual: return TArxValue::Logical(order >= 0);
  }
  // Reached only for a cmp outside the enumerators.
  return TArxValue::Null();
}

TArxValue Arithmetic(const Node& node, const TArxRowValues& row, bool exact) {
  const TArxValue left = Eval(node.args[0], row, exact);
  const TArxValue right = Eval(node.args[1], row, exact);
  if (left.IsNull() || right.IsNull()) return TArxValue::Null();
  // A text-typed node can only be a joining '+'. The texts are joined as they are, trailing blanks
  // included.
  if (node.type == Kind::kText) return TArxValue::Text(left.text + right.text);
  double result = 0;
  switch (node.op) {
    case Op::kAdd: result = left.number + right.number; break;
    case Op::kSubtract: result = left.number - right.number; break;
    case Op::kMultiply: result = left.number * right.number; break;
    case Op::kDivide:
      // Division by zero gives null instead of infinity. Any other result that overflows to
      // infinity or NaN becomes null below.
      if (right.number == 0) return TArxValue::Null();
      result = left.number / right.number;
      break;
    default: break;
  }
  if (!std::isfinite(result)) return TArxValue::Null();
  // Date results are floored to whole days: day 100 + 1.5 gives day 101, and day 100 − 0.5 gives
  // day 99.
  if (node.type == Kind::kDate) return TArxValue::Date(static_cast<std::int32_t>(std::floor(result)));
  return TArxValue::Number(result);
}

// Dates, times and timestamps are never empty. A text of blanks alone is empty, while binary must
// have no bytes at all.
bool IsEmptyValue(const TArxValue& value) {
  switch (value.kind) {
    case Kind::kNull: return true;
    case Kind::kText: return RightTrimmed(value.text).empty();
    case Kind::kBinary: return value.text.empty();
    case Kind::kNumber:
    case Kind::kLogical: return value.number == 0;
    default: return false;
  }
}

// The start is 1-based, floored and raised to 1, so SUBSTR('abcdef', 0, 2) gives 'ab'. A start
// past the end or a count of 0 or less gives empty text, and no count returns the rest. A
// fractional count is truncated by the size_t cast, so 2.7 takes 2 characters.
std::string Substring(const std::string& text, double start, std::optional<double> count) {
  const double first = std::max(1.0, std::floor(start));
  if (first > static_cast<double>(text.size())) return {};
  const auto offset = static_cast<std::size_t>(first) - 1;
  if (!count) return text.substr(offset);
  if (*count <= 0) return {};
  return text.substr(offset, static_cast<std::size_t>(std::min(*count, static_cast<double>(text.size()))));
}

TArxValue Function(const Node& node, const TArxRowValues& row, bool exact) {
  std::vector<TArxValue> args;
  for (const Node& arg : node.args) args.push_back(Eval(arg, row, exact));
  // ISNULL and EMPTY run before the null check because they are the only functions that answer on
  // a null argument.
  if (node.fn == Fn::kIsNull) return TArxValue::Logical(args[0].IsNull());
  if (node.fn == Fn::kEmpty) return TArxValue::Logical(IsEmptyValue(args[0]));
  if (std::any_of(args.begin(), args.end(), [](const TArxValue& a) { return a.IsNull(); })) return TArxValue::Null();
  const std::string& text = args[0].text;
  switch (node.fn) {
    case Fn::kUpper: return TArxValue::Text(kiln::AnsiUpperCase(text));
    case Fn::kLower: return TArxValue::Text(kiln::AnsiLowerCase(text));
    case Fn::kRtrim: return TArxValue::Text(RightTrimmed(text));
    // For an all-blank text find_first_not_of returns npos, and min turns that into the length, so
    // the result is empty.
    case Fn::kLtrim: return TArxValue::Text(text.substr(std::min(text.find_first_not_of(' '), text.size())));
    case Fn::kAlltrim: return TArxValue::Text(kiln::Trim(text));
    case Fn::kLeft: return TArxValue::Text(Substring(text, 1, args[1].number));
    case Fn::kRight: {
      // The count is floored and clamped to 0..length: RIGHT('abcde', 2) starts at offset 3 and
      // gives 'de'. A negative count gives empty text, and a count past the length gives the whole
      // text.
      const double count = std::max(0.0, std::min(std::floor(args[1].number), static_cast<double>(text.size())));
      return TArxValue::Text(text.substr(text.size() - static_cast<std::size_t>(count)));
    }
    case Fn::kSubstr:
      return TArxValue::Text(Substring(text, args[1].number, args.size() > 2 ? std::optional<double>(args[2].number) : std::nullopt));
    case Fn::kLen: return TArxValue::Number(static_cast<double>(text.size()));
    case Fn::kVal: {
      const std::string trimmed = kiln::Trim(text);
      // strtod reads the leading number and stops at the first other character, giving 0 when
      // there is none. An overflow to infinity is mapped to 0 as well.
      const double value = std::strtod(trimmed.c_str(), nullptr);
      return TArxValue::Number(std::isfinite(value) ? value : 0);
    }
    default: break;
  }
  // Date parts: a timestamp counts by its day.
  const auto day = static_cast<std::int32_t>(args[0].kind == Kind::kTimestamp ? std::floor(args[0].number / kMSecsPerDay)
                                                                              : args[0].number);
  // A timestamp's day is its milliseconds divided by 86400000 and floored, so −1 ms falls on the
  // day before day 0; dates use their number directly.
  int year = 0, month = 0, day_of_month = 0;
  kiln::DecodeDayNumber(day, year, month, day_of_month);
  switch (node.fn) {
    case Fn::kDtos: {
      // Takes characters 0–3, 5–6 and 8–9 of the formatted day, which for a YYYY-MM-DD text leaves
      // YYYYMMDD.
      const std::string iso = kiln::FormatDayNumber(day);
      return TArxValue::Text(iso.substr(0, 4) + iso.substr(5, 2) + iso.substr(8, 2));
    }
    case Fn::kYear: return TArxValue::Number(year);
    case Fn::kMonth: return TArxValue::Number(month);
    // The default case covers kDay, the only date function left at this point.
    default: return TArxValue::Number(day_of_month);
  }
}

// Pools the words of all chosen fields, skipping null ones, so with '*' each wanted word may come
// from a different field. The result is null only when every chosen field is null. Every wanted
// word must be found: 'SMI* JO' matches 'Smith, Jo' but not 'Smith Jones', since JO must equal a
// whole word.
TArxValue Contains(const Node& node, const TArxRowValues& row) {
  std::vector<std::string> words;
  bool any_value = false;
  for (std::size_t field : node.fields) {
    const TArxValue value = row.Field(field);
    if (value.IsNull()) continue;
    any_value = true;
    for (std::string& word : WordsOf(value.text)) words.push_back(std::move(word));
  }
  if (!any_value) return TArxValue::Null();
  for (const std::string& wanted : node.words) {
    // Only words longer than one character can be prefixes; a lone '*' is compared whole.
    const bool prefix = wanted.size() > 1 && wanted.back() == '*';
    const std::string stem = prefix ? wanted.substr(0, wanted.size() - 1) : wanted;
    const bool found = std::any_of(words.begin(), words.end(), [&](const std::string& word) {
      return prefix ? word.compare(0, stem.size(), stem) == 0 : word == stem;
    });
    if (!found) return TArxValue::Logical(false);
  }
  return TArxValue::Logical(true);
}

TArxValue Eval(const Node& node, const TArxRowValues& row, bool exact) {
  switch (node.op) {
    case Op::kLiteral: return node.literal;
    case Op::kField: return row.Field(node.field);
    case Op::kNot: {
      const auto value = Truth(Eval(node.args[0], row, exact));
      return Logical(value ? std::optional<bool>(!*value) : std::nullopt);
    }
    case Op::kAnd:
    case Op::kOr: {
      const bool is_and = node.op == Op::kAnd;
      const auto left = Truth(Eval(node.args[0], row, exact));
      // Short-circuits: a false left makes AND false, and a true left makes OR true, without
      // evaluating the right side. Unknown decides only when the other side is not decisive: NULL
      // AND FALSE is false, NULL OR TRUE is true, and NULL AND TRUE is null.
      if (left && *left != is_and) return TArxValue::Logical(!is_and);
      const auto right = Truth(Eval(node.args[1], row, exact));
      if (right && *right != is_and) return TArxValue::Logical(!is_and);
      if (!left || !right) return TArxValue::Null();
      return TArxValue::Logical(is_and);
    }
    case Op::kCompare: return Compare(node, row, exact);
    case Op::kSubstring: {
      const TArxValue left = Eval(node.args[0], row, exact);
      const TArxValue right = Eval(node.args[1], row, exact);
      if (left.IsNull() || right.IsNull()) return TArxValue::Null();
      // Searches the bytes with no trimming or case folding: 'ab' $ 'xaby' is true, and an empty
      // left text is found in any right text.
      return TArxValue::Logical(right.text.find(left.text) != std::string::npos);
    }
    case Op::kAdd:
    case Op::kSubtract:
    case Op::kMultiply:
    case Op::kDivide: return Arithmetic(node, row, exact);
    case Op::kNegate: {
      const TArxValue value = Eval(node.args[0], row, exact);
      return value.IsNull() ? value : TArxValue::Number(-value.number);
    }
    case Op::kToTimestamp: {
      const TArxValue value = Eval(node.args[0], row, exact);
      // Turns a day number into that day's midnight in milliseconds, so it compares with a
      // timestamp.
      return value.IsNull() ? value : TArxValue::Timestamp(value.number * kMSecsPerDay);
    }
    case Op::kFunction: return Function(node, row, exact);
    case Op::kContains: return Contains(node, row);
  }
  // Reached only for an op outside the enumerators.
  return TArxValue::Null();
}

// ---------------------------------------------------------------- long and short forms

std::optional<std::size_t> FieldIndexOf(const std::string& name, const std::vector<TArxFieldDef>& fields) {
  // Same lookup as Parser::FieldNamed: letter case is ignored and the first match wins.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (kiln::SameText(fields[i].name, name)) return i;
  }
  return std::nullopt;
}

// Doubles each ']' so the lexer reads the name back whole: a field named a]b becomes [a]]b].
std::string BracketName(const std::string& name) {
  std::string text = "[";
  for (const char c : name) {
    text.push_back(c);
    if (c == ']') text.push_back(']');
  }
  return text + "]";
}

// These plain names are read by the parser as operators or literals, so LongToShort leaves them
// alone even when a field has that name.
bool IsKeywordName(const std::string& name) {
  for (const char* word : {"AND", "OR", "NOT", "TRUE", "FALSE", "NULL"}) {
    if (kiln::SameText(name, word)) return true;
  }
  return false;
}

// Copies `text` with the tokens `replace` answers for rewritten.
template <typename Replace>
std::string Rewrite(std::string_view text, Replace&& replace) {
  // Token offsets index into text, so each replaced token is cut out by its start and end while
  // everything between replaced tokens is copied unchanged.
  const std::vector<TArxToken> tokens = TArxExpressionLexer::Tokens(text);
  std::string out;
  std::size_t copied = 0;
  // The last token is never passed to replace. before_call tells replace whether the next token is
  // '('.
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    const bool before_call = tokens[i + 1].kind == TArxToken::Kind::kSymbol && tokens[i + 1].text == "(";
    const std::optional<std::string> replacement = replace(tokens[i], before_call);
    if (!replacement) continue;
    out.append(text.substr(copied, tokens[i].start - copied));
    out += *replacement;
    copied = tokens[i].end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

TArxExpression TArxExpression::Compile(std::string_view text, const std::vector<TArxFieldDef>& fields) {
  // Parses once; copies of the result share the same const tree through the shared_ptr.
  return TArxExpression(std::make_shared<const Node>(Parser(text, fields).Run()));
}

std::optional<bool> TArxExpression::Evaluate(const TArxRowValues& row, bool exact) const {
  // exact turns on whole-text matching for = and its negations; an unknown result comes back as
  // nullopt.
  return Truth(Eval(*root_, row, exact));
}

std::string TArxExpression::LongToShort(std::string_view text, const std::vector<TArxFieldDef>& fields) {
  return Rewrite(text, [&](const TArxToken& token, bool before_call) -> std::optional<std::string> {
    // A plain name counts only when it is not followed by '(' and is not a keyword, so function
    // names and TRUE/FALSE/NULL survive even when a field shares them; bracketed names always
    // count. With fields Id and Name, "Name = 'x' AND [Id] > 3" becomes "@2 = 'x' AND @1 > 3".
    const bool plain = token.kind == TArxToken::Kind::kName && !before_call && !IsKeywordName(token.text);
    if (!plain && token.kind != TArxToken::Kind::kBracketName) return std::nullopt;
    const auto index = FieldIndexOf(token.text, fields);
    if (!index) return std::nullopt;
    return "@" + std::to_string(*index + 1);
  });
}

std::string TArxExpression::ShortToLong(std::string_view text, const std::vector<TArxFieldDef>& fields) {
  return Rewrite(text, [&](const TArxToken& token, bool) -> std::optional<std::string> {
    // Numbers longer than six digits or outside 1..field count are left as written; others become
    // the bracketed field name, so @2 with fields Id and Name gives [Name].
    if (token.kind != TArxToken::Kind::kFieldNumber || token.text.size() > 6) return std::nullopt;
    const unsigned long number = std::strtoul(token.text.c_str(), nullptr, 10);
    if (number == 0 || number > fields.size()) return std::nullopt;
    return BracketName(fields[number - 1].name);
  });
}

}  // namespace arx
