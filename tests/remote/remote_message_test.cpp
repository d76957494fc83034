/*
 * Checks the remote message frame from both ends: TRemoteMessageBuilder writes a frame,
 * TRemoteMessageReader parses it back, and FrameCompressionLevel, FrameCompressionByte and
 * FrameIsCompressed choose and announce compression. The tests pin down a 16-byte digest, the
 * total length T as an int32 at 16, the compression byte at 20, the request code at 21, the
 * payload length P at 23 and the payload from byte 27, with every built frame a multiple of 8
 * bytes long. Round trips run over payload sizes, levels, versions and keys. Damaged and random
 * frames check that the reader refuses them and never reads past the payload.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/base/cipher_context.h"
#include "engine/base/md5_digest.h"
#include "engine/base/zlib_compression.h"
#include "remote/remote_message.h"
#include "remote/remote_message_builder.h"
#include "remote/remote_message_reader.h"

namespace kiln {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads a host-order int32 through memcpy, so an offset that is not 4-aligned, such as 23, is read
// without an unaligned access.
std::int32_t Int32At(const Bytes& frame, std::size_t at) {
  std::int32_t value;
  std::memcpy(&value, frame.data() + at, 4);
  return value;
}

// Writes the host-order bytes of value at any offset; the frame must already hold at + 4 bytes.
void PutInt32(Bytes& frame, std::size_t at, std::int32_t value) { std::memcpy(frame.data() + at, &value, 4); }

// Bytes that do not compress well and differ from value to value.
Bytes Noise(std::size_t count, unsigned seed) {
  // A fixed seed gives the same bytes on every run, so a failing case repeats exactly; callers
  // seed with the size or the round number.
  std::mt19937 random(seed);
  Bytes bytes(count);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

// A plain frame around `payload` as it would travel, with T and P as given.
Bytes RawFrame(const Bytes& payload, std::uint8_t compression_byte = 0) {
  // For a 6-byte payload FrameSizeFor gives 40, as the malformed-frame test relies on; the digest
  // bytes, the code and any padding stay zero.
  Bytes frame(FrameSizeFor(payload.size()), 0);
  // T is taken from the vector's own size, so it always matches the frame RawFrame returns.
  PutInt32(frame, kFrameLengthOffset, static_cast<std::int32_t>(frame.size()));
  frame[kFrameCompressionOffset] = compression_byte;
  PutInt32(frame, kFramePayloadLengthOffset, static_cast<std::int32_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), frame.begin() + kFrameHeaderSize);
  return frame;
}

class RemoteMessageTest : public ::testing::Test {
 protected:
  // The key comes from the MD5 of a fixed phrase; the encryption test derives a second context the
  // same way to recompute the expected cipher bytes.
  RemoteMessageTest() { BlowfishCryptoInit(key_, Md5Of(std::string("quillberrow"))); }

  // Finish returns 0 on success and writes the frame into its last argument; a null key leaves the
  // frame unenciphered, and digest_ fills bytes 0..15.
  Bytes Build(const TRemoteMessageBuilder& builder, int level, std::int64_t version, bool encrypt) {
    Bytes frame;
    EXPECT_EQ(builder.Finish(level, version, encrypt ? &key_ : nullptr, digest_, frame), 0);
    return frame;
  }

  TCipherContext key_;
  TMd5Digest digest_ = Md5Of(std::string("our signature"));
};

TEST(RemoteFrameLevel, SmallPayloadRulesAndTheCompressionByte) {
  struct Case {
    int configured;
    std::int64_t version;
    std::size_t payload;
    int level;
    int byte;
  } cases[] = {
      {6, 41100, 10, 0, 60},   {6, 42600, 16, 0, 60},  {6, 42600, 17, 1, 61},  {6, 42600, 1024, 1, 61},
      {6, 42600, 1025, 6, 6},  {6, 41099, 10, 6, 6},   {6, 41099, 1024, 6, 6}, {0, 42600, 10, 0, 0},
      {0, 42600, 5000, 0, 0},  {1, 42600, 10, 0, 10},  {1, 42600, 500, 1, 1},  {9, 42600, 200, 1, 91},
  };
  // The table shows the rules. For version 41100 and above, a payload of at most 16 bytes goes at
  // level 0 and one of 17..1024 bytes at level 1; larger payloads keep the configured level, and
  // version 41099 always keeps it. The byte equals the level used when that is the configured one,
  // otherwise it is configured * 10 + used: configured 6 with used 1 gives 61, and configured 1
  // with used 0 gives 10.
  for (const Case& c : cases) {
    int level = FrameCompressionLevel(c.configured, c.version, c.payload);
    EXPECT_EQ(level, c.level) << c.configured << " " << c.version << " " << c.payload;
    EXPECT_EQ(FrameCompressionByte(level, c.configured), c.byte) << c.configured << " " << c.payload;
  }
}

TEST(RemoteFrameLevel, ReceiverDecompressesWhenTheActualLevelIsNonZero) {
  // Only the last decimal digit, the level actually used, decides: 61 and 91 mean level 1 was
  // used, while 10, 60 and 90 mean level 0 under settings 1, 6 and 9.
  for (int byte : {1, 6, 9, 10 + 1, 61, 91}) EXPECT_TRUE(FrameIsCompressed(static_cast<std::uint8_t>(byte))) << byte;
  for (int byte : {0, 10, 60, 90}) EXPECT_FALSE(FrameIsCompressed(static_cast<std::uint8_t>(byte))) << byte;
}

TEST_F(RemoteMessageTest, PlainFrameHasEveryFieldAtItsOffset) {
  TRemoteMessageBuilder builder;
  builder.Begin(1234);
  builder.AddValue(std::string_view("abc"));
  builder.AddNumber<std::int16_t>(-2);
  Bytes frame = Build(builder, 0, 42600, false);

  ASSERT_EQ(frame.size(), 40u);  // 27 + 7 + 6 = 40
  // Digest at 0..15, T at 16, compression byte at 20, a little-endian code at 21..22, P at 23..26
  // and the payload from 27, which here fills the frame exactly.
  EXPECT_TRUE(std::equal(digest_.begin(), digest_.end(), frame.begin()));
  EXPECT_EQ(Int32At(frame, 16), 40);
  EXPECT_EQ(frame[20], 0);
  EXPECT_EQ(frame[21] | frame[22] << 8, 1234);
  EXPECT_EQ(Int32At(frame, 23), 13);
  Bytes payload(frame.begin() + 27, frame.begin() + 40);
  // Each value is an int32 byte count followed by its bytes, and numbers are stored the same way
  // with their width as the count, so the int16 -2 becomes 2, 0, 0, 0, 0xFE, 0xFF.
  EXPECT_EQ(payload, (Bytes{3, 0, 0, 0, 'a', 'b', 'c', 2, 0, 0, 0, 0xFE, 0xFF}));
}

TEST_F(RemoteMessageTest, TenBytesAtLevelSixGoPlainToNewServersAndCompressedToOld) {
  TRemoteMessageBuilder builder;
  builder.Begin(7);
  builder.AddValue(Bytes(6, 'x'));  // 4 + 6 = 10 payload bytes
  // A 10-byte payload at level 6 with version 41100 falls under the small-payload rule: level 0
  // and byte 60, so the six 'x' bytes sit plainly at 31..36 after their count at 27.
  Bytes to_new = Build(builder, 6, 41100, false);
  EXPECT_EQ(to_new[20], 60);
  EXPECT_EQ(Int32At(to_new, 23), 10);
  EXPECT_EQ(Bytes(to_new.begin() + 31, to_new.begin() + 37), Bytes(6, 'x'));

  // Version 41000 is below 41100, so level 6 is used even for 10 bytes, and the P bytes from
  // offset 27 are zlib data that inflates back to the builder's payload.
  Bytes to_old = Build(builder, 6, 41000, false);
  EXPECT_EQ(to_old[20], 6);
  std::optional<Bytes> plain =
      ZlibDecompress(std::span<const std::uint8_t>(to_old.data() + 27, static_cast<std::size_t>(Int32At(to_old, 23))));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, Bytes(builder.Payload().begin(), builder.Payload().end()));
}

TEST_F(RemoteMessageTest, EncryptionCoversWholeBlocksFromByteTwentyOnly) {
  TRemoteMessageBuilder builder;
  builder.Begin(20);
  builder.AddValue(Bytes(9, 0x41));  // P = 13, T = 40
  Bytes plain = Build(builder, 0, 42600, false);
  Bytes secret = Build(builder, 0, 42600, true);
  ASSERT_EQ(secret.size(), 40u);

  // The digest and T stay readable. Bytes 36..39 are left plain because 40 - 20 = 20 bytes make
  // two whole 8-byte blocks, 20..35, and 4 bytes over.
  EXPECT_EQ(Bytes(secret.begin(), secret.begin() + 20), Bytes(plain.begin(), plain.begin() + 20));
  EXPECT_EQ(Bytes(secret.begin() + 36, secret.end()), Bytes(plain.begin() + 36, plain.end()));
  // Bytes 20..35: two CBC blocks from a zero chaining value.
  TCipherContext fresh;
  BlowfishCryptoInit(fresh, Md5Of(std::string("quillberrow")));
  Bytes expected(plain.begin() + 20, plain.begin() + 36);
  // Enciphering the two blocks in turn on a freshly initialised context reproduces the frame, so
  // the builder starts from that same initial state.
  BlowfishEncryptBlock(fresh, TCipherBlock(expected.data(), 8));
  BlowfishEncryptBlock(fresh, TCipherBlock(expected.data() + 8, 8));
  EXPECT_EQ(Bytes(secret.begin() + 20, secret.begin() + 36), expected);
  // The key is back at its start: the same message enciphers the same way again.
  EXPECT_EQ(Build(builder, 0, 42600, true), secret);
}

TEST_F(RemoteMessageTest, RoundTripsOverSizesLevelsVersionsAndKeys) {
  const std::size_t sizes[] = {0, 1, 4, 8, 12, 13, 1000, 1020, 5000, 70000, 200000};
  for (std::size_t size : sizes) {
    for (int level : {0, 1, 6, 9}) {
      for (std::int64_t version : {41000, 42600}) {
        for (bool encrypt : {false, true}) {
          SCOPED_TRACE(testing::Message() << size << " bytes, level " << level << ", version " << version
                                          << (encrypt ? ", key" : ""));
          // The first value is noise that does not compress; the second, half as long and all 0x20
          // bytes, compresses well, so compressed levels see both kinds. Size 0 gives two empty
          // values.
          Bytes first = Noise(size, static_cast<unsigned>(size));
          Bytes second(size / 2, 0x20);  // compressible
          TRemoteMessageBuilder builder;
          builder.Begin(1350);
          builder.AddValue(first);
          builder.AddValue(second);
          builder.AddNumber<std::int64_t>(42600);
          Bytes frame = Build(builder, level, version, encrypt);
          // Every frame, plain, compressed or enciphered, has a length divisible by 8 and T equal
          // to that length.
          ASSERT_EQ(frame.size() % 8, 0u);
          ASSERT_EQ(static_cast<std::size_t>(Int32At(frame, 16)), frame.size());

          TRemoteMessageReader reader;
          ASSERT_EQ(reader.Parse(frame, encrypt ? &key_ : nullptr), 0);
          EXPECT_EQ(reader.Code(), 1350);
          // The reader reports the byte as sent, so the expected value is recomputed with the same
          // level rule the builder applied to this payload size and version.
          int used = FrameCompressionLevel(level, version, builder.Payload().size());
          EXPECT_EQ(reader.CompressionByte(), FrameCompressionByte(used, level));
          auto value = reader.ReadValue();
          ASSERT_TRUE(value);
          EXPECT_EQ(Bytes(value->begin(), value->end()), first);
          value = reader.ReadValue();
          ASSERT_TRUE(value);
          EXPECT_EQ(Bytes(value->begin(), value->end()), second);
          EXPECT_EQ(reader.ReadNumber<std::int64_t>(), 42600);
          // After the three values the position is at the end, and a further read fails instead of
          // reading into padding.
          EXPECT_TRUE(reader.AtEnd());
          EXPECT_FALSE(reader.ReadValue());
        }
      }
    }
  }
}

TEST_F(RemoteMessageTest, CompressedFramesAreSmallerAndAnnounceTheirLevel) {
  TRemoteMessageBuilder builder;
  builder.Begin(670);
  builder.AddValue(Bytes(50000, 0));
  Bytes frame = Build(builder, 9, 42600, true);
  // 50,000 zero bytes compress to well under 1000 at level 9; the payload is those bytes plus the
  // 4-byte count, and byte 9 says level 9 was used as configured.
  EXPECT_LT(frame.size(), 1000u);
  TRemoteMessageReader reader;
  ASSERT_EQ(reader.Parse(frame, &key_), 0);
  EXPECT_EQ(reader.CompressionByte(), 9);
  EXPECT_EQ(reader.Payload().size(), 50004u);
}

TEST_F(RemoteMessageTest, FinishRefusesLevelsOutsideZeroToNine) {
  TRemoteMessageBuilder builder;
  builder.Begin(1);
  Bytes frame;
  EXPECT_EQ(builder.Finish(10, 42600, nullptr, digest_, frame), KILN_COMPRESS);
  EXPECT_EQ(builder.Finish(-1, 42600, nullptr, digest_, frame), KILN_COMPRESS);
}

// Frames damaged in one field each; none may be read beyond its end.
TEST(RemoteMessageReaderTest, MalformedFramesGiveTheUncompressError) {
  Bytes good = RawFrame(Bytes{2, 0, 0, 0, 'o', 'k'});  // T = 40, P = 6
  // good_values-style notes for the cases: 'P one past the frame' writes 14 where 40 - 27 = 13
  // bytes are available; 'compressed but not zlib' marks the plain 'ok' payload as level 6, and
  // 'compressed empty payload' claims level 1 with nothing to inflate.
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
  } cases[] = {
      {"shorter than a header", [](Bytes& f) { f.resize(24); }},
      {"31 bytes", [](Bytes& f) { f.resize(31); }},
      {"not a multiple of 8", [](Bytes& f) { f.resize(33); PutInt32(f, 16, 33); }},
      {"T differs from the size", [](Bytes& f) { PutInt32(f, 16, 48); }},
      {"T negative", [](Bytes& f) { PutInt32(f, 16, -40); }},
      {"P negative", [](Bytes& f) { PutInt32(f, 23, -1); }},
      {"P one past the frame", [](Bytes& f) { PutInt32(f, 23, 14); }},
      {"P huge", [](Bytes& f) { PutInt32(f, 23, 0x7FFFFFFF); }},
      {"compressed but not zlib", [](Bytes& f) { f[20] = 6; }},
      {"compressed empty payload", [](Bytes& f) { f[20] = 61; PutInt32(f, 23, 0); }},
  };
  // Each case copies the good frame and changes one field; after a refusal the reader must hold no
  // payload and refuse every value read.
  for (const Case& c : cases) {
    Bytes frame = good;
    c.damage(frame);
    TRemoteMessageReader reader;
    EXPECT_EQ(reader.Parse(frame, nullptr), KILN_UNCOMPRESS) << c.what;
    EXPECT_TRUE(reader.Payload().empty()) << c.what;
    EXPECT_FALSE(reader.ReadValue()) << c.what;
  }
  // The undamaged frame parses, so each refusal above comes from its one change.
  TRemoteMessageReader reader;
  EXPECT_EQ(reader.Parse(good, nullptr), 0);
}

TEST(RemoteMessageReaderTest, DecompressionIsBoundedByTheLimit) {
  // 100,000 zero bytes compress to a small frame but inflate to exactly 100,000, so a limit of
  // 99,999 is refused and 100,000 accepted.
  std::optional<Bytes> bomb = ZlibCompress(Bytes(100000, 0), 9);
  ASSERT_TRUE(bomb);
  Bytes frame = RawFrame(*bomb, 9);
  TRemoteMessageReader reader;
  EXPECT_EQ(reader.Parse(frame, nullptr, 99999), KILN_UNCOMPRESS);
  EXPECT_EQ(reader.Parse(frame, nullptr, 100000), 0);
  // The limit also covers plain payloads: 100 bytes against a limit of 99 is refused.
  EXPECT_EQ(reader.Parse(RawFrame(Bytes(100, 1)), nullptr, 99), KILN_UNCOMPRESS);
}

TEST(RemoteMessageReaderTest, ReadingBeyondThePayloadFailsAndKeepsThePosition) {
  // good_values is how many reads succeed before the failing one. 'second value cut' has one
  // 1-byte value, then a count of 5 with only 'b' left; a count of zero is a valid empty value.
  struct Case {
    const char* what;
    Bytes payload;
    std::size_t good_values;
  } cases[] = {
      {"empty payload", {}, 0},
      {"count cut short", {1, 0, 0}, 0},
      {"count one past the end", {3, 0, 0, 0, 'a', 'b'}, 0},
      {"negative count", {0xFF, 0xFF, 0xFF, 0xFF, 'a'}, 0},
      {"huge count", {0xFF, 0xFF, 0xFF, 0x7F, 'a'}, 0},
      {"second value cut", {1, 0, 0, 0, 'a', 5, 0, 0, 0, 'b'}, 1},
      {"empty value, then nothing", {0, 0, 0, 0}, 1},
  };
  for (const Case& c : cases) {
    TRemoteMessageReader reader;
    ASSERT_EQ(reader.Parse(RawFrame(c.payload), nullptr), 0) << c.what;
    for (std::size_t i = 0; i < c.good_values; ++i) ASSERT_TRUE(reader.ReadValue()) << c.what;
    // A failed read must leave the position where it was, still at the count of the value that
    // failed.
    std::size_t position = reader.ReadPosition();
    EXPECT_FALSE(reader.ReadValue()) << c.what;
    EXPECT_EQ(reader.ReadPosition(), position) << c.what;
  }
}

TEST(RemoteMessageReaderTest, NumbersMustHaveTheirExactWidth) {
  TRemoteMessageReader reader;
  // The payload is one value with a count of 2. ReadNumber<int32_t> needs a count of 4, so it
  // fails without consuming, and the 2-byte read then gets 0x1234 from the little-endian bytes
  // 0x34, 0x12.
  ASSERT_EQ(reader.Parse(RawFrame({2, 0, 0, 0, 0x34, 0x12}), nullptr), 0);
  EXPECT_FALSE(reader.ReadNumber<std::int32_t>());
  EXPECT_EQ(reader.ReadPosition(), 0u);
  EXPECT_EQ(reader.ReadNumber<std::uint16_t>(), 0x1234);
}

TEST(RemoteMessageReaderTest, ArbitraryBytesNeverCrashTheReader) {
  std::mt19937 random(7);
  for (int round = 0; round < 3000; ++round) {
    std::size_t size = random() % 120;
    Bytes frame = Noise(size, static_cast<unsigned>(round));
    // Half the rounds with at least 27 bytes get T equal to the size, P in 0..size-27 and byte 6
    // or 0, so some frames pass the header checks and reach the value reader.
    if (size >= 27 && round % 2 == 0) {
      // Mostly valid headers, so that the value reader gets exercised too.
      PutInt32(frame, 16, static_cast<std::int32_t>(size));
      PutInt32(frame, 23, static_cast<std::int32_t>(random() % (size - 26)));
      frame[20] = static_cast<std::uint8_t>(round % 3 == 0 ? 6 : 0);
    }
    TRemoteMessageReader reader;
    if (reader.Parse(frame, nullptr) != 0) continue;
    while (reader.ReadValue()) {
    }
    // Whatever was accepted, reading values until one fails must leave the position within the
    // payload.
    EXPECT_LE(reader.ReadPosition(), reader.Payload().size());
  }
}

}  // namespace
}  // namespace kiln
