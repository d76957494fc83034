// The cursor requests that change records, hold locks or write buffers back: 270
// to 320 and 390 to 410.
#include "engine/handle/data_table.h"
#include "remote/remote_request_names.h"
#include "server/server_cursor_handlers.h"
#include "server/server_request_items.h"

namespace kiln {

namespace {

// Gives the right's word for the refusal text; a value outside the enum gives an empty name.
const char* RightName(TChange change) {
  switch (change) {
    case TChange::Insert:
      return "insert";
    case TChange::Update:
      return "update";
    case TChange::Delete:
      return "delete";
  }
  return "";
}

}  // namespace

void NeedRight(TTableRequestContext& context, const TCursorTwin& twin, TChange change) {
  // When no database twin is found there are no rights at all, so every change is refused and the
  // refusal carries an empty database name.
  TDatabaseTwin* database = context.twins.Database(twin.database);
  const TDatabaseRights no_rights;
  const TDatabaseRights& rights = database == nullptr ? no_rights : database->rights;
  // Delete maps to the remove right. Example: an update without the update right raises
  // KILN_REMOTENOTAUTH with the detail "no update right".
  bool granted = change == TChange::Insert   ? rights.insert
                 : change == TChange::Update ? rights.update
                                             : rights.remove;
  if (granted) return;
  throw TRequestRefusal{KILN_REMOTENOTAUTH,
                        {.user = context.user,
                         .database = database == nullptr ? std::string() : database->name,
                         .table = twin.cursor->TableName(),
                         .detail = std::string("no ") + RightName(change) + " right"}};
}

namespace {

void Insert(TTableRequestContext& context, TCursorTwin& twin, TRemoteMessageReader& request,
            TRemoteMessageBuilder& reply) {
  TDataCursor& cursor = *twin.cursor;
  TRemotePosition position = NeedPosition(request);
  std::vector<std::uint8_t> record = NeedBytes(request, cursor.RecordSize());
  bool reposition = NeedFlag(request);
  std::vector<TPostedBlob> blobs = NeedPostedBlobs(request);
  // Every item is read and the right is checked before LineUp, so a refused insert leaves the
  // cursor where it was. The BLOB values go into the record before it is posted, so the record is
  // inserted holding them.
  NeedRight(context, twin, TChange::Insert);
  LineUp(twin, position);
  WritePostedBlobs(cursor, record, blobs, request.Code());
  cursor.InsertRecord(record, reposition);
  WriteStateOf(reply, cursor);
}

void Modify(TTableRequestContext& context, TCursorTwin& twin, TRemoteMessageReader& request,
            TRemoteMessageBuilder& reply) {
  TDataCursor& cursor = *twin.cursor;
  TRemotePosition position = NeedPosition(request);
  std::vector<std::uint8_t> record = NeedBytes(request, cursor.RecordSize());
  // Wire order: the unlock flag, then the reposition flag.
  bool unlock = NeedFlag(request);
  bool reposition = NeedFlag(request);
  std::vector<TPostedBlob> blobs = NeedPostedBlobs(request);
  NeedRight(context, twin, TChange::Update);
  LineUp(twin, position);
  WritePostedBlobs(cursor, record, blobs, request.Code());
  cursor.ModifyRecord(record, unlock, reposition);
  WriteStateOf(reply, cursor);
}

void Delete(TTableRequestContext& context, TCursorTwin& twin, TRemoteMessageReader& request,
            TRemoteMessageBuilder& reply) {
  TDataCursor& cursor = *twin.cursor;
  TRemotePosition position = NeedPosition(request);
  std::vector<std::uint8_t> record = NeedBytes(request, cursor.RecordSize());
  bool reposition = NeedFlag(request);
  // A delete carries no BLOB values.
  NeedRight(context, twin, TChange::Delete);
  LineUp(twin, position);
  cursor.DeleteRecord(record, reposition);
  WriteStateOf(reply, cursor);
}

void Flush(TCursorTwin& twin, TRemoteMessageReader& request) {
  bool force = NeedFlag(request);
  bool trim = NeedFlag(request);
  bool data_changed = NeedFlag(request);
  bool index_changed = NeedFlag(request);
  bool blob_changed = NeedFlag(request);
  // The five flags go to FlushTable in the order they arrive.
  twin.cursor->FlushTable(force, trim, data_changed, index_changed, blob_changed);
}

void LockTable(TCursorTwin& twin, TRemoteMessageBuilder& reply) {
  twin.cursor->Table().LockTable();  // raises 10241 when it cannot be had
  // Set only after LockTable returns, so a lock that raises leaves the flag false.
  twin.table_locked = true;
  WriteStateOf(reply, *twin.cursor);
}

void UnlockTable(TCursorTwin& twin) {
  // Cleared before the unlock, so the flag is false even when UnlockTable raises.
  twin.table_locked = false;
  twin.cursor->Table().UnlockTable();  // raises 10242 when the table is not locked
}

// A semaphore of the table: success (1) when it was had (or given back).
void Semaphore(TCursorTwin& twin, TRemoteMessageReader& request, TRemoteMessageBuilder& reply, bool lock) {
  std::uint32_t number = Need<std::uint32_t>(request);
  TDataTable& table = twin.cursor->Table();
  bool done = lock ? table.LockSemaphore(number) : table.UnlockSemaphore(number);
  // Only a successful lock adds the number to the twin's set, and only a successful unlock removes
  // it. The reply byte is 1 on success, 0 otherwise.
  if (done && lock) twin.semaphores.insert(number);
  if (done && !lock) twin.semaphores.erase(number);
  reply.AddNumber<std::uint8_t>(done);
}

void UnlockRecord(TCursorTwin& twin, TRemoteMessageReader& request) {
  TRemotePosition position = NeedPosition(request);
  std::int32_t number = Need<std::int32_t>(request);
  // LineUp always runs; a record number of 0 or less unlocks nothing.
  LineUp(twin, position);
  if (number > 0) twin.cursor->Table().UnlockRecord(static_cast<std::uint64_t>(number));
}

}  // namespace

bool ServeCursorChange(TTableRequestContext& context, TCursorTwin& twin, TRemoteMessageReader& request,
                       TRemoteMessageBuilder& reply) {
  // Returns false for codes outside this group, so the caller can try another. Cancel, both
  // flushes, table unlock and record unlock add no reply items.
  switch (request.Code()) {
    case REQUEST_APPENDRECORD:
      Insert(context, twin, request, reply);
      return true;
    case REQUEST_MODIFYRECORD:
      Modify(context, twin, request, reply);
      return true;
    case REQUEST_DELETERECORD:
      Delete(context, twin, request, reply);
      return true;
    case REQUEST_CANCELRECORD:
      twin.cursor->CancelEdit();
      return true;
    case REQUEST_FLUSHBUFFERS:
      Flush(twin, request);
      return true;
    case REQUEST_FLUSHOSBUFFERS:
      twin.cursor->Table().FlushToDisk();
      return true;
    case REQUEST_LOCKTABLE:
      LockTable(twin, reply);
      return true;
    case REQUEST_UNLOCKTABLE:
      UnlockTable(twin);
      return true;
    case REQUEST_UNLOCKRECORD:
      UnlockRecord(twin, request);
      return true;
    case REQUEST_LOCKSEMAPHORE:
    case REQUEST_UNLOCKSEMAPHORE:
      // Both codes share one handler; the request code picks lock or unlock.
      Semaphore(twin, request, reply, request.Code() == REQUEST_LOCKSEMAPHORE);
      return true;
    default:
      return false;
  }
}

}  // namespace kiln
