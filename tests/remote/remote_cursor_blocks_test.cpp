/*
 * Tests the writers and readers for cursor positions, cursor state and table descriptions. Each
 * test writes items into a message, finishes it to an unencrypted frame, parses it back and reads
 * the items in the same order. Finding AtEnd afterwards proves that no bytes were left over. The
 * refusal test feeds each reader something malformed and expects nullopt.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/base/md5_digest.h"
#include "remote/remote_cursor_blocks.h"

namespace kiln {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The payload `write` builds, as the receiving end reads it.
TRemoteMessageReader RoundTrip(const std::function<void(TRemoteMessageBuilder&)>& write) {
  // Request code 150 and the fixed digest only need to agree between Finish and Parse; no key is
  // used on either side.
  TRemoteMessageBuilder builder;
  builder.Begin(150);
  write(builder);
  Bytes frame;
  EXPECT_EQ(builder.Finish(0, 42600, nullptr, Md5Of(std::string("signature")), frame), 0);
  TRemoteMessageReader reader;
  EXPECT_EQ(reader.Parse(frame, nullptr), 0);
  return reader;
}

// A description of a table with `fields` fields and `secondaries` secondary indexes;
// every image is marked with its place so that a shifted item shows.
TRemoteTableDescription Description(int fields, int secondaries) {
  // Each field image is filled with 10 + i and each index image with 100 + i, so a dropped or
  // shifted image makes the comparison fail. There are secondaries + 2 index images; for 2
  // secondaries that is four images filled 100 to 103.
  TRemoteTableDescription description;
  description.read_only = true;
  TTableHeader header;
  header.field_count = static_cast<std::uint16_t>(fields);
  header.record_size = 40;
  header.Encode(description.data_header);
  description.password = "ledger";
  for (int i = 0; i < fields; ++i) {
    description.fields.emplace_back();
    description.fields.back().fill(static_cast<std::uint8_t>(10 + i));
  }
  TIndexHeader index_header;
  index_header.secondary_count = static_cast<std::uint8_t>(secondaries);
  index_header.Encode(description.index_header);
  for (int i = 0; i < secondaries + 2; ++i) {
    description.indexes.emplace_back();
    description.indexes.back().fill(static_cast<std::uint8_t>(100 + i));
  }
  description.blob_header.fill(7);
  return description;
}

TEST(RemoteCursorBlocks, PositionAndStateTravelWhole) {
  TRemotePosition position{{1, 2, 3, 4}, false, true};
  // Aggregate order is logical position, physical position, visible count, physical count, last
  // auto-inc, last updated, record count, bookmark and two flags.
  TRemoteCursorState state{5, 17, 40, 44, 9, 46000.25, 39, {0, 0, 0, 17}, false, false};
  TRemoteMessageReader reader = RoundTrip([&](TRemoteMessageBuilder& message) {
    WritePosition(message, position);
    WriteCursorState(message, state);
  });
  std::optional<TRemotePosition> read_position = ReadPosition(reader);
  std::optional<TRemoteCursorState> read_state = ReadCursorState(reader);
  ASSERT_TRUE(read_position && read_state);
  EXPECT_EQ(read_position->bookmark, position.bookmark);
  EXPECT_EQ(read_position->bof, false);
  EXPECT_EQ(read_position->eof, true);
  EXPECT_EQ(read_state->logical_position, 5);
  EXPECT_EQ(read_state->physical_position, 17);
  EXPECT_EQ(read_state->visible_count, 40);
  EXPECT_EQ(read_state->physical_count, 44);
  EXPECT_EQ(read_state->last_auto_inc, 9);
  EXPECT_EQ(read_state->last_updated, 46000.25);
  EXPECT_EQ(read_state->record_count, 39);
  EXPECT_EQ(read_state->bookmark, state.bookmark);
  EXPECT_TRUE(reader.AtEnd());
}

TEST(RemoteCursorBlocks, TheDescriptionFollowsItsHeadersAndTheServerVersion) {
  // The password survives only at version 41600 and above; 41599 reads it back empty, while every
  // other part must match.
  for (std::int64_t version : {42600, 41599}) {
    TRemoteTableDescription sent = Description(3, 2);
    TRemoteMessageReader reader =
        RoundTrip([&](TRemoteMessageBuilder& message) { WriteTableDescription(message, sent, version); });
    std::optional<TRemoteTableDescription> read = ReadTableDescription(reader, version);
    ASSERT_TRUE(read) << version;
    EXPECT_TRUE(reader.AtEnd());
    EXPECT_TRUE(read->read_only);
    EXPECT_FALSE(read->read_only_by_attribute);
    EXPECT_EQ(read->data_header, sent.data_header);
    EXPECT_EQ(read->password, version >= 41600 ? "ledger" : "") << version;
    EXPECT_EQ(read->fields, sent.fields);
    EXPECT_EQ(read->index_header, sent.index_header);
    EXPECT_EQ(read->indexes.size(), 4u);  // slots 0..2 and 31
    EXPECT_EQ(read->indexes, sent.indexes);
    EXPECT_EQ(read->blob_header, sent.blob_header);
  }
}

TEST(RemoteCursorBlocks, ItemsThatDoNotHoldWhatTheyNameAreRefused) {
  struct Case {
    const char* what;
    std::function<void(TRemoteMessageBuilder&)> write;
    std::function<bool(TRemoteMessageReader&)> read;
  } cases[] = {
      {"a description with a field missing",
       [](TRemoteMessageBuilder& message) {
         // The header still names 3 fields while only 2 images are written.
         TRemoteTableDescription description = Description(3, 0);
         description.fields.pop_back();
         WriteTableDescription(message, description, 42600);
       },
       [](TRemoteMessageReader& reader) { return ReadTableDescription(reader, 42600).has_value(); }},
      {"a header naming more fields than a table has",
       [](TRemoteMessageBuilder& message) {
         TRemoteTableDescription description = Description(1, 0);
         TTableHeader header = TTableHeader::Decode(description.data_header);
         // One more than kMaxFieldCount.
         header.field_count = kMaxFieldCount + 1;
         header.Encode(description.data_header);
         WriteTableDescription(message, description, 42600);
       },
       [](TRemoteMessageReader& reader) { return ReadTableDescription(reader, 42600).has_value(); }},
      {"an index header naming 31 secondary indexes",
       [](TRemoteMessageBuilder& message) {
         // 31 secondaries, and so 33 index images, is more than the reader accepts.
         TRemoteTableDescription description = Description(1, 31);
         WriteTableDescription(message, description, 42600);
       },
       [](TRemoteMessageReader& reader) { return ReadTableDescription(reader, 42600).has_value(); }},
      {"a short data header",
       [](TRemoteMessageBuilder& message) {
         // Two flag bytes, then a data header value of 511 bytes, which the reader refuses as
         // short.
         message.AddNumber<std::uint8_t>(0);
         message.AddNumber<std::uint8_t>(0);
         message.AddValue(Bytes(511, 0));
       },
       [](TRemoteMessageReader& reader) { return ReadTableDescription(reader, 42600).has_value(); }},
      {"a bookmark longer than any key",
       [](TRemoteMessageBuilder& message) { WritePosition(message, {Bytes(kRemoteMaxBookmarkSize + 1, 1), 0, 0}); },
       [](TRemoteMessageReader& reader) { return ReadPosition(reader).has_value(); }},
      {"a flag of two bytes",
       [](TRemoteMessageBuilder& message) {
         // A 4-byte bookmark followed by a uint16 where a one-byte flag belongs.
         message.AddValue(Bytes(4, 1));
         message.AddNumber<std::uint16_t>(1);
         message.AddNumber<std::uint8_t>(1);
       },
       [](TRemoteMessageReader& reader) { return ReadPosition(reader).has_value(); }},
      {"a state without its EOF flag",
       [](TRemoteMessageBuilder& message) {
         // Five int32 values, the double, the record count, a 4-byte bookmark and only one flag
         // byte, so the reader runs out before the second flag.
         for (int i = 0; i < 5; ++i) message.AddNumber<std::int32_t>(i);
         message.AddNumber(1.5);
         message.AddNumber<std::int32_t>(3);
         message.AddValue(Bytes(4, 0));
         message.AddNumber<std::uint8_t>(0);
       },
       [](TRemoteMessageReader& reader) { return ReadCursorState(reader).has_value(); }},
  };
  // Each case gets its own frame; the case's text names any failure.
  for (const Case& c : cases) {
    TRemoteMessageReader reader = RoundTrip(c.write);
    EXPECT_FALSE(c.read(reader)) << c.what;
  }
}

}  // namespace
}  // namespace kiln
