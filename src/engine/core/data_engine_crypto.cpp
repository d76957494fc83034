// TDataEngine: encryption, passwords and compression.
#include <algorithm>

#include "engine/base/zlib_compression.h"
#include "engine/core/data_engine.h"

namespace kiln {

// Each of the four cipher primitives picks its hook over the built-in Blowfish routine separately,
// so a context keyed by a hooked CryptoInit is stepped by whichever block and reset steps are set
// at the time.
void TDataEngine::CryptoInit(TCipherContext& context, std::span<const std::uint8_t> key) {
  if (hooks_.crypto_init) {
    hooks_.crypto_init(context, key);
  } else {
    BlowfishCryptoInit(context, key);
  }
}

void TDataEngine::EncryptBlock(TCipherContext& context, TCipherBlock block) {
  if (hooks_.encrypt_block) {
    hooks_.encrypt_block(context, block);
  } else {
    BlowfishEncryptBlock(context, block);
  }
}

void TDataEngine::DecryptBlock(TCipherContext& context, TCipherBlock block) {
  if (hooks_.decrypt_block) {
    hooks_.decrypt_block(context, block);
  } else {
    BlowfishDecryptBlock(context, block);
  }
}

void TDataEngine::CryptoReset(TCipherContext& context) {
  if (hooks_.crypto_reset) {
    hooks_.crypto_reset(context);
  } else {
    BlowfishCryptoReset(context);
  }
}

// The loop stops before a partial block: for 20 bytes it steps the blocks at 0 and 8 and leaves
// bytes 16 to 19 unchanged. The reset afterwards makes each buffer start again from the initial
// vector, so the result does not depend on earlier buffers run through the same context.
void TDataEngine::EncryptBuffer(TCipherContext& context, std::span<std::uint8_t> buffer) {
  for (std::size_t at = 0; at + kCipherBlockSize <= buffer.size(); at += kCipherBlockSize) {
    EncryptBlock(context, TCipherBlock(buffer.data() + at, kCipherBlockSize));
  }
  CryptoReset(context);
}

void TDataEngine::DecryptBuffer(TCipherContext& context, std::span<std::uint8_t> buffer) {
  for (std::size_t at = 0; at + kCipherBlockSize <= buffer.size(); at += kCipherBlockSize) {
    DecryptBlock(context, TCipherBlock(buffer.data() + at, kCipherBlockSize));
  }
  CryptoReset(context);
}

// A hook that throws counts the same as one that returns no value: both end in KILN_COMPRESS.
// Exceptions from the built-in zlib path are not caught here.
std::vector<std::uint8_t> TDataEngine::Compress(std::span<const std::uint8_t> data, int level) {
  std::optional<std::vector<std::uint8_t>> result;
  if (hooks_.compress) {
    try {
      result = hooks_.compress(data, level);
    } catch (...) {
      result.reset();
    }
  } else {
    result = ZlibCompress(data, level);
  }
  // RaiseError does not return, so the dereference below only runs when there is a value.
  if (!result) RaiseError(KILN_COMPRESS);
  return std::move(*result);
}

// Same pattern as Compress: a hook's exception or empty result becomes KILN_UNCOMPRESS.
std::vector<std::uint8_t> TDataEngine::Decompress(std::span<const std::uint8_t> data) {
  std::optional<std::vector<std::uint8_t>> result;
  if (hooks_.decompress) {
    try {
      result = hooks_.decompress(data);
    } catch (...) {
      result.reset();
    }
  } else {
    result = ZlibDecompress(data);
  }
  if (!result) RaiseError(KILN_UNCOMPRESS);
  return std::move(*result);
}

// The text is cut before hashing, so the stored text and its digest always agree; the cipher is
// keyed with the digest, not the text.
TDataPassword TDataEngine::MakePassword(std::string text) {
  if (text.size() > kMaxPasswordLength) text.resize(kMaxPasswordLength);
  TMd5Digest digest = Md5Of(text);
  TCipherContext context;
  CryptoInit(context, digest);
  TDataPassword password;
  password.Assign(std::move(text), digest, context);
  return password;
}

// Because EncryptBuffer resets the chaining value, repeated calls on the same password give the
// same check value.
TPasswordCheck TDataEngine::MakeCheckValue(TDataPassword& password) {
  TPasswordCheck check;
  std::copy(password.Digest().begin(), password.Digest().end(), check.begin());
  EncryptBuffer(password.Context(), check);
  return check;
}

// Deciphers a copy of the check value and compares it with the digest. The reset inside
// DecryptBuffer keeps the result independent of earlier calls on this context.
bool TDataEngine::MatchesCheckValue(TDataPassword& password, const TPasswordCheck& check) {
  TPasswordCheck plain = check;
  DecryptBuffer(password.Context(), plain);
  return std::equal(plain.begin(), plain.end(), password.Digest().begin());
}

}  // namespace kiln
