// libFuzzer target over the remote message reader: the input's first byte chooses
// whether the frame is enciphered (with a fixed key) and how large a payload the
// reader may unpack; the rest is the frame as it came off the wire. Every value is
// read until the reader refuses one. A frame the reader accepts must survive a
// rebuild: its values sent again at the level the input names read back the same.
//
// The payload is also read as a server's reply to a cursor request would be: as a
// position, as cursor states, and as a table description whose structure the
// client then checks (field layout, index header and descriptors, key layouts).
//
// A refused frame (15002) or value (nullopt) is an expected outcome, and so is an
// engine error from the structure checks; anything else that escapes, a sanitizer
// report or a changed value is a finding.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "engine/base/cipher_context.h"
#include "engine/base/md5_digest.h"
#include "access/engine_error.h"
#include "engine/core/data_engine.h"
#include "engine/index/index_structure.h"
#include "engine/index/key_layout.h"
#include "engine/table/table_structure.h"
#include "remote/remote_cursor_blocks.h"
#include "remote/remote_message_builder.h"
#include "remote/remote_message_reader.h"

namespace {

// What a client makes of a table description: the checks a described table handle
// runs before any cursor uses it.
void CheckDescription(kiln::TRemoteMessageReader reader) {
  std::optional<kiln::TRemoteTableDescription> description = kiln::ReadTableDescription(reader, 42600);
  if (!description) return;
  static kiln::TDataEngine engine;
  try {
    kiln::TTableStructure table(kiln::TTableHeader::Decode(description->data_header));
    std::vector<std::uint8_t> fields;
    for (const auto& field : description->fields) fields.insert(fields.end(), field.begin(), field.end());
    table.LoadFieldDefinitions(fields);
    table.CheckStructure(engine, "fuzz");
    kiln::TIndexStructure indexes(kiln::kDefaultIndexPageSize);
    indexes.LoadHeader(description->index_header);
    indexes.CheckOnOpen(engine.SignatureDigest(), kiln::kBuiltInSignatureDigest, engine, "fuzz");
    std::vector<std::uint8_t> block(kiln::kDescriptorBlockSize, 0);
    for (std::size_t slot = 0; slot + 1 < description->indexes.size(); ++slot)
      std::copy(description->indexes[slot].begin(), description->indexes[slot].end(),
                block.begin() + static_cast<std::ptrdiff_t>(slot * kiln::kIndexDescriptorSize));
    indexes.LoadDescriptors(std::span<const std::uint8_t, kiln::kDescriptorBlockSize>(block.data(), block.size()));
    for (int slot = 0; slot <= indexes.SecondaryCount(); ++slot) {
      if (indexes.Descriptor(slot).IsEmpty()) break;
      kiln::TKeyLayout::Make(indexes.Descriptor(slot), table.Fields(), kiln::kDefaultIndexPageSize, engine, "fuzz");
    }
  } catch (const kiln::EKilnEngineError&) {
  }
}

void ReadAsCursorReply(const kiln::TRemoteMessageReader& reader) {
  kiln::TRemoteMessageReader position = reader;
  kiln::ReadPosition(position);
  kiln::TRemoteMessageReader states = reader;
  while (kiln::ReadCursorState(states)) {
  }
  CheckDescription(reader);
}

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
  ReadAsCursorReply(reader);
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
