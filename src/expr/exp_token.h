// TExpToken: one node of an expression tree (filters, and the engine's SQL).
//
// The parser builds the tree; the verifier gives every token its value type, size
// and scale; preparation copies it into an executable tree; evaluation fills each
// token's value and null flag. A token owns its operands and arguments: destroying
// it destroys the whole subtree below it.
//
// Values are held in the native forms of the record layout: strings and memos as
// zero-terminated Windows-1252 text (value size = length + 1), dates as int32 day
// numbers, times as int32 milliseconds, timestamps as double milliseconds, booleans
// as 16-bit words (0 or 1), integers in their width, floats as doubles, BCD as the
// 34-byte TBcd. A NULL constant has value type 0.
//
// Evaluation dispatches on kind and code, so no handler is attached to a token,
// and the stream writer keeps its offsets to itself. The source table and
// sub-query references of statements are not modelled: filters never use them.
//
// Thread-safety: a tree is a plain value; one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/table/field_definition.h"
#include "platform/bcd.h"

namespace kiln {

enum class TokenKind : std::uint8_t {
  None = 0,
  UnaryOperator = 1,
  BinaryOperator = 2,
  CompareOperator = 3,
  ExtendedBinaryOperator = 4,
  ColumnName = 5,
  ConstantValue = 6,
  FunctionName = 8,
};

// Operator and function codes carried in TExpToken::code.
namespace exp_code {
inline constexpr std::uint8_t kEqual = 3;  // also IS NULL
inline constexpr std::uint8_t kNotEqual = 4;  // also IS NOT NULL
inline constexpr std::uint8_t kGreater = 5;
inline constexpr std::uint8_t kLess = 6;
inline constexpr std::uint8_t kGreaterEqual = 7;
inline constexpr std::uint8_t kLessEqual = 8;
inline constexpr std::uint8_t kNot = 9;
inline constexpr std::uint8_t kAnd = 10;
inline constexpr std::uint8_t kOr = 11;
inline constexpr std::uint8_t kNegate = 15;
inline constexpr std::uint8_t kUnaryPlus = 16;
inline constexpr std::uint8_t kAdd = 17;  // + and ||
inline constexpr std::uint8_t kSubtract = 18;
inline constexpr std::uint8_t kMultiply = 19;
inline constexpr std::uint8_t kDivide = 20;
inline constexpr std::uint8_t kLike = 28;
inline constexpr std::uint8_t kIn = 29;
inline constexpr std::uint8_t kInSelect = 30;
inline constexpr std::uint8_t kBetween = 33;
inline constexpr std::uint8_t kNotBetween = 34;
inline constexpr std::uint8_t kNotLike = 35;
inline constexpr std::uint8_t kNotIn = 36;
inline constexpr std::uint8_t kNotInSelect = 37;
inline constexpr std::uint8_t kMod = 72;  // infix MOD and the MOD function

inline constexpr std::uint8_t kUpper = 31;
inline constexpr std::uint8_t kLower = 32;
inline constexpr std::uint8_t kSubstring = 38;
inline constexpr std::uint8_t kReplace = 39;
inline constexpr std::uint8_t kPos = 40;
inline constexpr std::uint8_t kOccurs = 41;
inline constexpr std::uint8_t kTrimLeading = 42;
inline constexpr std::uint8_t kTrimTrailing = 43;
inline constexpr std::uint8_t kTrimBoth = 44;
inline constexpr std::uint8_t kLength = 45;
inline constexpr std::uint8_t kLeft = 46;
inline constexpr std::uint8_t kRight = 47;
inline constexpr std::uint8_t kRepeat = 48;
inline constexpr std::uint8_t kConcat = 49;
inline constexpr std::uint8_t kCast = 50;
inline constexpr std::uint8_t kExtractYear = 51;  // .. 60 MSECOND, in the order of ExtractPartNames
inline constexpr std::uint8_t kExtractMSecond = 60;
inline constexpr std::uint8_t kYearsFromMSecs = 61;  // .. 66 MSECSFROMMSECS
inline constexpr std::uint8_t kMSecsFromMSecs = 66;
inline constexpr std::uint8_t kIf = 67;
inline constexpr std::uint8_t kCoalesce = 68;
inline constexpr std::uint8_t kIfNull = 69;
inline constexpr std::uint8_t kAbs = 70;
inline constexpr std::uint8_t kRound = 71;
inline constexpr std::uint8_t kAcos = 73;
inline constexpr std::uint8_t kAsin = 74;
inline constexpr std::uint8_t kAtan = 75;
inline constexpr std::uint8_t kAtan2 = 76;
inline constexpr std::uint8_t kCeiling = 77;
inline constexpr std::uint8_t kCos = 78;
inline constexpr std::uint8_t kCot = 79;
inline constexpr std::uint8_t kDegrees = 80;
inline constexpr std::uint8_t kExp = 81;
inline constexpr std::uint8_t kFloor = 82;
inline constexpr std::uint8_t kLog = 83;
inline constexpr std::uint8_t kLog10 = 84;
inline constexpr std::uint8_t kPi = 85;
inline constexpr std::uint8_t kPower = 86;
inline constexpr std::uint8_t kRadians = 87;
inline constexpr std::uint8_t kRand = 88;
inline constexpr std::uint8_t kSign = 89;
inline constexpr std::uint8_t kSin = 90;
inline constexpr std::uint8_t kSqrt = 91;
inline constexpr std::uint8_t kTan = 92;
inline constexpr std::uint8_t kTruncate = 93;
inline constexpr std::uint8_t kTextSearch = 94;
inline constexpr std::uint8_t kTextOccurs = 95;
inline constexpr std::uint8_t kLastAutoInc = 96;
inline constexpr std::uint8_t kIdentCurrent = 97;
inline constexpr std::uint8_t kUserFunction = 98;
inline constexpr std::uint8_t kCurrentDate = 99;
inline constexpr std::uint8_t kCurrentTime = 100;
inline constexpr std::uint8_t kCurrentTimestamp = 101;
inline constexpr std::uint8_t kCurrentGuid = 102;
inline constexpr std::uint8_t kNullIf = 105;
inline constexpr std::uint8_t kCase = 106;
inline constexpr std::uint8_t kCaseWhenList = 107;
inline constexpr std::uint8_t kCaseThenList = 108;
}  // namespace exp_code

// Optimisation levels set by the filter optimiser.
inline constexpr std::uint8_t kOptimisationNone = 0;
inline constexpr std::uint8_t kOptimisationPartial = 1;
inline constexpr std::uint8_t kOptimisationFull = 2;

// Value buffers are allocated at this many bytes whenever 1..this many are needed.
inline constexpr std::uint32_t kMinValueCapacity = 1024;

struct TExpToken {
  std::string text;  // source text; operators their own text, functions their name
  TokenKind kind = TokenKind::None;
  std::uint8_t code = 0;
  std::uint8_t optimisation_level = kOptimisationNone;
  std::int32_t estimated_records = 0;
  std::int64_t estimated_cost = 0;
  std::int32_t depth = 0;
  std::string column_name;  // kind 5, at most 255 characters
  std::int16_t field_number = 0;
  std::string table_name;  // qualifier (SQL only)
  std::vector<std::uint8_t> value;  // buffer; see SetValueSize for its capacity rule
  bool null_flag = false;
  bool conversion_flag = false;  // a constant lost precision when converted
  std::int32_t partial_length = 0;
  std::uint8_t flag = 0;  // kCaseInsensitive
  std::uint8_t spare = 0;
  std::uint8_t value_type = 0;  // FieldType code; 0 for a NULL constant
  std::uint8_t value_subtype = 0;
  std::uint32_t value_size = 0;  // bytes of the value (strings: length + 1)
  std::uint8_t scale = 0;  // decimals of BCD values
  std::uint32_t line = 0, column = 0;
  TExpToken* parent = nullptr;  // not maintained for filters
  std::unique_ptr<TExpToken> first, second;
  std::vector<std::unique_ptr<TExpToken>> arguments;
  // Levels of the subtree, this token included; kept by the parser and the stream
  // reader so that no tree can be deep enough to exhaust the stack. Not streamed.
  std::uint32_t height = 1;

  static constexpr std::uint8_t kCaseInsensitive = 1;

  TExpToken() = default;
  TExpToken(TokenKind k, std::uint8_t c, std::string t) : text(std::move(t)), kind(k), code(c) {}
  TExpToken(const TExpToken&) = delete;
  TExpToken& operator=(const TExpToken&) = delete;

  // Takes the operands and arguments and sets `height` from them.
  void SetOperands(std::unique_ptr<TExpToken> first_operand, std::unique_ptr<TExpToken> second_operand = nullptr);
  void AddArgument(std::unique_ptr<TExpToken> argument);

  // A deep copy of the subtree (values, types and positions included).
  std::unique_ptr<TExpToken> Clone() const;

  FieldType Type() const { return static_cast<FieldType>(value_type); }
  void SetType(FieldType type, std::uint8_t subtype, std::uint32_t size, std::uint8_t scale_ = 0);
  // Copies type, subtype, size and scale of `other`.
  void SetTypeOf(const TExpToken& other);

  // Makes `size` value bytes available, zero-filled; the buffer grows to 1024 bytes
  // for sizes up to 1024 and to the exact size above.
  void SetValueSize(std::uint32_t size);

  // NULL: flag set, value bytes zeroed (type kept).
  void SetNull();

  // Typed access to the value in the token's current type. Getters read whatever
  // is stored, NULL or not.
  std::string_view Text() const;  // String and BLOB types: up to the first zero
  void SetText(std::string_view text);  // size = length + 1, not NULL
  std::int64_t Integer() const;  // Boolean, SmallInt, Integer, Word, LargeInt, Date, Time
  void SetInteger(std::int64_t value);  // wraps to the type's width
  double Float() const;  // Float and Timestamp
  void SetFloat(double value);
  bool Boolean() const { return Integer() != 0; }
  void SetBoolean(bool value);
  TBcd Bcd() const;
  void SetBcd(const TBcd& bcd);
  std::vector<std::uint8_t> Bytes() const;  // all value-size bytes
  void SetBytes(const std::vector<std::uint8_t>& bytes);

  // Constants of each class (position 0, 0).
  static std::unique_ptr<TExpToken> NullConstant();
  static std::unique_ptr<TExpToken> BooleanConstant(bool value);
  static std::unique_ptr<TExpToken> StringConstant(std::string_view text);
  static std::unique_ptr<TExpToken> IntegerConstant(std::int64_t value, FieldType type = FieldType::Integer);
  static std::unique_ptr<TExpToken> FloatConstant(double value);

  bool IsNullConstant() const { return kind == TokenKind::ConstantValue && value_type == 0; }
  bool IsColumn() const { return kind == TokenKind::ColumnName; }
  bool IsConstant() const { return kind == TokenKind::ConstantValue; }
  bool IsComparison() const;  // = <> > < >= <= of kind 2 or 3
  // True when some token of the subtree is a column.
  bool HasColumn() const;
};

// The kinds a tree has while it travels to a server of version 4.05 or older, and
// back.
std::uint8_t KindForOldServer(std::uint8_t kind);
std::uint8_t KindFromOldServer(std::uint8_t kind);

}  // namespace kiln
