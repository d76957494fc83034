// libFuzzer target over the remote message reader: the input's first byte chooses
// whether the frame is enciphered (with a fixed key) and how large a payload the
// reader may unpack; the rest is the frame as it came off the wire. Every value is
// read until the reader refuses one. A frame the reader accepts must survive a
// rebuild: its values sent again at the level the input names read back the same.
//
// A refused frame (15002) or value (nullopt) is an expected outcome; anything that
// escapes, a sanitizer report or a changed value is a finding.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "engine/base/cipher_context.h"
#include "engine/base/md5_digest.h"
#include "remote/remote_message_builder.h"
#include "remote/remote_message_reader.h"

namespace {

std::vector<std::vector<std::uint8_t>> AllValues(kiln::TRemoteMessageReader& reader) {
  std::vector<std::vector<std::uint8_t>> values;
  while (auto value = reader.ReadValue()) values.emplace_back(value->begin(), value->end());
  return values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t choice = data[0];
  const bool enciphered = (choice & 1) != 0;
  const int level = (choice >> 1) % 10;
  const std::size_t max_payload = std::size_t{1} << (10 + (choice >> 5));  // 1 KiB .. 128 KiB
  kiln::TCipherContext key;
  kiln::BlowfishCryptoInit(key, kiln::Md5Of(std::string_view("fuzz key")));

  kiln::TRemoteMessageReader reader;
  if (reader.Parse(std::vector<std::uint8_t>(data + 1, data + size), enciphered ? &key : nullptr, max_payload) != 0)
    return 0;
  const std::uint16_t code = reader.Code();
  const std::vector<std::vector<std::uint8_t>> values = AllValues(reader);

  kiln::TRemoteMessageBuilder builder;
  builder.Begin(code);
  for (const auto& value : values) builder.AddValue(std::span<const std::uint8_t>(value));
  std::vector<std::uint8_t> again;
  if (builder.Finish(level, 42600, enciphered ? &key : nullptr, kiln::Md5Of(std::string_view("fuzz")), again) != 0)
    std::abort();
  kiln::TRemoteMessageReader back;
  if (back.Parse(again, enciphered ? &key : nullptr, std::size_t{1} << 30) != 0 || back.Code() != code ||
      AllValues(back) != values)
    std::abort();
  return 0;
}
