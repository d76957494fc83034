/*
 * Drives a running server through a table client, one request code at a time, against a People
 * table holding four records, and checks each reply's result code and items. The fixture opens a
 * session with a database handle and a cursor on People. Its helpers wrap the requests a client
 * sends: moving to an end, stepping by blocks, reading the current record and posting a change.
 * Most positioned requests carry the client's position, taken from the cursor state of an earlier
 * reply, so each test passes states from one reply into its next request. After every change the
 * tests compare NamesOnDisk with the expected order.
 */
#include <gtest/gtest.h>

#include <thread>

#include "engine/index/index_descriptor.h"
#include "engine/table/record_view.h"
#include "engine/table/table_header.h"
#include "remote/remote_request_names.h"
#include "table_requests_support.h"

namespace kiln::test {
namespace {

// A client with the database open and "People" on one cursor, and the requests of a
// table user as the client side sends them.
class ServerCursorRequestTest : public ServerTableRequestTest {
 protected:
  // One open session. The client owns the connection, and the two numbers are the handles the
  // server returned for the database and for the cursor on People. Resetting client breaks the
  // connection, but the handles stay valid for use after a Reconnect.
  struct TUser {
    std::unique_ptr<TTableClient> client;
    std::uint32_t database = 0;
    std::uint32_t cursor = 0;
  };

  // Connects as the given user and sends Settings with the lock protocol first. It then opens the
  // database, and opens People under that handle, because OpenPeople needs the database handle
  // from the step before.
  TUser Open(const std::string& user = "ann", std::uint8_t lock_protocol = 0) {
    TUser opened{Connect(user)};
    opened.client->Settings(lock_protocol);
    opened.database = opened.client->OpenDatabase();
    opened.cursor = opened.client->OpenPeople(opened.database);
    return opened;
  }

  // Sends a request whose only item is the cursor, such as set-to-begin or lock-table, and returns
  // the cursor state from the reply. If the code is not zero or the state is missing, it returns a
  // default state. Callers then carry on with zeroed fields instead of stopping.
  static TRemoteCursorState Move(TUser& user, std::uint16_t code) {
    TReply reply = user.client->Call(code, [&](TRemoteMessageBuilder& r) { r.AddNumber(user.cursor); });
    EXPECT_EQ(reply.code, 0);
    return ReadCursorState(reply.items).value_or(TRemoteCursorState{});
  }

  // The groups of one next (250) or prior (260) request.
  static std::vector<TGroup> Step(TUser& user, std::uint16_t code, const TRemotePosition& position,
                                  std::int32_t block_size) {
    // The items go in this order: cursor, the client's position, then the block size. The block
    // size must be at least 1, because the walk test sends 0 and gets KILN_REMOTEINVREQUEST.
    TReply reply = user.client->Call(code, [&](TRemoteMessageBuilder& r) {
      r.AddNumber(user.cursor);
      WritePosition(r, position);
      r.AddNumber(block_size);
    });
    EXPECT_EQ(reply.code, 0);
    std::vector<TGroup> groups;
    while (reply.code == 0 && !reply.items.AtEnd()) groups.push_back(ReadGroup(reply.items));
    return groups;
  }

  // 230: result, state and record.
  static TReply ReadCurrent(TUser& user, const TRemotePosition& position, const Bytes& record, bool check) {
    // With check set to 1, the request starts an edit and locks the record. A second session's
    // checked read then fails with KILN_RECLOCKFAILED, and a user without write rights gets
    // KILN_OSEACCES. With check set to 0, the request only reads the record at the sent position.
    return user.client->Call(REQUEST_GETCURRECORD, [&](TRemoteMessageBuilder& r) {
      r.AddNumber(user.cursor);
      WritePosition(r, position);
      r.AddValue(record);
      r.AddNumber<std::uint8_t>(check);
    });
  }

  // Returns only the result code. Callers that need the new state must read it with another
  // request.
  std::uint16_t Modify(TUser& user, const TRemotePosition& position, const Bytes& record) {
    return user.client->Code(REQUEST_MODIFYRECORD, [&](TRemoteMessageBuilder& r) {
      r.AddNumber(user.cursor);
      WritePosition(r, position);
      r.AddValue(record);
      r.AddNumber<std::uint8_t>(1);  // unlock
      r.AddNumber<std::uint8_t>(1);  // reposition
      r.AddNumber<std::int32_t>(0);  // no BLOB values
    });
  }

  // The first record, read with a block size of 1: its group.
  TGroup FirstRecord(TUser& user) {
    // Moves to the start first, so the step reads the first record of the current index whatever
    // the cursor did before. The empty fallback keeps a failed read from indexing into an empty
    // vector.
    TRemoteCursorState state = Move(user, REQUEST_SETTOBEGIN);
    std::vector<TGroup> groups = Step(user, REQUEST_GETNEXTRECORD, PositionOf(state), 1);
    EXPECT_EQ(groups.size(), 1u);
    return groups.empty() ? TGroup{} : groups[0];
  }

  Bytes Renamed(Bytes record, const std::string& name) const {
    // Sets the string of fields_[1] on the copy passed in by value. The caller's record is left
    // unchanged.
    TRecordView(record).SetString(fields_[1], name);
    return record;
  }

  std::vector<std::string> Names(const std::vector<TGroup>& groups) const {
    std::vector<std::string> names;
    for (const TGroup& group : groups) {
      // A group whose result is not zero, such as the EOF group that closes a block, still carries
      // a record item, but that item is not a record that was read. Such groups are skipped.
      if (group.result == 0) names.push_back(NameOf(group.record));
    }
    return names;
  }
};

// Opening People on another cursor under the same database handle returns only the state and the
// index slot. A cursor under a second database handle also gets the table description. Once every
// cursor under the first handle is closed, reopening under that handle describes the table again.
TEST_F(ServerCursorRequestTest, TheTableIsDescribedOnlyToTheFirstOpeningUnderADatabaseHandle) {
  TUser user = Open();
  std::uint32_t other_database = user.client->OpenDatabase();
  auto open = [&](std::uint32_t cursor) {
    TReply reply = user.client->Call(REQUEST_OPENCURSOR, [&](TRemoteMessageBuilder& r) {
      r.AddNumber(cursor);
      // The lowercase name opens the same table. The reply checks show that it shares the handle's
      // existing opening.
      r.AddValue(std::string_view("people"));
      r.AddNumber<std::uint8_t>(0);
      r.AddNumber<std::uint8_t>(0);
    });
    EXPECT_EQ(reply.code, 0);
    return reply;
  };
  auto expect_state_and_slot = [](TReply& reply) {
    EXPECT_TRUE(ReadCursorState(reply.items).has_value());
    // After the cursor state comes one byte for the active index slot, 0 for the primary index,
    // and no other items.
    EXPECT_EQ(reply.items.ReadNumber<std::uint8_t>(), 0) << "the primary index";
    EXPECT_TRUE(reply.items.AtEnd());
  };

  std::uint32_t second = user.client->CreateCursor(user.database);
  TReply shared = open(second);
  expect_state_and_slot(shared);  // no description: the table is open under this handle

  std::uint32_t elsewhere = user.client->CreateCursor(other_database);
  TReply described = open(elsewhere);
  // Only this reply has a description before the state. It lists the 2 fields and 3 indexes, and
  // slot 1 decodes to ByName.
  std::optional<TRemoteTableDescription> description = ReadTableDescription(described.items, kServerVersion);
  ASSERT_TRUE(description.has_value());
  EXPECT_EQ(description->fields.size(), 2u);
  EXPECT_EQ(description->indexes.size(), 3u) << "primary, ByName, text index";
  EXPECT_EQ(TIndexDescriptor::Decode(description->indexes[1]).name, "ByName");
  EXPECT_FALSE(description->read_only);
  expect_state_and_slot(described);

  // Both cursors opened under the first handle are closed. The description only comes back after
  // the last one is gone.
  for (std::uint32_t cursor : {user.cursor, second}) {
    ASSERT_EQ(user.client->Code(REQUEST_CLOSECURSOR, [&](TRemoteMessageBuilder& r) { r.AddNumber(cursor); }), 0);
  }
  TReply reopened = open(user.cursor);
  EXPECT_TRUE(ReadTableDescription(reopened.items, kServerVersion).has_value())
      << "every opening under the handle was closed";
}

TEST_F(ServerCursorRequestTest, AUserWithoutWriteRightsSeesTheTableReadOnly) {
  TUser user;
  // Opens by hand rather than with Open, so that the description in the first opening's reply can
  // be read. For this user the table is reported read-only, but not read-only by attribute, so the
  // flag comes from the user and not from the table.
  user.client = Connect("reader");
  std::uint32_t database = user.client->OpenDatabase();
  std::uint32_t cursor = user.client->CreateCursor(database);
  TReply reply = user.client->Call(REQUEST_OPENCURSOR, [&](TRemoteMessageBuilder& r) {
    r.AddNumber(cursor);
    r.AddValue(std::string_view("People"));
    r.AddNumber<std::uint8_t>(0);
    r.AddNumber<std::uint8_t>(0);
  });
  ASSERT_EQ(reply.code, 0);
  std::optional<TRemoteTableDescription> description = ReadTableDescription(reply.items, kServerVersion);
  ASSERT_TRUE(description.has_value());
  EXPECT_TRUE(description->read_only);
  EXPECT_FALSE(description->read_only_by_attribute);
}

TEST_F(ServerCursorRequestTest, NextAndPriorSendUpToABlockOfGroupsAndStopAtTheFirstResultThatIsNotZero) {
  struct Case {
    const char* name;
    std::uint16_t start;  // 190 or 200
    std::uint16_t code;
    std::int32_t block_size;
    std::vector<std::string> names;
    std::uint16_t last_result;
    std::size_t groups;
  };
  // On four records, a block of 5 gives four record groups plus one closing group, whose result is
  // KILN_EOF going forward or KILN_BOF going back. That makes 5 groups and 4 names. Blocks of 2
  // and 1 stop after their count, and their last result is 0.
  const Case cases[] = {
      {"next, block 5 on four records", REQUEST_SETTOBEGIN, REQUEST_GETNEXTRECORD, 5,
       {"Dora", "Abe", "Cleo", "Bert"}, KILN_EOF, 5},
      {"prior, block 5 on four records", REQUEST_SETTOEND, REQUEST_GETPRIORRECORD, 5,
       {"Bert", "Cleo", "Abe", "Dora"}, KILN_BOF, 5},
      {"next, block 2", REQUEST_SETTOBEGIN, REQUEST_GETNEXTRECORD, 2, {"Dora", "Abe"}, 0, 2},
      {"next, block 1", REQUEST_SETTOBEGIN, REQUEST_GETNEXTRECORD, 1, {"Dora"}, 0, 1},
  };
  // One session serves every case. Each case moves to an end first, so the position left by the
  // previous case does not matter.
  TUser user = Open();
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    TRemoteCursorState start = Move(user, test.start);
    std::vector<TGroup> groups = Step(user, test.code, PositionOf(start), test.block_size);
    ASSERT_EQ(groups.size(), test.groups);
    EXPECT_EQ(Names(groups), test.names);
    EXPECT_EQ(groups.back().result, test.last_result);
    EXPECT_EQ(groups.back().record.size(), RecordSize()) << "a group carries a record item even at the end";
    // visible_count counts the records the cursor can see. With no range set, it is all 4.
    EXPECT_EQ(groups.front().state.visible_count, 4);
  }

  // Block size 1, one request per record, each carrying the position the last left.
  TRemoteCursorState state = Move(user, REQUEST_SETTOBEGIN);
  // Six requests for four records. Four return names with logical positions 1 to 4, the fifth
  // returns KILN_EOF and ends the loop, and the sixth never runs.
  std::vector<std::string> walked;
  for (int request = 0; request < 6; ++request) {
    std::vector<TGroup> groups = Step(user, REQUEST_GETNEXTRECORD, PositionOf(state), 1);
    ASSERT_EQ(groups.size(), 1u);
    // The next request must carry the position this reply left, because the server starts each
    // step from the position that is sent.
    state = groups[0].state;
    if (groups[0].result != 0) {
      EXPECT_EQ(groups[0].result, KILN_EOF);
      break;
    }
    walked.push_back(NameOf(groups[0].record));
    EXPECT_EQ(state.logical_position, request + 1);
  }
  EXPECT_EQ(walked, (std::vector<std::string>{"Dora", "Abe", "Cleo", "Bert"}));

  // A block size of 0 is refused even when the position is valid.
  EXPECT_EQ(user.client->Code(REQUEST_GETNEXTRECORD,
                              [&](TRemoteMessageBuilder& r) {
                                r.AddNumber(user.cursor);
                                WritePosition(r, PositionOf(state));
                                r.AddNumber<std::int32_t>(0);
                              }),
            KILN_REMOTEINVREQUEST)
      << "a block size below 1";
}

TEST_F(ServerCursorRequestTest, AfterABlockReadTheNextPositionedRequestPutsTheServerCursorWhereTheClientIs) {
  TUser user = Open();
  TRemoteCursorState start = Move(user, REQUEST_SETTOBEGIN);
  // While filling the block the server cursor runs to the end, but the client keeps only the
  // groups it consumes. The next request's position tells the server where the client really is.
  std::vector<TGroup> block = Step(user, REQUEST_GETNEXTRECORD, PositionOf(start), 5);
  ASSERT_EQ(block.size(), 5u);  // the server cursor ran to the end
  // The client took two groups: it stands on Abe.
  TRemotePosition client = PositionOf(block[1].state);

  // Stepping from Abe's position returns Cleo, not EOF. The server first moved its cursor back to
  // the position that was sent.
  std::vector<TGroup> next = Step(user, REQUEST_GETNEXTRECORD, client, 1);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].result, 0);
  EXPECT_EQ(NameOf(next[0].record), "Cleo");

  // In step again after a block of 1: a client going back to the start says so first.
  std::vector<TGroup> again = Step(user, REQUEST_GETNEXTRECORD, PositionOf(Move(user, REQUEST_SETTOBEGIN)), 5);
  ASSERT_EQ(again.size(), 5u);
  // block[2] holds Cleo's state. A prior step from there returns Abe, even though the last block
  // left the server cursor at the end.
  std::vector<TGroup> prior = Step(user, REQUEST_GETPRIORRECORD, PositionOf(block[2].state), 1);
  ASSERT_EQ(prior.size(), 1u);
  EXPECT_EQ(NameOf(prior[0].record), "Abe") << "prior from Cleo, where the client stood";

  ASSERT_EQ(Step(user, REQUEST_GETNEXTRECORD, PositionOf(Move(user, REQUEST_SETTOBEGIN)), 5).size(), 5u);
  // After another full block, a current-record read positioned on block[0] still returns Dora. The
  // record item sent is only a zeroed buffer of the table's record size.
  TReply current = ReadCurrent(user, PositionOf(block[0].state), Bytes(RecordSize()), false);
  ASSERT_EQ(current.code, 0);
  TGroup group = ReadGroup(current.items);
  EXPECT_EQ(group.result, 0);
  EXPECT_EQ(NameOf(group.record), "Dora");
}

TEST_F(ServerCursorRequestTest, FindLocateAndIndexSelectionPositionTheServerCursor) {
  TUser user = Open();
  TRemoteCursorState start = Move(user, REQUEST_SETTOBEGIN);
  std::vector<TGroup> all = Step(user, REQUEST_GETNEXTRECORD, PositionOf(start), 5);
  ASSERT_EQ(all.size(), 5u);
  const Bytes cleo_key = all[2].state.bookmark;  // the primary key of Code 3

  // Find is sent from the end-of-table position, so a success shows the server moved to the key
  // instead of staying where it was.
  auto find = [&](const Bytes& key) {
    return user.client->Call(REQUEST_FIND, [&](TRemoteMessageBuilder& r) {
      r.AddNumber(user.cursor);
      WritePosition(r, PositionOf(all.back().state));
      r.AddValue(key);
      r.AddNumber<std::int32_t>(0);  // all key fields
      r.AddNumber<std::uint8_t>(0);  // exact
      r.AddNumber<std::int16_t>(0);
      r.AddNumber<std::uint8_t>(1);  // record wanted
    });
  };
  TReply found = find(cleo_key);
  ASSERT_EQ(found.code, 0);
  // The reply items are a found flag, then the state, then the record, because a record was asked
  // for.
  EXPECT_EQ(found.items.ReadNumber<std::uint8_t>(), 1);
  std::optional<TRemoteCursorState> state = ReadCursorState(found.items);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->logical_position, 3);
  std::optional<std::span<const std::uint8_t>> record = found.items.ReadValue();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(NameOf(Bytes(record->begin(), record->end())), "Cleo");
  // A key one byte longer than a bookmark is refused before any search takes place.
  EXPECT_EQ(find(Bytes(cleo_key.size() + 1)).code, KILN_REMOTEINVREQUEST) << "a key of another length";

  // Locate names its fields with a count and a 256-byte table of field numbers, of which only
  // entry 0 is used here. The search value travels inside a whole record built by Record, carrying
  // the given name.
  auto locate = [&](const std::string& name) {
    return user.client->Call(REQUEST_LOCATE, [&](TRemoteMessageBuilder& r) {
      r.AddNumber(user.cursor);
      WritePosition(r, PositionOf(*state));
      r.AddNumber<std::uint16_t>(1);
      Bytes numbers(256, 0);
      numbers[0] = 2;  // Name
      r.AddValue(numbers);
      r.AddValue(Record(0, name));
      r.AddNumber<std::uint8_t>(0);
      r.AddNumber<std::int16_t>(0);
      r.AddNumber<std::uint8_t>(1);
    });
  };
  TReply bert = locate("Bert");
  ASSERT_EQ(bert.code, 0);
  EXPECT_EQ(bert.items.ReadNumber<std::uint8_t>(), 1);
  ASSERT_TRUE(ReadCursorState(bert.items).has_value());
  record = bert.items.ReadValue();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(CodeOf(Bytes(record->begin(), record->end())), 4);
  // A name that no record holds still answers with code 0. Only the found flag, which is 0,
  // reports the miss.
  TReply nobody = locate("Zed");
  ASSERT_EQ(nobody.code, 0);
  EXPECT_EQ(nobody.items.ReadNumber<std::uint8_t>(), 0);

  // Selecting ByName by name switches the index, so the next walk from the start comes back in
  // name order.
  TReply selected = user.client->Call(REQUEST_SETINDEXNAME, [&](TRemoteMessageBuilder& r) {
    r.AddNumber(user.cursor);
    WritePosition(r, PositionOf(*state));
    r.AddValue(std::string_view("ByName"));
  });
  ASSERT_EQ(selected.code, 0);
  TRemoteCursorState by_name = Move(user, REQUEST_SETTOBEGIN);
  EXPECT_EQ(Names(Step(user, REQUEST_GETNEXTRECORD, PositionOf(by_name), 5)),
            (std::vector<std::string>{"Abe", "Bert", "Cleo", "Dora"}));
  TReply unknown = user.client->Call(REQUEST_SETINDEXNAME, [&](TRemoteMessageBuilder& r) {
    r.AddNumber(user.cursor);
    WritePosition(r, PositionOf(by_name));
    r.AddValue(std::string_view("ByAge"));
  });
  // A name that no index has is refused with KILN_INVALIDINDEXNAME.
  EXPECT_EQ(unknown.code, KILN_INVALIDINDEXNAME);
}

TEST_F(ServerCursorRequestTest, RangesRecordNumbersAndOtherCursorsMoveTheServerCursor) {
  TUser user = Open();
  std::vector<TGroup> all = Step(user, REQUEST_GETNEXTRECORD, PositionOf(Move(user, REQUEST_SETTOBEGIN)), 5);
  ASSERT_EQ(all.size(), 5u);
  // The state after a full block stands at the end, so each request below starts from a position
  // outside the range it sets.
  const TRemotePosition at_end = PositionOf(all.back().state);

  // The bounds are the bookmarks of codes 2 and 3, each followed by a field count of 0. The
  // reply's state shows 2 visible records, and a walk reads just those two.
  TReply ranged = user.client->Call(REQUEST_SETRANGE, [&](TRemoteMessageBuilder& r) {
    r.AddNumber(user.cursor);
    WritePosition(r, at_end);
    r.AddValue(all[1].state.bookmark);  // Code 2
    r.AddNumber<std::int32_t>(0);
    r.AddValue(all[2].state.bookmark);  // Code 3
    r.AddNumber<std::int32_t>(0);
  });
  ASSERT_EQ(ranged.code, 0);
  EXPECT_EQ(ReadCursorState(ranged.items).value_or(TRemoteCursorState{}).visible_count, 2);
  EXPECT_EQ(Names(Step(user, REQUEST_GETNEXTRECORD, PositionOf(Move(user, REQUEST_SETTOBEGIN)), 5)),
            (std::vector<std::string>{"Abe", "Cleo"}));
  // Resetting from the same end position brings the visible count back to 4.
  TReply reset = user.client->Call(REQUEST_RESETRANGE, [&](TRemoteMessageBuilder& r) {
    r.AddNumber(user.cursor);
    WritePosition(r, at_end);
  });
  ASSERT_EQ(reset.code, 0);
  EXPECT_EQ(ReadCursorState(reset.items).value_or(TRemoteCursorState{}).visible_count, 4);

  // This request carries no position, only the record number. Record 3 lands on the same bookmark
  // as the third record of the walk.
  TReply third = user.client->Call(REQUEST_SETTORECNO, [&](TRemoteMessageBuilder& r) {
    r.AddNumber(user.cursor);
    r.AddNumber<std::int32_t>(3);
  });
  ASSERT_EQ(third.code, 0);
  TRemoteCursorState on_third = ReadCursorState(third.items).value_or(TRemoteCursorState{});
  EXPECT_EQ(on_third.logical_position, 3);
  EXPECT_EQ(on_third.bookmark, all[2].state.bookmark);

  // A second cursor on People under the same database. Set-to-cursor sends the cursor to move with
  // its position first, then the source cursor with its position.
  std::uint32_t other = user.client->OpenPeople(user.database);
  TReply other_first = user.client->Call(REQUEST_SETTOBEGIN, [&](TRemoteMessageBuilder& r) { r.AddNumber(other); });
  ASSERT_EQ(other_first.code, 0);
  TRemoteCursorState other_start = ReadCursorState(other_first.items).value_or(TRemoteCursorState{});
  TReply followed = user.client->Call(REQUEST_SETTOCURSOR, [&](TRemoteMessageBuilder& r) {
    r.AddNumber(other);
    WritePosition(r, PositionOf(other_start));
    r.AddNumber(user.cursor);
    WritePosition(r, PositionOf(on_third));
  });
  ASSERT_EQ(followed.code, 0);
  EXPECT_EQ(ReadCursorState(followed.items).value_or(TRemoteCursorState{}).logical_position, 3)
      << "the other cursor took the first one's record";

  // Going to the first record's bookmark replies with a found flag of 1 and logical position 1.
  TReply bookmark = user.client->Call(REQUEST_SETTOBOOKMARK, [&](TRemoteMessageBuilder& r) {
    r.AddNumber(user.cursor);
    r.AddValue(all[0].state.bookmark);
    r.AddNumber<std::uint8_t>(0);
    r.AddNumber<std::uint8_t>(0);
  });
  ASSERT_EQ(bookmark.code, 0);
  EXPECT_EQ(bookmark.items.ReadNumber<std::uint8_t>(), 1);
  EXPECT_EQ(ReadCursorState(bookmark.items).value_or(TRemoteCursorState{}).logical_position, 1);
}

TEST_F(ServerCursorRequestTest, TableLevelRequestsOfACursorAnswerWithTheirItems) {
  TUser user = Open();
  auto cursor_only = [&](TRemoteMessageBuilder& r) { r.AddNumber(user.cursor); };

  TReply header = user.client->Call(REQUEST_GETDATAHEADER, [&](TRemoteMessageBuilder& r) {
    r.AddNumber(user.cursor);
    r.AddValue(std::string_view("People"));
  });
  ASSERT_EQ(header.code, 0);
  // The header reply is a fixed image of kTableHeaderSize bytes, decoded here to a record count of
  // 4. A short text follows, and it is empty for this table.
  std::array<std::uint8_t, kTableHeaderSize> image{};
  ASSERT_TRUE(ReadExact(header.items, image));
  EXPECT_EQ(TTableHeader::Decode(image).record_count, 4);
  EXPECT_EQ(ReadShortText(header.items), "") << "no password opens an unencrypted table";
  EXPECT_EQ(user.client->Code(REQUEST_GETDATAHEADER,
                              [&](TRemoteMessageBuilder& r) {
                                r.AddNumber(user.cursor);
                                r.AddValue(std::string_view("../People"));
                              }),
            KILN_REMOTEINVREQUEST)
      << "a table is never named by a path";

  // The size reply must be larger than the header alone, because the table holds records.
  TReply size = user.client->Call(REQUEST_TABLESIZE, cursor_only);
  ASSERT_EQ(size.code, 0);
  EXPECT_GT(size.items.ReadNumber<std::int64_t>().value_or(0), static_cast<std::int64_t>(kTableHeaderSize));

  EXPECT_EQ(user.client->Code(REQUEST_FLUSHBUFFERS,
                              [&](TRemoteMessageBuilder& r) {
                                r.AddNumber(user.cursor);
                                // Five one-byte flags must follow the cursor. The same request
                                // with only the cursor is refused.
                                for (int flag = 0; flag < 5; ++flag) r.AddNumber<std::uint8_t>(0);
                              }),
            0);
  EXPECT_EQ(user.client->Code(REQUEST_FLUSHBUFFERS, cursor_only), KILN_REMOTEINVREQUEST) << "flags missing";
  EXPECT_EQ(user.client->Code(REQUEST_FLUSHOSBUFFERS, cursor_only), 0);
  TRemoteCursorState start = Move(user, REQUEST_SETTOBEGIN);
  TReply refreshed = user.client->Call(REQUEST_REFRESH, [&](TRemoteMessageBuilder& r) {
    r.AddNumber(user.cursor);
    WritePosition(r, PositionOf(start));
  });
  ASSERT_EQ(refreshed.code, 0);
  EXPECT_TRUE(ReadCursorState(refreshed.items).has_value());
  // Unlocking a table that was never locked reports KILN_UNLOCKFAILED, not success.
  EXPECT_EQ(user.client->Code(REQUEST_UNLOCKTABLE, cursor_only), KILN_UNLOCKFAILED) << "nothing was locked";
}

TEST_F(ServerCursorRequestTest, AnEditPostedThroughTheServerChangesTheRecordOnDisk) {
  TUser user = Open();
  TGroup dora = FirstRecord(user);
  // The edit starts with a checked current-record read of the record as read earlier. The edit's
  // own group then supplies the state and record that Modify posts.
  TReply edit = ReadCurrent(user, PositionOf(dora.state), dora.record, true);
  ASSERT_EQ(edit.code, 0);
  TGroup editing = ReadGroup(edit.items);
  ASSERT_EQ(editing.result, 0);
  EXPECT_EQ(Modify(user, PositionOf(editing.state), Renamed(editing.record, "Dorothy")), 0);
  EXPECT_EQ(NamesOnDisk(), (std::vector<std::string>{"Dorothy", "Abe", "Cleo", "Bert"}));
}

TEST_F(ServerCursorRequestTest, InsertAndDeleteThroughTheServer) {
  TUser user = Open();
  TRemoteCursorState start = Move(user, REQUEST_SETTOBEGIN);
  auto insert = [&](std::int32_t blob_values) {
    return user.client->Call(REQUEST_APPENDRECORD, [&](TRemoteMessageBuilder& r) {
      r.AddNumber(user.cursor);
      WritePosition(r, PositionOf(start));
      r.AddValue(Record(5, "Eve"));
      r.AddNumber<std::uint8_t>(1);  // reposition
      r.AddNumber(blob_values);
    });
  };
  // Announcing one BLOB value without sending it is refused, and nothing is appended.
  EXPECT_EQ(insert(1).code, KILN_REMOTEINVREQUEST) << "a BLOB value announced and missing";
  EXPECT_EQ(NamesOnDisk().size(), 4u);

  TReply inserted = insert(0);
  ASSERT_EQ(inserted.code, 0);
  std::optional<TRemoteCursorState> state = ReadCursorState(inserted.items);
  ASSERT_TRUE(state.has_value());
  // The state after the insert already counts the new record.
  EXPECT_EQ(state->record_count, 5);
  EXPECT_EQ(NamesOnDisk(), (std::vector<std::string>{"Dora", "Abe", "Cleo", "Bert", "Eve"}));

  TReply current = ReadCurrent(user, PositionOf(*state), Bytes(RecordSize()), false);
  ASSERT_EQ(current.code, 0);
  TGroup eve = ReadGroup(current.items);
  ASSERT_EQ(NameOf(eve.record), "Eve") << "the insert repositioned on the new record";
  // Delete sends the position, the record as it was read, and one flag byte. The state after it
  // counts 4 records again.
  TReply deleted = user.client->Call(REQUEST_DELETERECORD, [&](TRemoteMessageBuilder& r) {
    r.AddNumber(user.cursor);
    WritePosition(r, PositionOf(eve.state));
    r.AddValue(eve.record);
    r.AddNumber<std::uint8_t>(1);
  });
  ASSERT_EQ(deleted.code, 0);
  EXPECT_EQ(ReadCursorState(deleted.items).value_or(TRemoteCursorState{}).record_count, 4);
  EXPECT_EQ(NamesOnDisk(), (std::vector<std::string>{"Dora", "Abe", "Cleo", "Bert"}));
}

TEST_F(ServerCursorRequestTest, ATransactionEndsInACommitThatKeepsItsChangesOrARollbackThatDropsThem) {
  struct Case {
    const char* name;
    std::uint16_t end;
    std::vector<std::string> names;
  };
  // Rollback runs first. If commit ran first, Eve would already be on disk when the rollback case
  // runs. Each case opens a fresh session.
  const Case cases[] = {
      {"rollback", REQUEST_ROLLBACKTRANS, {"Dora", "Abe", "Cleo", "Bert"}},
      {"commit", REQUEST_COMMITTRANS, {"Dora", "Abe", "Cleo", "Bert", "Eve"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    TUser user = Open();
    ASSERT_EQ(user.client->Code(REQUEST_STARTTRANS,
                                [&](TRemoteMessageBuilder& r) {
                                  r.AddNumber(user.database);
                                  r.AddNumber<std::int32_t>(0);  // every table
                                }),
              0);
    TRemoteCursorState start = Move(user, REQUEST_SETTOBEGIN);
    ASSERT_EQ(user.client->Code(REQUEST_APPENDRECORD,
                                [&](TRemoteMessageBuilder& r) {
                                  r.AddNumber(user.cursor);
                                  WritePosition(r, PositionOf(start));
                                  r.AddValue(Record(5, "Eve"));
                                  r.AddNumber<std::uint8_t>(1);
                                  r.AddNumber<std::int32_t>(0);
                                }),
              0);
    // Rollback sends only the database handle, while commit adds its two flag bytes.
    ASSERT_EQ(user.client->Code(test.end,
                                [&](TRemoteMessageBuilder& r) {
                                  r.AddNumber(user.database);
                                  if (test.end == REQUEST_COMMITTRANS) {
                                    r.AddNumber<std::uint8_t>(1);  // end the transaction
                                    r.AddNumber<std::uint8_t>(1);  // flush to disk
                                  }
                                }),
              0);
    EXPECT_EQ(NamesOnDisk(), test.names);
    // A block of 6 covers up to five records plus the closing EOF group, so the server's own view
    // can be compared with the disk.
    EXPECT_EQ(Names(Step(user, REQUEST_GETNEXTRECORD, PositionOf(Move(user, REQUEST_SETTOBEGIN)), 6)), test.names)
        << "as the server's cursor reads the table";
  }
}

TEST_F(ServerCursorRequestTest, ChangesNeedTheirRightBeforeAnythingIsWritten) {
  // The first read succeeds, so this user may read but not change anything.
  TUser user = Open("reader");
  TGroup dora = FirstRecord(user);
  ASSERT_EQ(dora.result, 0);
  TRemotePosition position = PositionOf(dora.state);
  struct Case {
    const char* name;
    std::uint16_t code;
    // rest supplies the items that follow the cursor and position, which every case writes the
    // same way.
    std::function<void(TRemoteMessageBuilder&)> rest;
  };
  const Case cases[] = {
      {"insert", REQUEST_APPENDRECORD,
       [&](TRemoteMessageBuilder& r) {
         r.AddValue(Record(5, "Eve"));
         r.AddNumber<std::uint8_t>(1);
         r.AddNumber<std::int32_t>(0);
       }},
      {"modify", REQUEST_MODIFYRECORD,
       [&](TRemoteMessageBuilder& r) {
         r.AddValue(Renamed(dora.record, "Dorothy"));
         r.AddNumber<std::uint8_t>(1);
         r.AddNumber<std::uint8_t>(1);
         r.AddNumber<std::int32_t>(0);
       }},
      {"delete", REQUEST_DELETERECORD,
       [&](TRemoteMessageBuilder& r) {
         r.AddValue(dora.record);
         r.AddNumber<std::uint8_t>(1);
       }},
  };
  // A checked read that would start an edit fails with KILN_OSEACCES, not KILN_REMOTENOTAUTH.
  EXPECT_EQ(ReadCurrent(user, position, dora.record, true).code, KILN_OSEACCES)
      << "a user who may change nothing starts no edit (and locks no record)";
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Each change request fails with KILN_REMOTENOTAUTH, names the user in its items, and leaves
    // the four records on disk untouched.
    TReply reply = user.client->Call(test.code, [&](TRemoteMessageBuilder& r) {
      r.AddNumber(user.cursor);
      WritePosition(r, position);
      test.rest(r);
    });
    EXPECT_EQ(reply.code, KILN_REMOTENOTAUTH);
    EXPECT_EQ(ReadShortText(reply.items), "reader") << "the error names the user";
    EXPECT_EQ(NamesOnDisk(), (std::vector<std::string>{"Dora", "Abe", "Cleo", "Bert"}));
  }
}

TEST_F(ServerCursorRequestTest, RecordBlocksHoldTheRecordsReadInAscendingOrderFromTheFirstSlot) {
  struct Case {
    const char* name;
    std::uint16_t code;
    std::optional<std::int32_t> record_number;
    std::int32_t count;
    std::uint16_t result;
    std::vector<std::string> names;  // of the slots read
  };
  // A count larger than the records available reads what there is and ends with KILN_EOF for the
  // first block or KILN_BOF for the last. Even the last block lists its records in ascending
  // order, so the last two are Cleo then Bert.
  const Case cases[] = {
      {"first three", REQUEST_READFIRSTRECORDBLOCK, std::nullopt, 3, 0, {"Dora", "Abe", "Cleo"}},
      {"first six of four", REQUEST_READFIRSTRECORDBLOCK, std::nullopt, 6, KILN_EOF, {"Dora", "Abe", "Cleo", "Bert"}},
      {"last two", REQUEST_READLASTRECORDBLOCK, std::nullopt, 2, 0, {"Cleo", "Bert"}},
      {"last six of four", REQUEST_READLASTRECORDBLOCK, std::nullopt, 6, KILN_BOF, {"Dora", "Abe", "Cleo", "Bert"}},
      {"from record 2", REQUEST_READABSOLUTERECORDBLOCK, 2, 2, 0, {"Abe", "Cleo"}},
  };
  TUser user = Open();
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    TReply reply = user.client->Call(test.code, [&](TRemoteMessageBuilder& r) {
      r.AddNumber(user.cursor);
      // Only the absolute block takes a record number, and it is sent before the count.
      if (test.record_number) r.AddNumber(*test.record_number);
      r.AddNumber(test.count);
    });
    ASSERT_EQ(reply.code, 0);
    EXPECT_EQ(reply.items.ReadNumber<std::uint16_t>(), test.result);
    std::optional<TRemoteCursorState> state = ReadCursorState(reply.items);
    ASSERT_TRUE(state.has_value());
    // After the result and the state come the number of records read, then two values: the records
    // and the bookmarks.
    std::int32_t read = reply.items.ReadNumber<std::int32_t>().value_or(-1);
    ASSERT_EQ(read, static_cast<std::int32_t>(test.names.size()));
    std::optional<std::span<const std::uint8_t>> records = reply.items.ReadValue();
    std::optional<std::span<const std::uint8_t>> bookmarks = reply.items.ReadValue();
    ASSERT_TRUE(records && bookmarks);
    // In every case the records value holds count full-size slots, even when fewer were read, and
    // the bookmarks value divides evenly into count marks.
    ASSERT_EQ(records->size(), static_cast<std::size_t>(test.count) * RecordSize());
    ASSERT_EQ(bookmarks->size() % static_cast<std::size_t>(test.count), 0u);
    std::vector<std::string> names;
    // Only the first read slots hold records, filled from slot 0 upward.
    for (std::int32_t slot = 0; slot < read; ++slot) {
      auto at = records->begin() + static_cast<std::ptrdiff_t>(slot * RecordSize());
      names.push_back(NameOf(Bytes(at, at + static_cast<std::ptrdiff_t>(RecordSize()))));
    }
    EXPECT_EQ(names, test.names);
  }
  EXPECT_EQ(user.client->Code(REQUEST_READNEXTRECORDBLOCK,
                              [&](TRemoteMessageBuilder& r) {
                                r.AddNumber(user.cursor);
                                // 1 << 30 slots of any record size would not fit in one reply, so
                                // the count is refused before any record is read.
                                r.AddNumber<std::int32_t>(1 << 30);
                              }),
            KILN_REMOTEINVREQUEST)
      << "a count no reply can hold";
}

// A block read from a bookmark, the refresh of a block the client holds, and the
// delete of its records (with the delete right only).
TEST_F(ServerCursorRequestTest, BlocksFromABookmarkAreReadRefreshedAndDeleted) {
  TUser user = Open();
  // A block of all four records is read only to obtain their bookmarks.
  TReply first = user.client->Call(REQUEST_READFIRSTRECORDBLOCK, [&](TRemoteMessageBuilder& r) {
    r.AddNumber(user.cursor);
    r.AddNumber<std::int32_t>(4);
  });
  ASSERT_EQ(first.code, 0);
  // The result, count and records items are read and dropped, just to reach the bookmarks value.
  first.items.ReadNumber<std::uint16_t>();
  ASSERT_TRUE(ReadCursorState(first.items).has_value());
  first.items.ReadNumber<std::int32_t>();
  first.items.ReadValue();
  std::optional<std::span<const std::uint8_t>> marks = first.items.ReadValue();
  ASSERT_TRUE(marks.has_value());
  const Bytes bookmarks(marks->begin(), marks->end());
  // The value holds four equal bookmarks, so each one is a quarter of it. Slot 0 is Dora, 1 Abe, 2
  // Cleo and 3 Bert.
  const std::size_t mark_size = bookmarks.size() / 4;
  auto bookmark = [&](std::size_t slot) { return Bytes(bookmarks.begin() + slot * mark_size, bookmarks.begin() + (slot + 1) * mark_size); };
  auto names_of = [&](std::span<const std::uint8_t> records, std::size_t count) {
    std::vector<std::string> names;
    for (std::size_t slot = 0; slot < count; ++slot) {
      names.push_back(NameOf(Bytes(records.begin() + slot * RecordSize(), records.begin() + (slot + 1) * RecordSize())));
    }
    return names;
  };

  TReply from_dora = user.client->Call(REQUEST_READBOOKMARKRECORDBLOCK, [&](TRemoteMessageBuilder& r) {
    r.AddNumber(user.cursor);
    r.AddNumber<std::int32_t>(2);  // one record on from the bookmark's
    r.AddValue(bookmark(0));
    r.AddNumber<std::uint8_t>(0);
    r.AddNumber<std::int32_t>(2);
  });
  ASSERT_EQ(from_dora.code, 0);
  EXPECT_EQ(from_dora.items.ReadNumber<std::uint16_t>(), 0);
  ASSERT_TRUE(ReadCursorState(from_dora.items).has_value());
  EXPECT_EQ(from_dora.items.ReadNumber<std::int32_t>(), 2);
  // Reading from Dora's bookmark returns Abe and Cleo.
  EXPECT_EQ(names_of(*from_dora.items.ReadValue(), 2), (std::vector<std::string>{"Abe", "Cleo"}));

  // Sends a count of 2, the records the client holds, and the bookmarks of slots 1 and 3 (Abe and
  // Bert) joined into one value.
  auto slots = [&](std::uint16_t code, TUser& who, const Bytes& records) {
    return who.client->Call(code, [&](TRemoteMessageBuilder& r) {
      r.AddNumber(who.cursor);
      r.AddNumber<std::int32_t>(2);
      r.AddValue(records);
      Bytes both = bookmark(1);
      Bytes last = bookmark(3);
      both.insert(both.end(), last.begin(), last.end());
      r.AddValue(both);
    });
  };
  // Refresh sends zeroed records and gets back, for each bookmark, the record as it is stored.
  TReply refreshed = slots(REQUEST_REFRESHRECORDBLOCK, user, Bytes(2 * RecordSize(), 0));
  ASSERT_EQ(refreshed.code, 0);
  ASSERT_TRUE(ReadCursorState(refreshed.items).has_value());
  std::optional<std::span<const std::uint8_t>> fresh = refreshed.items.ReadValue();
  ASSERT_TRUE(fresh.has_value());
  const Bytes held(fresh->begin(), fresh->end());
  EXPECT_EQ(names_of(held, 2), (std::vector<std::string>{"Abe", "Bert"}));

  TUser reader = Open("reader");
  // Without the delete right the block is refused, and the disk is unchanged.
  EXPECT_EQ(slots(REQUEST_DELETERECORDBLOCK, reader, held).code, KILN_REMOTENOTAUTH);
  EXPECT_EQ(NamesOnDisk(), (std::vector<std::string>{"Dora", "Abe", "Cleo", "Bert"}));
  EXPECT_EQ(slots(REQUEST_DELETERECORDBLOCK, user, Bytes(2 * RecordSize(), 0)).code, KILN_KEYORRECDELETED)
      << "records the client does not hold as they are stored";
  // Only records sent exactly as refresh returned them match the stored ones, so this delete
  // removes Abe and Bert.
  TReply deleted = slots(REQUEST_DELETERECORDBLOCK, user, held);
  ASSERT_EQ(deleted.code, 0);
  ASSERT_TRUE(ReadCursorState(deleted.items).has_value());
  EXPECT_EQ(deleted.items.ReadNumber<std::int32_t>(), 2);
  EXPECT_EQ(NamesOnDisk(), (std::vector<std::string>{"Dora", "Cleo"}));
}

TEST_F(ServerCursorRequestTest, ItemsThatDoNotFitAreRefusedBeforeTheCursorActs) {
  TUser user = Open();
  TGroup dora = FirstRecord(user);
  const TRemotePosition position = PositionOf(dora.state);
  auto cursor_and_position = [&](TRemoteMessageBuilder& r) {
    r.AddNumber(user.cursor);
    WritePosition(r, position);
  };
  // Builds locate items with the given field count and a first field number, followed by a value
  // record and three trailing fields.
  auto locate_with = [&](std::uint16_t count, std::uint8_t field) {
    // count and field are captured by value because the returned lambda outlives this call. Under
    // [&] alone they would dangle.
    return [&, count, field](TRemoteMessageBuilder& r) {
      cursor_and_position(r);
      r.AddNumber(count);
      Bytes numbers(256, 0);
      numbers[0] = field;
      r.AddValue(numbers);
      r.AddValue(Record(0, "Abe"));
      r.AddNumber<std::uint8_t>(0);
      r.AddNumber<std::int16_t>(0);
      r.AddNumber<std::uint8_t>(0);
    };
  };
  struct Case {
    const char* name;
    std::uint16_t code;
    std::function<void(TRemoteMessageBuilder&)> items;
  };
  const Case cases[] = {
      {"next without a block size", REQUEST_GETNEXTRECORD, cursor_and_position},
      {"a position whose flags are missing", REQUEST_RESETRANGE,
       [&](TRemoteMessageBuilder& r) {
         r.AddNumber(user.cursor);
         r.AddValue(position.bookmark);
       }},
      {"a bookmark longer than any key", REQUEST_REFRESH,
       [&](TRemoteMessageBuilder& r) {
         r.AddNumber(user.cursor);
         // The bookmark is one byte over kRemoteMaxBookmarkSize.
         WritePosition(r, {Bytes(kRemoteMaxBookmarkSize + 1), false, false});
       }},
      {"a record shorter than the table's", REQUEST_GETCURRECORD,
       [&](TRemoteMessageBuilder& r) {
         cursor_and_position(r);
         r.AddValue(Bytes(RecordSize() - 1));
         r.AddNumber<std::uint8_t>(1);
       }},
      {"an insert with a record longer than the table's", REQUEST_APPENDRECORD,
       [&](TRemoteMessageBuilder& r) {
         cursor_and_position(r);
         r.AddValue(Bytes(RecordSize() + 1));
         r.AddNumber<std::uint8_t>(1);
         r.AddNumber<std::int32_t>(0);
       }},
      {"a locate over more fields than the item holds", REQUEST_LOCATE, locate_with(129, 2)},
      {"a locate naming no field", REQUEST_LOCATE, locate_with(1, 3)},
      {"a find with a negative partial length", REQUEST_FIND,
       [&](TRemoteMessageBuilder& r) {
         cursor_and_position(r);
         r.AddValue(dora.state.bookmark);
         r.AddNumber<std::int32_t>(0);
         r.AddNumber<std::uint8_t>(0);
         r.AddNumber<std::int16_t>(-1);
         r.AddNumber<std::uint8_t>(0);
       }},
      {"a range over more fields than the index has", REQUEST_SETRANGE,
       [&](TRemoteMessageBuilder& r) {
         cursor_and_position(r);
         r.AddValue(dora.state.bookmark);
         // A range over 2 fields on the primary index is more than that index has.
         r.AddNumber<std::int32_t>(2);
         r.AddValue(dora.state.bookmark);
         r.AddNumber<std::int32_t>(0);
       }},
      {"a transaction over a negative number of tables", REQUEST_STARTTRANS,
       [&](TRemoteMessageBuilder& r) {
         r.AddNumber(user.database);
         r.AddNumber<std::int32_t>(-1);
       }},
      {"a transaction naming fewer tables than it counts", REQUEST_STARTTRANS,
       [&](TRemoteMessageBuilder& r) {
         r.AddNumber(user.database);
         r.AddNumber<std::int32_t>(2);
         r.AddValue(std::string_view("People"));
       }},
      {"a table named by a path", REQUEST_OPENCURSOR,
       [&](TRemoteMessageBuilder& r) {
         r.AddNumber(user.client->CreateCursor(user.database));
         r.AddValue(std::string_view("../main/People"));
         r.AddNumber<std::uint8_t>(0);
         r.AddNumber<std::uint8_t>(0);
       }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Every case must be refused with KILN_REMOTEINVREQUEST.
    EXPECT_EQ(user.client->Code(test.code, test.items), KILN_REMOTEINVREQUEST);
  }
  // After every refusal the disk still holds the four records, and the cursor still reads Dora. No
  // case acted before its items were checked.
  EXPECT_EQ(NamesOnDisk(), (std::vector<std::string>{"Dora", "Abe", "Cleo", "Bert"}));
  TReply current = ReadCurrent(user, position, dora.record, false);
  ASSERT_EQ(current.code, 0);
  EXPECT_EQ(NameOf(ReadGroup(current.items).record), "Dora") << "the cursor stayed where it was";
}

TEST_F(ServerCursorRequestTest, AFreedOrUnknownCursorHandleIsRefused) {
  TUser user = Open();
  std::uint32_t empty = user.client->CreateCursor(user.database);  // no table open on it
  // Frees the main cursor. Every case below sends only a cursor handle.
  ASSERT_EQ(user.client->Code(REQUEST_FREECURSOR, [&](TRemoteMessageBuilder& r) { r.AddNumber(user.cursor); }), 0);
  struct Case {
    const char* name;
    std::uint32_t cursor;
    std::uint16_t code;
  };
  const Case cases[] = {
      {"first on a freed cursor", user.cursor, REQUEST_SETTOBEGIN},
      {"free again", user.cursor, REQUEST_FREECURSOR},
      {"close a freed cursor", user.cursor, REQUEST_CLOSECURSOR},
      {"table size of a freed cursor", user.cursor, REQUEST_TABLESIZE},
      {"an unknown handle", 999, REQUEST_SETTOEND},
      {"the database handle as a cursor", user.database, REQUEST_SETTOBEGIN},
      {"no table open", empty, REQUEST_SETTOBEGIN},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(user.client->Code(test.code, [&](TRemoteMessageBuilder& r) { r.AddNumber(test.cursor); }),
              KILN_REMOTEINVREQUEST);
  }
  // Closing the database frees the cursors made under it.
  ASSERT_EQ(user.client->Code(REQUEST_CLOSEDATADIR, [&](TRemoteMessageBuilder& r) { r.AddNumber(user.database); }), 0);
  // empty was never freed directly. Closing its database freed it, so freeing it now is refused.
  EXPECT_EQ(user.client->Code(REQUEST_FREECURSOR, [&](TRemoteMessageBuilder& r) { r.AddNumber(empty); }),
            KILN_REMOTEINVREQUEST);
}

TEST_F(ServerCursorRequestTest, TwoSessionsEditingOneRecordUnderThePessimisticProtocol) {
  TUser first = Open();
  TUser second = Open();
  TGroup first_dora = FirstRecord(first);
  TGroup second_dora = FirstRecord(second);

  TReply edit = ReadCurrent(first, PositionOf(first_dora.state), first_dora.record, true);
  ASSERT_EQ(edit.code, 0);
  // While the first session holds the edit lock on Dora, the second session cannot start its own
  // edit.
  EXPECT_EQ(ReadCurrent(second, PositionOf(second_dora.state), second_dora.record, true).code, KILN_RECLOCKFAILED);

  TGroup editing = ReadGroup(edit.items);
  ASSERT_EQ(Modify(first, PositionOf(editing.state), Renamed(editing.record, "Dorothy")), 0);
  // Once the first session posts, the second session's copy no longer matches the stored record.
  // It now fails with KILN_KEYORRECDELETED instead of a lock failure.
  EXPECT_EQ(ReadCurrent(second, PositionOf(second_dora.state), second_dora.record, true).code, KILN_KEYORRECDELETED)
      << "the record changed since the second session read it";
}

TEST_F(ServerCursorRequestTest, SessionsOnThreadsOfTheirOwnReadTheTableSideBySide) {
  constexpr int kThreads = 3;
  constexpr int kRounds = 40;
  std::vector<TUser> users;
  // The sessions are opened on the main thread before any thread starts. Each thread then touches
  // only its own TUser and its own slot of whole_walks.
  for (int at = 0; at < kThreads; ++at) users.push_back(Open());
  std::vector<int> whole_walks(kThreads, 0);
  std::vector<std::thread> threads;
  for (int at = 0; at < kThreads; ++at) {
    threads.emplace_back([&, at] {
      for (int round = 0; round < kRounds; ++round) {
        std::vector<TGroup> groups =
            Step(users[static_cast<std::size_t>(at)], REQUEST_GETNEXTRECORD,
                 PositionOf(Move(users[static_cast<std::size_t>(at)], REQUEST_SETTOBEGIN)), 5);
        if (Names(groups) == std::vector<std::string>{"Dora", "Abe", "Cleo", "Bert"}) ++whole_walks[static_cast<std::size_t>(at)];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Every round of every thread must read the whole table in order.
  EXPECT_EQ(whole_walks, std::vector<int>(kThreads, kRounds));
}

TEST_F(ServerCursorRequestTest, ABrokenConnectionReleasesLocksAtOnceAndAReconnectKeepsTheCursor) {
  TUser first = Open();
  TUser second = Open();
  TGroup first_dora = FirstRecord(first);
  TGroup second_dora = FirstRecord(second);
  ASSERT_EQ(ReadCurrent(first, PositionOf(first_dora.state), first_dora.record, true).code, 0);
  ASSERT_EQ(ReadCurrent(second, PositionOf(second_dora.state), second_dora.record, true).code, KILN_RECLOCKFAILED);

  // The session id is kept so that the same session can be reconnected after the break.
  std::int32_t session = first.client->SessionId();
  first.client.reset();  // the connection breaks
  ASSERT_EQ(ReadCurrent(second, PositionOf(second_dora.state), second_dora.record, true).code, 0)
      << "the broken session's record lock went with the connection";
  ASSERT_EQ(second.client->Code(REQUEST_CANCELRECORD, [&](TRemoteMessageBuilder& r) { r.AddNumber(second.cursor); }), 0);

  // Reconnecting with the saved session id makes the old cursor handle usable again.
  first.client = Reconnect(session);
  EXPECT_EQ(Names(Step(first, REQUEST_GETNEXTRECORD, PositionOf(Move(first, REQUEST_SETTOBEGIN)), 5)),
            (std::vector<std::string>{"Dora", "Abe", "Cleo", "Bert"}))
      << "the cursor handle still works after the reconnect";

  // A table lock goes the same way.
  Move(first, REQUEST_LOCKTABLE);
  // While the first session holds the table lock, the second session's lock attempt answers
  // KILN_LOCKED.
  EXPECT_EQ(second.client->Code(REQUEST_LOCKTABLE, [&](TRemoteMessageBuilder& r) { r.AddNumber(second.cursor); }),
            KILN_LOCKED);
  first.client.reset();
  // Once the first connection breaks, Move checks that the second session can lock, and then it
  // unlocks.
  Move(second, REQUEST_LOCKTABLE);
  EXPECT_EQ(second.client->Code(REQUEST_UNLOCKTABLE, [&](TRemoteMessageBuilder& r) { r.AddNumber(second.cursor); }), 0);

  // And so does a semaphore.
  first.client = Reconnect(session);
  // Locks or unlocks semaphore 7 through the cursor. The reply byte is 1 when the call took effect
  // and 0 when another session holds the semaphore. The value 9 marks a missing byte.
  auto semaphore = [](TUser& user, std::uint16_t code) {
    TReply reply = user.client->Call(code, [&](TRemoteMessageBuilder& r) {
      r.AddNumber(user.cursor);
      r.AddNumber<std::uint32_t>(7);
    });
    EXPECT_EQ(reply.code, 0);
    return reply.items.ReadNumber<std::uint8_t>().value_or(9);
  };
  EXPECT_EQ(semaphore(first, REQUEST_LOCKSEMAPHORE), 1);
  EXPECT_EQ(semaphore(second, REQUEST_LOCKSEMAPHORE), 0) << "another session holds it";
  EXPECT_EQ(semaphore(first, REQUEST_UNLOCKSEMAPHORE), 1);
  EXPECT_EQ(semaphore(second, REQUEST_LOCKSEMAPHORE), 1);
  EXPECT_EQ(semaphore(second, REQUEST_UNLOCKSEMAPHORE), 1);
  EXPECT_EQ(semaphore(first, REQUEST_LOCKSEMAPHORE), 1);
  first.client.reset();
  // The first session held the semaphore when its connection broke, and the second session still
  // gets it.
  EXPECT_EQ(semaphore(second, REQUEST_LOCKSEMAPHORE), 1) << "the broken session's semaphore went with the connection";
}

}  // namespace
}  // namespace kiln::test
