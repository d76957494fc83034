// Writes the seed corpus of server_fuzz (see server_fuzz_input.h) into the folder
// named on the command line: conversations a real client has with the server, plain
// and enciphered, and a few that the server refuses.
//   make_server_seeds fuzz/corpus/server
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/cipher_context.h"
#include "engine/base/md5_digest.h"
#include "engine/table/table_header.h"
#include "fuzz/server_fuzz_input.h"
#include "remote/remote_message.h"
#include "remote/remote_message_builder.h"
#include "access/engine_error.h"
#include "engine/core/data_engine.h"
#include "engine/table/field_definition.h"
#include "expr/filter_expression.h"
#include "expr/token_stream.h"
#include "remote/remote_request_names.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Values = std::function<void(kiln::TRemoteMessageBuilder&)>;
namespace input = kiln::fuzz;

// A plain frame; `server_version` 0 lets even small payloads be compressed.
Bytes Frame(std::uint16_t code, const Values& values, int level = 0, std::int64_t server_version = 42600) {
  kiln::TRemoteMessageBuilder request;
  request.Begin(code);
  if (values) values(request);
  Bytes frame;
  // Frames go out without a cipher and with the built-in signature digest; a nonzero result
  // aborts, since every seed must be a frame the builder accepts.
  if (request.Finish(level, server_version, nullptr, kiln::kBuiltInSignatureDigest, frame) != 0) std::abort();
  return frame;
}

// The values go in a fixed order: the number 42600, then a session number only when one is given,
// then the encryption flag byte, a host name and 4242. A plain connect therefore carries no
// session, while a reconnect does.
Values Introduction(bool encryption, std::int32_t session = 0) {
  return [encryption, session](kiln::TRemoteMessageBuilder& request) {
    request.AddNumber<std::int64_t>(42600);
    if (session != 0) request.AddNumber<std::int32_t>(session);
    request.AddNumber<std::uint8_t>(encryption ? 1 : 0);
    request.AddValue(std::string_view("seedhost4242"));
    request.AddNumber<std::uint32_t>(4242);
  };
}

Values Login(std::string_view user, std::string_view password) {
  return [user, password](kiln::TRemoteMessageBuilder& request) {
    Bytes buffer;
    // User and password each get a one-byte length prefix, so a name longer than 255 bytes would
    // wrap its prefix.
    buffer.push_back(static_cast<std::uint8_t>(user.size()));
    buffer.insert(buffer.end(), user.begin(), user.end());
    buffer.push_back(static_cast<std::uint8_t>(password.size()));
    buffer.insert(buffer.end(), password.begin(), password.end());
    // Rounds up to a multiple of 8 because Blowfish works on 8-byte blocks: user "u" and password
    // "pw" give 1+1+1+2 = 5 bytes, padded to 8, while 9 bytes would become 16.
    buffer.resize((buffer.size() + 7) / 8 * 8, 0);
    kiln::TCipherContext key{};
    // The key is made from the MD5 digest of a constant string; each 8-byte block of the buffer is
    // then handed to BlowfishEncryptBlock.
    kiln::BlowfishCryptoInit(key, kiln::Md5Of(std::string("quillberrow")));
    for (std::size_t at = 0; at < buffer.size(); at += 8) {
      kiln::BlowfishEncryptBlock(key, kiln::TCipherBlock(buffer.data() + at, 8));
    }
    // The padded length is sent as an int32 ahead of the bytes themselves, the same
    // length-then-value pattern that the filter stream uses below.
    request.AddNumber<std::int32_t>(static_cast<std::int32_t>(buffer.size()));
    request.AddValue(buffer);
  };
}

Values SessionParams(std::uint16_t steps) {
  return [steps](kiln::TRemoteMessageBuilder& request) {
    request.AddNumber<std::uint8_t>(1);
    request.AddNumber<std::uint8_t>(0);
    request.AddNumber<std::uint8_t>(15);
    request.AddNumber<std::uint16_t>(100);
    request.AddNumber<std::uint8_t>(0);
    // Only the last value varies between seeds: 20 in the ordinary sessions and 7 in the
    // compressed one.
    request.AddNumber<std::uint16_t>(steps);
  };
}

// A table user's conversation after login, on the served table: database 1, cursor 2,
// filter 1 (the server's handles start at 1 in each session).
std::vector<Bytes> TableRequests() {
  // Puts cursor handle 2 first, then any further values the request needs.
  auto cursor = [](const Values& more = {}) {
    return [more](kiln::TRemoteMessageBuilder& request) {
      request.AddNumber<std::int32_t>(2);
      if (more) more(request);
    };
  };
  // Sent as the first values of several cursor requests: an empty byte value, then the bytes 1 and
  // 0.
  auto position = [](kiln::TRemoteMessageBuilder& request) {
    request.AddValue(Bytes{});
    request.AddNumber<std::uint8_t>(1);
    request.AddNumber<std::uint8_t>(0);
  };
  kiln::TFieldDefinition code, type;
  code.name = "Code", code.number = 1, code.type = kiln::FieldType::String, code.size = 10;
  type.name = "Type", type.number = 2, type.type = kiln::FieldType::Integer;
  kiln::TDataEngine engine;
  kiln::TExpressionContext context;
  context.engine = &engine;
  context.error_code = kiln::KILN_INVALIDFILTER;
  // Parses and verifies "Type = 10" against the two definitions above, then serializes it with
  // 42600, so ADDEXPRFILTER carries a real token stream. The engine is local, but the stream is a
  // plain byte vector that outlives it.
  const Bytes stream = kiln::WriteTokenStream(*kiln::ParseAndVerifyFilter("Type = 10", context, {code, type}), 42600);
  // The order matters because each request uses a handle opened earlier: directory, then cursor,
  // then table, index and filter requests, and the closes last. The [&] lambdas use stream and
  // position only while Frame runs inside this return statement.
  return {
      Frame(kiln::REQUEST_OPENDATADIR,
            [](kiln::TRemoteMessageBuilder& request) {
              request.AddValue(input::kFuzzDatabase);
              request.AddNumber<std::uint8_t>(0);
            }),
      Frame(kiln::REQUEST_CREATECURSOR, [](kiln::TRemoteMessageBuilder& request) { request.AddNumber<std::int32_t>(1); }),
      Frame(kiln::REQUEST_OPENCURSOR, cursor([](kiln::TRemoteMessageBuilder& request) {
              request.AddValue(input::kFuzzTable);
              request.AddNumber<std::uint8_t>(0);
              request.AddNumber<std::uint8_t>(0);
            })),
      Frame(kiln::REQUEST_SETTOBEGIN, cursor()),
      Frame(kiln::REQUEST_GETNEXTRECORD, cursor([&](kiln::TRemoteMessageBuilder& request) {
              position(request);
              request.AddNumber<std::int32_t>(3);
            })),
      Frame(kiln::REQUEST_SETINDEXNAME, cursor([&](kiln::TRemoteMessageBuilder& request) {
              position(request);
              request.AddValue(std::string_view("ByType"));
            })),
      Frame(kiln::REQUEST_ADDEXPRFILTER, cursor([&](kiln::TRemoteMessageBuilder& request) {
              request.AddNumber<std::int32_t>(static_cast<std::int32_t>(stream.size()));
              request.AddValue(stream);
              // Three flag bytes follow the stream: 1, 0, 1.
              for (std::uint8_t flag : {1, 0, 1}) request.AddNumber<std::uint8_t>(flag);
            })),
      Frame(kiln::REQUEST_ACTIVATEFILTER, cursor([&](kiln::TRemoteMessageBuilder& request) {
              position(request);
              request.AddNumber<std::int32_t>(1);
            })),
      Frame(kiln::REQUEST_GETPRIORRECORD, cursor([&](kiln::TRemoteMessageBuilder& request) {
              position(request);
              request.AddNumber<std::int32_t>(5);
            })),
      Frame(kiln::REQUEST_GETCURRECORD, cursor([&](kiln::TRemoteMessageBuilder& request) {
              position(request);
              request.AddValue(Bytes(48, 0));
              request.AddNumber<std::uint8_t>(1);
            })),
      Frame(kiln::REQUEST_DROPFILTER, cursor([&](kiln::TRemoteMessageBuilder& request) {
              position(request);
              // Filter handle 0 is sent here, while ACTIVATEFILTER above sends 1.
              request.AddNumber<std::int32_t>(0);
            })),
      Frame(kiln::REQUEST_READNEXTRECORDBLOCK, cursor([](kiln::TRemoteMessageBuilder& request) {
              request.AddNumber<std::int32_t>(4);
            })),
      Frame(kiln::REQUEST_CLOSECURSOR, cursor()),
      Frame(kiln::REQUEST_FREECURSOR, cursor()),
      Frame(kiln::REQUEST_CLOSEDATADIR, [](kiln::TRemoteMessageBuilder& request) { request.AddNumber<std::int32_t>(1); }),
  };
}

// One seed: the options byte, then each frame as a chunk (whole, or from byte 20).
Bytes Seed(std::uint8_t options, const std::vector<Bytes>& frames) {
  Bytes seed{options};
  // Without kRawFrames, the first kFrameCompressionOffset bytes of each frame are dropped before
  // it is chunked.
  const std::size_t skip = (options & input::kRawFrames) != 0 ? 0 : kiln::kFrameCompressionOffset;
  for (const Bytes& frame : frames) {
    const std::size_t length = frame.size() - skip;
    // Each chunk length is written as two little-endian bytes, so a chunk must stay under 65536
    // bytes. If the offset is 20, a 52-byte frame gives length 32, written as 0x20 0x00.
    seed.push_back(static_cast<std::uint8_t>(length & 0xff));
    seed.push_back(static_cast<std::uint8_t>(length >> 8));
    seed.insert(seed.end(), frame.begin() + static_cast<std::ptrdiff_t>(skip), frame.end());
  }
  return seed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_server_seeds FOLDER\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  // Creating a folder that already exists is not an error, and each seed file is rewritten on a
  // rerun because an ofstream opened for output truncates.
  std::filesystem::create_directories(folder);
  const Bytes connect = Frame(kiln::REQUEST_CONNECTPARAMS, Introduction(false));
  const Bytes connect_enciphered = Frame(kiln::REQUEST_CONNECTPARAMS, Introduction(true));
  const Bytes login = Frame(kiln::REQUEST_LOGIN, Login(input::kFuzzUser, input::kFuzzPassword));
  const Bytes wrong_login = Frame(kiln::REQUEST_LOGIN, Login(input::kFuzzUser, "wrong"));
  const Bytes params = Frame(kiln::REQUEST_SESSIONPARAMS, SessionParams(20));
  const Bytes logout = Frame(kiln::REQUEST_LOGOUT, {});
  std::vector<std::pair<std::string, Bytes>> seeds = {
      {"connect", Seed(0, {connect})},
      {"connect_ping", Seed(0, {connect, Frame(kiln::REQUEST_PING, {})})},
      {"session_plain", Seed(0, {connect, login, params, Frame(kiln::REQUEST_PING, {}), logout})},
      {"session_enciphered", Seed(0, {connect_enciphered, login, params, Frame(50, {}), logout})},
      {"session_compressed", Seed(0, {connect, login, Frame(kiln::REQUEST_SESSIONPARAMS, SessionParams(7), 6, 0)})},
      {"encryption_required", Seed(input::kEncryptionRequired, {connect_enciphered, login, logout})},
      {"encryption_refused", Seed(input::kEncryptionRequired, {connect})},
      {"three_wrong_logins", Seed(0, {connect, wrong_login, wrong_login, wrong_login})},
      {"reconnect_unknown", Seed(0, {Frame(kiln::REQUEST_RECONNECT, Introduction(false, 77))})},
      {"before_connect", Seed(0, {params})},
      {"raw_session", Seed(input::kRawFrames, {connect, login, params, logout})},
  };
  // The table conversation runs between login, params and logout, like the other sessions.
  std::vector<Bytes> table_session = {connect, login, params};
  for (Bytes& frame : TableRequests()) table_session.push_back(std::move(frame));
  table_session.push_back(logout);
  seeds.emplace_back("table_session", Seed(0, table_session));
  for (const auto& [name, bytes] : seeds) {
    std::ofstream out(folder / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed write exits with 1; a usage error exits with 2.
    if (!out) return 1;
  }
  std::printf("%zu seeds written to %s\n", seeds.size(), folder.c_str());
  return 0;
}
