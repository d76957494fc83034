// Encryption, password check values and compression of the engine.
#include <gtest/gtest.h>

#include <nettle/blowfish.h>

#include <cstring>
#include <numeric>
#include <stdexcept>

#include "engine/base/md5_digest.h"
#include "engine/base/zlib_compression.h"
#include "engine/core/data_engine.h"
#include "engine/table/table_format_support.h"

namespace kiln {
namespace {

using test::EngineCodeOf;
using test::Hex;
using Bytes = std::vector<std::uint8_t>;

// Gives the bytes 1, 2, 3 and so on up to size. For the sizes used here (at most 224) every
// position holds a distinct, nonzero value, so an unchanged tail byte can be recognised after
// encryption.
Bytes Sequence(std::size_t size) {
  Bytes bytes(size);
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{1});
  return bytes;
}

// One Blowfish test vector. Each member is a hex string of one 8-byte block: the key, the
// plaintext and the expected ciphertext.
struct KnownAnswer {
  const char* key;
  const char* plain;
  const char* cipher;
};

// Published Blowfish test vectors: they pin down the key schedule and the
// big-endian reading of the two halves.
const KnownAnswer kKnownAnswers[] = {
    {"0000000000000000", "0000000000000000", "4ef997456198dd78"},
    {"ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
    {"3000000000000000", "1000000000000001", "7d856f9a613063f2"},
    {"0123456789abcdef", "1111111111111111", "61f9c3802281b096"},
};

// A fresh context must encipher a single block exactly as plain Blowfish does, so nothing from the
// chaining enters the first block. CryptoReset between the two calls rewinds the chaining that the
// encryption advanced, so the decryption starts from the same state.
TEST(EngineCrypto, FirstBlockIsPlainBlowfish) {
  TDataEngine engine;
  for (const KnownAnswer& answer : kKnownAnswers) {
    TCipherContext context;
    engine.CryptoInit(context, Hex(answer.key));
    Bytes block = Hex(answer.plain);
    engine.EncryptBlock(context, TCipherBlock(block.data(), 8));
    EXPECT_EQ(block, Hex(answer.cipher)) << answer.key;
    engine.CryptoReset(context);
    engine.DecryptBlock(context, TCipherBlock(block.data(), 8));
    EXPECT_EQ(block, Hex(answer.plain)) << answer.key;
  }
}

// Rebuilds the expected result with nettle directly. Block one is plain Blowfish; block two is
// XORed with the first ciphertext before it is enciphered, which is cipher block chaining.
TEST(EngineCrypto, BlocksAreChained) {
  TDataEngine engine;
  Bytes key = Hex("0123456789abcdef");
  TCipherContext context;
  engine.CryptoInit(context, key);
  Bytes buffer = Sequence(16);
  engine.EncryptBuffer(context, buffer);

  blowfish_ctx plain;
  blowfish_set_key(&plain, key.size(), key.data());
  Bytes expected = Sequence(16);
  blowfish_encrypt(&plain, 8, expected.data(), expected.data());
  for (int i = 0; i < 8; ++i) expected[8 + i] ^= expected[i];
  blowfish_encrypt(&plain, 8, expected.data() + 8, expected.data() + 8);
  EXPECT_EQ(buffer, expected);
  EXPECT_EQ(context.chaining_value, context.initial_vector) << "the buffer operation resets the chaining";
}

// Only the first size / 8 * 8 bytes are enciphered. For 25 that is 24 bytes, so byte 25 stays
// plaintext; for 0, 1 and 7 nothing changes at all. Decryption must give back the original in
// every case.
TEST(EngineCrypto, OnlyWholeBlocksAreEnciphered) {
  TDataEngine engine;
  TDataPassword password = engine.MakePassword("secret");
  for (std::size_t size : {0, 1, 7, 8, 12, 16, 25, 224}) {
    Bytes buffer = Sequence(size);
    engine.EncryptBuffer(password.Context(), buffer);
    std::size_t whole = size / 8 * 8;
    Bytes original = Sequence(size);
    EXPECT_TRUE(std::equal(buffer.begin() + whole, buffer.end(), original.begin() + whole)) << size;
    // Checked only when a whole block exists, since an empty prefix would always compare equal.
    if (whole > 0) {
      EXPECT_NE(Bytes(buffer.begin(), buffer.begin() + whole), Bytes(original.begin(), original.begin() + whole));
    }
    engine.DecryptBuffer(password.Context(), buffer);
    EXPECT_EQ(buffer, original) << size;
  }
}

// Each buffer operation resets the chaining, so the same plaintext through the same context twice
// gives the same ciphertext. A chain carried over from the first call would make the second 40
// bytes differ.
TEST(EngineCrypto, EveryBufferStartsAFreshChain) {
  TDataEngine engine;
  TDataPassword password = engine.MakePassword("secret");
  Bytes first = Sequence(40), second = Sequence(40);
  engine.EncryptBuffer(password.Context(), first);
  engine.EncryptBuffer(password.Context(), second);
  EXPECT_EQ(first, second);
}

// A password keeps its text and the MD5 digest of that text. The check value made from it differs
// from the digest. A second match with the same context must still succeed, and the comparison is
// case-sensitive.
TEST(EngineCrypto, PasswordsAndCheckValues) {
  TDataEngine engine;
  TDataPassword password = engine.MakePassword("Secret");
  EXPECT_EQ(password.Text(), "Secret");
  EXPECT_EQ(password.Digest(), Md5Of(std::string_view("Secret")));

  TPasswordCheck check = engine.MakeCheckValue(password);
  EXPECT_FALSE(std::equal(check.begin(), check.end(), password.Digest().begin()));
  EXPECT_TRUE(engine.MatchesCheckValue(password, check));
  EXPECT_TRUE(engine.MatchesCheckValue(password, check)) << "checking leaves the context reusable";

  TDataPassword other = engine.MakePassword("secret");
  EXPECT_FALSE(engine.MatchesCheckValue(other, check)) << "texts differ in case";
  EXPECT_FALSE(engine.MatchesCheckValue(password, TPasswordCheck{}));

  // A text beyond 255 characters is cut, and the cut text is the password.
  TDataPassword long_password = engine.MakePassword(std::string(300, 'x'));
  // 300 characters are cut to 255, and the digest is taken over the cut text, not over the 300
  // given.
  EXPECT_EQ(long_password.Text(), std::string(255, 'x'));
  EXPECT_EQ(long_password.Digest(), Md5Of(std::string(255, 'x')));
}

// Some keys give S-boxes with repeated entries; nettle reports them but schedules
// them completely. A password with such a digest must work like any other.
TEST(EngineCrypto, WeakKeysWork) {
  const std::string weak = "weak7054";
  TMd5Digest digest = Md5Of(weak);
  blowfish_ctx reference;
  // nettle's blowfish_set_key returns 0 for a weak key while still filling the schedule. The
  // assertion makes sure this password's digest really is such a key; otherwise the rest of the
  // test proves nothing.
  ASSERT_EQ(blowfish_set_key(&reference, digest.size(), digest.data()), 0) << "the password's key is weak";

  TDataEngine engine;
  TDataPassword password = engine.MakePassword(weak);
  // The engine's schedule must match nettle's byte for byte, so a weak key is neither refused nor
  // altered.
  EXPECT_EQ(std::memcmp(&password.Context().schedule, &reference, sizeof reference), 0);
  TPasswordCheck check = engine.MakeCheckValue(password);
  EXPECT_TRUE(engine.MatchesCheckValue(password, check));
  TDataPassword other = engine.MakePassword("x");
  // A check value made for another password must not match this one.
  EXPECT_FALSE(engine.MatchesCheckValue(password, engine.MakeCheckValue(other)));

  Bytes buffer = Sequence(32);
  engine.EncryptBuffer(password.Context(), buffer);
  EXPECT_NE(buffer, Sequence(32));
  // The first block of the buffer must equal plain Blowfish under the reference schedule, as in
  // FirstBlockIsPlainBlowfish.
  Bytes expected = Sequence(8);
  blowfish_encrypt(&reference, 8, expected.data(), expected.data());
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 8), expected);
  engine.DecryptBuffer(password.Context(), buffer);
  EXPECT_EQ(buffer, Sequence(32));
}

// Keys of 1 to 56 bytes are accepted, and 0 or 57 bytes throw std::invalid_argument. 56 bytes is
// Blowfish's largest key, 448 bits.
TEST(EngineCrypto, KeyLengthIsChecked) {
  TDataEngine engine;
  TCipherContext context;
  EXPECT_THROW(engine.CryptoInit(context, Bytes{}), std::invalid_argument);
  EXPECT_THROW(engine.CryptoInit(context, Bytes(57, 1)), std::invalid_argument);
  EXPECT_NO_THROW(engine.CryptoInit(context, Bytes(1, 1)));
  EXPECT_NO_THROW(engine.CryptoInit(context, Bytes(56, 1)));
}

TEST(EngineCrypto, HooksReplaceTheOwnSteps) {
  TDataEngine engine;
  int inits = 0, blocks = 0, resets = 0;
  TEngineHooks hooks;
  hooks.crypto_init = [&](TCipherContext&, std::span<const std::uint8_t> key) {
    ++inits;
    // MakePassword hands the 16-byte MD5 digest to crypto_init as the key.
    EXPECT_EQ(key.size(), 16u);
  };
  hooks.encrypt_block = [&](TCipherContext&, TCipherBlock block) {
    ++blocks;
    for (auto& b : block) b ^= 0xff;
  };
  hooks.crypto_reset = [&](TCipherContext&) { ++resets; };
  engine.SetHooks(hooks);

  TDataPassword password = engine.MakePassword("p");
  EXPECT_EQ(inits, 1);
  Bytes buffer = Sequence(20);
  // 20 bytes are two whole blocks and a 4-byte tail, so encrypt_block runs twice and crypto_reset
  // runs once for the buffer.
  engine.EncryptBuffer(password.Context(), buffer);
  EXPECT_EQ(blocks, 2);
  EXPECT_EQ(resets, 1);
  // The first byte was 1, and the hook's XOR with 0xff turns it into 0xfe.
  EXPECT_EQ(buffer[0], 0xfe);
  EXPECT_EQ(buffer[19], 20) << "the tail is left alone";

  engine.Start();
  try {
    // SetHooks after Start must throw EDatabaseError; ADD_FAILURE is reached only if the call
    // returns.
    engine.SetHooks({});
    ADD_FAILURE() << "hooks changed while active";
  } catch (const EDatabaseError& error) {
    EXPECT_STREQ(error.what(), "Cannot perform this operation when the engine is active");
  }
}

TEST(EngineCompression, RoundTripsAtEveryLevel) {
  TDataEngine engine;
  Bytes data;
  // The values (i * 7) % 13 + i / 1000 stay below 256, at most 12 + 199. They repeat enough to
  // shrink at every level from 1 to 9.
  for (int i = 0; i < 200000; ++i) data.push_back(static_cast<std::uint8_t>((i * 7) % 13 + (i / 1000)));
  for (int level = 1; level <= 9; ++level) {
    Bytes packed = engine.Compress(data, level);
    EXPECT_LT(packed.size(), data.size());
    // 0x78 is the first byte of a zlib stream using deflate with a 32 KB window.
    EXPECT_EQ(packed[0], 0x78) << "zlib header";
    EXPECT_EQ(engine.Decompress(packed), data) << level;
  }
  // An empty input must round-trip too.
  EXPECT_EQ(engine.Decompress(engine.Compress(Bytes{}, 6)), Bytes{});
}

TEST(EngineCompression, FailuresRaiseTheirCodes) {
  TDataEngine engine;
  Bytes packed = engine.Compress(Sequence(1000), 6);
  // Three kinds of broken stream: one middle byte flipped, the last three bytes cut off, and an
  // extra zero byte after the end. Each of them, and an empty input, must raise KILN_UNCOMPRESS.
  Bytes damaged = packed;
  damaged[damaged.size() / 2] ^= 0x55;
  Bytes cut(packed.begin(), packed.end() - 3);
  Bytes trailing = packed;
  trailing.push_back(0);

  // Levels 0 and 10 lie outside 1..9 and raise KILN_COMPRESS.
  EXPECT_EQ(EngineCodeOf([&] { engine.Compress(Sequence(10), 0); }), KILN_COMPRESS);
  EXPECT_EQ(EngineCodeOf([&] { engine.Compress(Sequence(10), 10); }), KILN_COMPRESS);
  for (const Bytes* bad : {&damaged, &cut, &trailing}) {
    EXPECT_EQ(EngineCodeOf([&] { engine.Decompress(*bad); }), KILN_UNCOMPRESS);
  }
  EXPECT_EQ(EngineCodeOf([&] { engine.Decompress(Bytes{}); }), KILN_UNCOMPRESS);
}

TEST(EngineCompression, DecompressionStopsAtItsLimit) {
  Bytes data(100000, 'a');
  auto packed = ZlibCompress(data, 9);
  ASSERT_TRUE(packed);
  // The second argument is the largest output ZlibDecompress may produce. The exact 100000 bytes
  // succeed, and one byte less fails.
  EXPECT_TRUE(ZlibDecompress(*packed, data.size()));
  EXPECT_FALSE(ZlibDecompress(*packed, data.size() - 1));
}

// An exception from the compress hook comes back as KILN_COMPRESS. The decompress hook's output
// (the input reversed) is returned as it is, even though {1, 2, 3} is no zlib data.
TEST(EngineCompression, ExceptionsInHooksAreReportedAsFailures) {
  TDataEngine engine;
  TEngineHooks hooks;
  hooks.compress = [](std::span<const std::uint8_t>, int) -> Bytes { throw std::runtime_error("no"); };
  hooks.decompress = [](std::span<const std::uint8_t> data) { return Bytes(data.rbegin(), data.rend()); };
  engine.SetHooks(hooks);
  EXPECT_EQ(EngineCodeOf([&] { engine.Compress(Sequence(10), 6); }), KILN_COMPRESS);
  EXPECT_EQ(engine.Decompress(Bytes{1, 2, 3}), (Bytes{3, 2, 1}));
}

}  // namespace
}  // namespace kiln
