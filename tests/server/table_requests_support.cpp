/*
 * Drives a TServerDispatcher with hand-built request frames against a table the fixture creates on
 * disk. The fixture constructor starts engine_, creates "People" with a unique primary index on
 * Code and the secondary index ByName on Name, and inserts kPeople through a cursor of its own
 * setup session; context_ then serves that folder as the database "main". Each TTableClient owns
 * one dispatcher whose reply callback copies the latest frame into last_. Call clears last_, hands
 * over one frame and parses whatever arrived. A client sends its introduction in its constructor
 * and must log in before it sends table requests.
 */
#include "table_requests_support.h"

#include "engine/core/data_directory.h"
#include "engine/core/data_session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/handle/data_table.h"
#include "engine/table/data_file.h"
#include "engine/index/index_descriptor.h"
#include "engine/index/key_layout.h"
#include "engine/table/record_view.h"
#include "engine/table/table_format_support.h"
#include "remote/remote_request_names.h"
#include "server/server_password_hash.h"

namespace kiln::test {

namespace {

// Every client shares these, so a client made by Reconnect presents the same address and identity
// as the client that opened the session.
constexpr char kPeer[] = "10.0.0.5";
constexpr char kIdentity[] = "host1234";

// Starts a request with code and lets items add its fields; an empty function adds none, as Logout
// passes. A nonzero result from Finish fails the test, but the frame is still returned.
Bytes Frame(std::uint16_t code, const TItems& items) {
  TRemoteMessageBuilder request;
  request.Begin(code);
  if (items) items(request);
  Bytes frame;
  EXPECT_EQ(request.Finish(0, kServerVersion, nullptr, kBuiltInSignatureDigest, frame), 0);
  return frame;
}

// A session number turns the introduction into a reconnect request and goes right after the first
// number. Without one, the request is the first connect and carries one number fewer.
Bytes Introduction(std::optional<std::int32_t> session) {
  return Frame(session ? REQUEST_RECONNECT : REQUEST_CONNECTPARAMS, [&](TRemoteMessageBuilder& request) {
    request.AddNumber<std::int64_t>(42600);
    if (session) request.AddNumber<std::int32_t>(*session);
    request.AddNumber<std::uint8_t>(0);
    request.AddValue(std::string_view(kIdentity));
    request.AddNumber<std::uint32_t>(1);
  });
}

// Writes a one-byte length and the bytes of the user name, then the same for the password, pads
// with zeros to whole cipher blocks and encrypts each block in place. With 8-byte blocks, user
// "ann" and kPassword (12 characters) give 1 + 3 + 1 + 12 = 17 bytes, padded to 24. Each length
// must fit in one byte.
Bytes LoginBuffer(const std::string& user, const std::string& password, TCipherContext key) {
  Bytes buffer;
  buffer.push_back(static_cast<std::uint8_t>(user.size()));
  buffer.insert(buffer.end(), user.begin(), user.end());
  buffer.push_back(static_cast<std::uint8_t>(password.size()));
  buffer.insert(buffer.end(), password.begin(), password.end());
  // Rounds up to the next multiple of kCipherBlockSize; a buffer already on a multiple keeps its
  // size.
  buffer.resize((buffer.size() + kCipherBlockSize - 1) / kCipherBlockSize * kCipherBlockSize, 0);
  BlowfishCryptoReset(key);
  for (std::size_t at = 0; at < buffer.size(); at += kCipherBlockSize) {
    BlowfishEncryptBlock(key, TCipherBlock(buffer.data() + at, kCipherBlockSize));
  }
  return buffer;
}

// Builds a one-field index over the field numbered field, counted from 1 as the fixture uses it (1
// is Code, 2 is Name). key_length is taken from the key layout those field definitions give.
TIndexDescriptor IndexOn(std::string name, int field, bool unique, const std::vector<TFieldDefinition>& fields) {
  TIndexDescriptor descriptor;
  descriptor.name = std::move(name);
  descriptor.unique = unique;
  descriptor.SetFields({field});
  descriptor.key_length = TKeyLayout::Describe(descriptor, fields).KeyLength();
  return descriptor;
}

// Every user shares kPassword, stored as a TServerPasswordHash, and holds the given rights only on
// the database "main".
TServerUser User(const std::string& name, TDatabaseRights rights) {
  TServerUser user;
  user.name = name;
  user.password = TServerPasswordHash::Make(kPassword, 1000);
  user.rights["main"] = rights;
  return user;
}

}  // namespace

TTableClient::TTableClient(TServerContext& context, std::uint64_t serial, std::optional<std::int32_t> session)
    : context_(context) {
  // The reply callback captures this and overwrites last_ with each frame sent, so after a
  // HandleFrame only the final reply is kept.
  dispatcher_ = std::make_unique<TServerDispatcher>(context, kPeer, serial,
                                                    [this](std::span<const std::uint8_t> frame) {
                                                      last_.assign(frame.begin(), frame.end());
                                                    });
  // Cleared first, so a request that produces no reply parses an empty buffer and fails the
  // expectation instead of rereading the previous reply.
  last_.clear();
  dispatcher_->HandleFrame(Introduction(session));
  TReply reply;
  EXPECT_EQ(reply.items.Parse(last_, nullptr), 0);
  EXPECT_EQ(reply.items.Code(), 0) << "introduction refused";
}

// Sends one request and returns its parsed reply, with code copied from the reply items. The items
// stay in reply, so callers can read the values that follow, as OpenDatabase and CreateCursor do.
TReply TTableClient::Call(std::uint16_t code, const TItems& items) {
  last_.clear();
  dispatcher_->HandleFrame(Frame(code, items));
  TReply reply;
  EXPECT_EQ(reply.items.Parse(last_, nullptr), 0) << "no reply to request " << code;
  reply.code = reply.items.Code();
  return reply;
}

// A failed ASSERT inside this void helper ends only the helper. The calling test goes on unless it
// checks HasFatalFailure.
void TTableClient::Login(const std::string& user) {
  // Encrypted with the context's key, the one the fixture derives from the configured encryption
  // password.
  Bytes buffer = LoginBuffer(user, kPassword, context_.key);
  ASSERT_EQ(Code(REQUEST_LOGIN,
                 [&](TRemoteMessageBuilder& request) {
                   // The encrypted buffer is sent with its length first.
                   request.AddNumber<std::int32_t>(static_cast<std::int32_t>(buffer.size()));
                   request.AddValue(buffer);
                 }),
            0);
}

void TTableClient::Settings(std::uint8_t lock_protocol) {
  ASSERT_EQ(Code(REQUEST_SESSIONPARAMS,
                 [&](TRemoteMessageBuilder& request) {
                   request.AddNumber<std::uint8_t>(0);   // force flush
                   request.AddNumber<std::uint8_t>(0);   // strict change detection
                   request.AddNumber<std::uint8_t>(1);   // lock retries
                   request.AddNumber<std::uint16_t>(0);  // wait
                   request.AddNumber<std::uint8_t>(lock_protocol);
                   request.AddNumber<std::uint16_t>(20);
                 }),
            0);
}

// Sends the logout without checking any reply.
void TTableClient::Logout() { dispatcher_->HandleFrame(Frame(REQUEST_LOGOUT, {})); }

std::uint32_t TTableClient::OpenDatabase(const std::string& name) {
  TReply reply = Call(REQUEST_OPENDATADIR, [&](TRemoteMessageBuilder& request) { request.AddValue(name); });
  EXPECT_EQ(reply.code, 0);
  // A missing handle reads as 0, alongside the failed expectation on the code.
  return reply.items.ReadNumber<std::uint32_t>().value_or(0);
}

std::uint32_t TTableClient::CreateCursor(std::uint32_t database) {
  TReply reply = Call(REQUEST_CREATECURSOR, [&](TRemoteMessageBuilder& request) { request.AddNumber(database); });
  EXPECT_EQ(reply.code, 0);
  return reply.items.ReadNumber<std::uint32_t>().value_or(0);
}

std::uint32_t TTableClient::OpenPeople(std::uint32_t database) {
  // Opening takes two requests: first a cursor is created on the database, then "People" is opened
  // on it by that cursor's handle.
  std::uint32_t cursor = CreateCursor(database);
  EXPECT_EQ(Code(REQUEST_OPENCURSOR,
                 [&](TRemoteMessageBuilder& request) {
                   request.AddNumber(cursor);
                   request.AddValue(std::string_view("People"));
                   request.AddNumber<std::uint8_t>(0);
                   request.AddNumber<std::uint8_t>(0);
                 }),
            0);
  return cursor;
}

// Reads a navigation group's items in their fixed order: result, cursor state, then record bytes.
// A missing result becomes 0xffff, so it cannot be mistaken for a result of 0. A missing state or
// record leaves the member at its default and fails an expectation.
TGroup ReadGroup(TRemoteMessageReader& items) {
  TGroup group;
  group.result = items.ReadNumber<std::uint16_t>().value_or(0xffff);
  std::optional<TRemoteCursorState> state = ReadCursorState(items);
  EXPECT_TRUE(state.has_value());
  if (state) group.state = *state;
  std::optional<std::span<const std::uint8_t>> record = items.ReadValue();
  EXPECT_TRUE(record.has_value());
  if (record) group.record.assign(record->begin(), record->end());
  return group;
}

ServerTableRequestTest::ServerTableRequestTest() {
  // Derives the cipher key from the MD5 of the configured encryption password; clients encrypt
  // their logins with this same key through context_.
  BlowfishCryptoInit(key_, Md5Of(config_.encryption_password));
  config_.databases["main"] = dir_.Path();
  config_.users = {User("ann", {.read = true, .insert = true, .update = true, .remove = true}),
                   User("reader", {.read = true}), User("blind", {})};
  TEngineSettings settings;
  // Three lock tries with zero wait time between them, applied before the engine starts.
  settings.table_read_lock_retry_count = settings.table_write_lock_retry_count = 3;
  settings.table_read_lock_wait_time = settings.table_write_lock_wait_time = 0;
  engine_.SetSettings(settings);
  engine_.Start();

  // Code is field 1 and Name is field 2, a string of 20, matching the numbers passed to IndexOn
  // below.
  fields_ = {Field("Code", FieldType::Integer), Field("Name", FieldType::String, 20)};
  TDataSession* session = engine_.CreateSession();
  TDataDirectory* directory = session->OpenDirectory("main", dir_.Path(), false, false);
  directory->CreateTable("People", false, {}, fields_,
                         {.primary = IndexOn("", 1, true, fields_), .secondary = {IndexOn("ByName", 2, false, fields_)}});
  {
    // The cursor lives in this inner scope, so it is closed before the setup session is freed
    // below.
    std::unique_ptr<TDataCursor> cursor = directory->OpenCursor("People", false, false);
    // Rereads the definitions the data file stores, so Record, NameOf and CodeOf work from them
    // rather than from the list passed to CreateTable.
    fields_ = std::as_const(cursor->Table().DataFile()).Fields();
    record_size_ = cursor->RecordSize();
    for (const auto& [code, name] : kPeople) {
      Bytes record = Record(code, name);
      cursor->InsertRecord(record);
    }
  }
  engine_.FreeSession(session);
}

std::unique_ptr<TTableClient> ServerTableRequestTest::Connect(const std::string& user) {
  // Each client gets the next serial. Connect logs in at once, as user ann unless told otherwise.
  auto client = std::make_unique<TTableClient>(context_, next_serial_++);
  client->Login(user);
  return client;
}

std::unique_ptr<TTableClient> ServerTableRequestTest::Reconnect(std::int32_t session) {
  // Sends the reconnect introduction for session and skips the login.
  return std::make_unique<TTableClient>(context_, next_serial_++, session);
}

Bytes ServerTableRequestTest::Record(std::int64_t code, const std::string& name) const {
  // Starts from a zeroed buffer of the table's record size, so any field not set stays zero.
  Bytes record(RecordSize(), 0);
  TRecordView view(record);
  view.SetInteger(fields_[0], code);
  view.SetString(fields_[1], name);
  return record;
}

std::string ServerTableRequestTest::NameOf(const Bytes& record) const {
  // A null Name reads as the empty string, and a null Code reads as -1.
  return TConstRecordView(record).GetString(fields_[1]).value_or("");
}

std::int64_t ServerTableRequestTest::CodeOf(const Bytes& record) const {
  return TConstRecordView(record).GetInteger(fields_[0]).value_or(-1);
}

std::vector<std::string> ServerTableRequestTest::NamesOnDisk() const {
  // A second engine with default settings reads dir_'s folder, so the result reflects the files
  // and not whatever engine_ holds.
  TDataEngine engine;
  engine.Start();
  TDataSession* session = engine.CreateSession();
  TDataDirectory* directory = session->OpenDirectory("main", dir_.Path(), false, false);
  std::vector<std::string> names;
  {
    std::unique_ptr<TDataCursor> cursor = directory->OpenCursor("People", false, true);
    // Next fills record until it returns nonzero, which ends the loop.
    Bytes record(cursor->RecordSize());
    while (cursor->Next(record) == 0) names.push_back(NameOf(record));
  }
  engine.FreeSession(session);
  return names;
}

}  // namespace kiln::test
