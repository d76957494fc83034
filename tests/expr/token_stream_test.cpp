/*
 * Checks the token stream that carries a parsed filter tree: writing it and reading it back for a
 * newer and an older server version, the byte layout of a record, the kind numbers written for the
 * older version, and the rejection of cut or padded streams. Each record is a run of items, each a
 * 32-bit little-endian length followed by that many bytes, and operand records are reached through
 * byte offsets held in items.
 */
#include "expr/token_stream.h"

#include <gtest/gtest.h>

#include "expr/expr_support.h"
#include "expr/expression_parser.h"

namespace kiln {
namespace {

std::unique_ptr<TExpToken> Parse(TDataEngine& engine, const std::string& text) {
  return TExpressionParser(text, test::FilterContext(engine)).ParseFilter();
}

std::uint32_t Le32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  // The top byte is widened to 32 bits before its shift because a uint8_t promotes to int, where a
  // byte of 128 or more shifted by 24 would not fit.
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

constexpr std::int32_t kNewServer = 40600;
constexpr std::int32_t kOldServer = 40500;

TEST(TokenStream, TreesSurviveTheRoundTripForEveryServerVersion) {
  TDataEngine engine;
  const char* filters[] = {
      "Type = 10",
      "A = 1 AND NOT B = 2 OR C = 3",
      "Name LIKE 'A%' AND Code IN ('1', '2', '3') AND X NOT BETWEEN -1 AND 2.5",
      "CASE A WHEN 1 THEN 'x' WHEN 2 THEN 'y' END = 'x'",
      "SUBSTRING(UPPER(Name) FROM 2 FOR 3) = 'X' OR N = 4294967296 OR F IS NULL",
  };
  for (const char* filter : filters) {
    auto tree = Parse(engine, filter);
    for (std::int32_t version : {kNewServer, kOldServer}) {
      auto bytes = WriteTokenStream(*tree, version);
      // Each tree must read back to the same description and write again to the same bytes.
      auto back = ReadTokenStream(bytes, version, engine);
      EXPECT_EQ(test::Describe(*back), test::Describe(*tree)) << filter << " version " << version;
      EXPECT_EQ(WriteTokenStream(*back, version), bytes) << filter;
    }
  }
}

TEST(TokenStream, RecordLayoutAndOffsets) {
  TDataEngine engine;
  auto tree = Parse(engine, "Type = 10");
  auto bytes = WriteTokenStream(*tree, kNewServer);
  // Root: text "=" then kind 2, code 3, level 0.
  ASSERT_EQ(Le32(bytes, 0), 1u);
  EXPECT_EQ(bytes[4], '=');
  EXPECT_EQ(Le32(bytes, 5), 1u);
  // Each item is a 4-byte length then its bytes: "=" is byte 4, the kind's length is bytes 5 to 8
  // and its value byte 9, code byte 14, level byte 19, so the next item starts at 20.
  EXPECT_EQ(bytes[9], 2);
  EXPECT_EQ(bytes[14], 3);
  EXPECT_EQ(bytes[19], 0);
  // Column name (empty), field number, value size 0, value, null flag, partial
  // length, flag, spare, type, subtype, scale: then the two operand offsets.
  std::size_t at = 20;
  auto skip = [&] { at += 4 + Le32(bytes, at); };
  for (int item = 0; item < 11; ++item) skip();
  // An offset item has a 4-byte value, read at at + 4 past its length.
  std::uint32_t first_offset = Le32(bytes, at + 4);
  skip();
  std::uint32_t second_offset = Le32(bytes, at + 4);
  skip();
  EXPECT_EQ(Le32(bytes, at + 4), 0u);  // argument count
  skip();
  EXPECT_EQ(Le32(bytes, at + 4), 0u);  // no first argument
  skip();
  EXPECT_EQ(first_offset, at);  // the first operand's record follows directly
  EXPECT_GT(second_offset, first_offset);
  EXPECT_EQ(Le32(bytes, first_offset), 4u);  // "Type"
  EXPECT_EQ(bytes[first_offset + 4 + 4 + 4], 5);  // column name kind
  EXPECT_EQ(Le32(bytes, second_offset), 2u);  // "10"
}

TEST(TokenStream, OldServersGetRenumberedKinds) {
  TDataEngine engine;
  auto tree = Parse(engine, "Name LIKE 'A%' AND UPPER(Code) = 'X'");
  auto kinds = [](const std::vector<std::uint8_t>& bytes) {
    // Collect the kind byte of every record: it follows the text item.
    std::vector<int> out;
    std::size_t at = 0;
    auto skip = [&] { at += 4 + Le32(bytes, at); };
    while (at < bytes.size()) {
      skip();
      out.push_back(bytes[at + 4]);
      // A record is 19 items: after the text, the kind is read in place, then it and the 17 items
      // after it are skipped to reach the next record.
      for (int item = 0; item < 18; ++item) skip();
    }
    return out;
  };
  EXPECT_EQ(kinds(WriteTokenStream(*tree, kNewServer)), (std::vector<int>{2, 4, 5, 6, 2, 8, 5, 6}));
  EXPECT_EQ(kinds(WriteTokenStream(*tree, kOldServer)), (std::vector<int>{2, 12, 4, 5, 2, 10, 4, 5}));
  EXPECT_EQ(KindFromOldServer(6), 7);
}

TEST(TokenStream, DamagedStreamsAreRejected) {
  TDataEngine engine;
  auto tree = Parse(engine, "A = 1 AND B IN ('x', 'y')");
  auto bytes = WriteTokenStream(*tree, kNewServer);
  // Cuts at every seventh byte from 0, the empty stream included; each must fail with
  // KILN_REMOTEINVREQUEST.
  for (std::size_t cut = 0; cut < bytes.size(); cut += 7) {
    std::vector<std::uint8_t> shorter(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    try {
      ReadTokenStream(shorter, kNewServer, engine);
      ADD_FAILURE() << "accepted a stream cut at " << cut;
    } catch (const EKilnEngineError& error) {
      EXPECT_EQ(error.EngineCode(), KILN_REMOTEINVREQUEST);
    }
  }
  auto longer = bytes;
  longer.push_back(0);
  EXPECT_THROW(ReadTokenStream(longer, kNewServer, engine), EKilnEngineError);
  auto wide_kind = bytes;
  // Byte 7 is the low byte of the kind item's length, just past the 4-byte length and 3 bytes of
  // "AND".
  wide_kind[4 + 3] = 2;  // after the text "AND": a kind item of two bytes
  EXPECT_THROW(ReadTokenStream(wide_kind, kNewServer, engine), EKilnEngineError);
}

}  // namespace
}  // namespace kiln
