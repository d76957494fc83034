// libFuzzer target over the server's request dispatcher: a conversation of request
// frames (see server_fuzz_input.h) goes to one dispatcher, as one connection would
// bring it, until the dispatcher closes the connection or the input ends.
//
// Every reply the server sends must be a frame that reads back, plain or with the
// message key. Table requests run on one engine for the whole run, over a database
// made once in a temporary folder. A refusal, an error reply or a closed connection is an expected
// outcome; a crash, a sanitizer report or a reply that does not read back is a
// finding.
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "engine/base/image_bytes.h"
#include "engine/table/table_header.h"
#include "fuzz/server_fuzz_input.h"
#include "remote/remote_message.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/handle/data_table.h"
#include "engine/table/record_view.h"
#include "server/server_dispatcher.h"
#include "server/server_twins.h"

namespace {

using kiln::TServerDispatcher;
using Bytes = std::vector<std::uint8_t>;

// The served database's folder, made with its table at the first input and removed
// at exit.
class TFuzzDatabase {
 public:
  TFuzzDatabase() {
    std::string pattern = "/tmp/serverfuzzXXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
    kiln::TDataEngine engine;
    engine.Start();
    kiln::TDataSession* session = engine.CreateSession();
    kiln::TDataDirectory* directory = session->OpenDirectory("fuzz", path_, false, false);
    kiln::TIndexDescriptor primary;
    primary.SetFields({1});
    primary.unique = true;
    kiln::TIndexDescriptor by_type;
    by_type.name = "ByType";
    by_type.SetFields({2});
    directory->CreateTable(std::string(kiln::fuzz::kFuzzTable), false, {}, {Field("Code", kiln::FieldType::String, 10),
                           Field("Type", kiln::FieldType::Integer)}, {primary, {by_type}});
    std::unique_ptr<kiln::TDataCursor> cursor = directory->OpenCursor(std::string(kiln::fuzz::kFuzzTable), true, false);
    const auto& fields = cursor->Table().DataFile().Fields();
    std::vector<std::uint8_t> record(cursor->RecordSize());
    for (int i = 1; i <= 12; ++i) {
      cursor->InitRecord(record);
      kiln::TRecordView view(record);
      view.SetString(fields[0], "C" + std::to_string(i));
      view.SetInteger(fields[1], 10 + i % 3);
      cursor->InsertRecord(record);
    }
  }
  ~TFuzzDatabase() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& Path() const { return path_; }

 private:
  static kiln::TFieldDefinition Field(std::string name, kiln::FieldType type, std::uint16_t size = 0) {
    kiln::TFieldDefinition field;
    field.name = std::move(name);
    field.type = type;
    field.size = size;
    return field;
  }
  std::string path_;
};

const std::string& DatabasePath() {
  static const TFuzzDatabase database;
  return database.Path();
}

kiln::TDataEngine& Engine() {
  static kiln::TDataEngine engine;
  static const bool started = (engine.Start(), true);
  (void)started;
  return engine;
}

const kiln::TServerConfig& Config(bool encryption_required) {
  static const auto make = [](bool required) {
    kiln::TServerConfig config;
    config.databases[std::string(kiln::fuzz::kFuzzDatabase)] = DatabasePath();
    kiln::TServerUser user;
    user.name = kiln::fuzz::kFuzzUser;
    // One iteration and a fixed salt: the same input always takes the same path, fast.
    user.password.salt = kiln::fuzz::kFuzzSalt;
    user.password.iterations = 1;
    user.password.digest = kiln::TPasswordHash::Digest(kiln::fuzz::kFuzzPassword, kiln::fuzz::kFuzzSalt, 1);
    user.rights[std::string(kiln::fuzz::kFuzzDatabase)] = {.read = true};
    config.users.push_back(user);
    config.encryption_required = required;
    return config;
  };
  static const kiln::TServerConfig open = make(false);
  static const kiln::TServerConfig strict = make(true);
  return encryption_required ? strict : open;
}

const kiln::TCipherContext& MessageKey() {
  static const kiln::TCipherContext key = [] {
    kiln::TCipherContext context{};
    kiln::BlowfishCryptoInit(context, kiln::Md5Of(Config(false).encryption_password));
    return context;
  }();
  return key;
}

// What a client would send for `chunk` (bytes 20 .. end of a frame).
Bytes AssistedFrame(std::span<const std::uint8_t> chunk, bool encipher) {
  const std::size_t size =
      std::max(kiln::kMinFrameSize, (kiln::kFrameCompressionOffset + chunk.size() + kiln::kFrameAlignment - 1) /
                                        kiln::kFrameAlignment * kiln::kFrameAlignment);
  Bytes frame(kiln::kBuiltInSignatureDigest.begin(), kiln::kBuiltInSignatureDigest.end());
  frame.resize(size, 0);
  kiln::image::Store<std::int32_t>(frame.data() + kiln::kFrameLengthOffset, static_cast<std::int32_t>(size));
  std::copy(chunk.begin(), chunk.end(), frame.begin() + kiln::kFrameCompressionOffset);
  if (encipher) {
    kiln::TCipherContext key = MessageKey();
    kiln::EncipherFrame(key, frame);
  }
  return frame;
}

void CheckReply(std::span<const std::uint8_t> frame) {
  kiln::TRemoteMessageReader reply;
  if (reply.Parse(Bytes(frame.begin(), frame.end()), nullptr) == 0) return;
  kiln::TCipherContext key = MessageKey();
  if (reply.Parse(Bytes(frame.begin(), frame.end()), &key) == 0) return;
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool raw = (data[0] & kiln::fuzz::kRawFrames) != 0;
  const kiln::TServerConfig& config = Config((data[0] & kiln::fuzz::kEncryptionRequired) != 0);
  std::ostringstream log_text;
  kiln::TServerLog log(log_text);
  kiln::TServerSessions sessions(std::chrono::seconds(3600));
  // The sessions' twins go with the input: nothing an input opened outlives it.
  kiln::TServerTwins twins(Engine());
  kiln::TServerContext context{config, kiln::kBuiltInSignatureDigest, MessageKey(), sessions, log, &twins};
  TServerDispatcher dispatcher(context, "192.0.2.1", 1, CheckReply);

  std::span<const std::uint8_t> rest(data + 1, size - 1);
  while (rest.size() >= kiln::fuzz::kChunkLengthSize) {
    const std::size_t length = std::min<std::size_t>(kiln::image::Load<std::uint16_t>(rest.data()),
                                                     rest.size() - kiln::fuzz::kChunkLengthSize);
    const std::span<const std::uint8_t> chunk = rest.subspan(kiln::fuzz::kChunkLengthSize, length);
    rest = rest.subspan(kiln::fuzz::kChunkLengthSize + length);
    Bytes frame = raw ? Bytes(chunk.begin(), chunk.end()) : AssistedFrame(chunk, dispatcher.EnciphersRequests());
    // The receiver refuses what is too large before the dispatcher sees it.
    if (frame.size() > dispatcher.MaxRequestSize()) break;
    if (dispatcher.HandleFrame(std::move(frame)) == TServerDispatcher::TNext::Close) break;
  }
  return 0;
}
