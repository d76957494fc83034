// The cursor requests that make, open, close and free cursors (140 to 170), and the
// table-level reads 440 and 451; the rest is routed to the handler groups.
#include <sys/stat.h>

#include <utility>

#include "engine/blob/blob_file.h"
#include "engine/handle/data_table.h"
#include "engine/index/index_file.h"
#include "engine/table/data_file.h"
#include "remote/remote_request_names.h"
#include "server/server_cursor_handlers.h"
#include "server/server_request_items.h"

namespace kiln {

namespace {

// Throws an invalid-request refusal whose detail is the text followed by the handle, for example
// "unknown cursor handle 7"; being noreturn, it ends the calling handler.
[[noreturn]] void RefuseHandle(TTableRequestContext& context, const char* what, std::uint32_t handle) {
  throw TRequestRefusal{KILN_REMOTEINVREQUEST,
                        {.user = context.user, .detail = std::string(what) + " " + std::to_string(handle)}};
}

// The database handle stored at cursor creation is looked up again, since that database may have
// been closed by handle in the meantime.
TDatabaseTwin& DatabaseOf(TTableRequestContext& context, const TCursorTwin& twin) {
  TDatabaseTwin* database = context.twins.Database(twin.database);
  if (database == nullptr) RefuseHandle(context, "closed database handle", twin.database);
  return *database;
}

bool MayWrite(const TDatabaseRights& rights) { return rights.insert || rights.update || rights.remove; }

// The list holds secondary + 2 entries: slots 0 to secondary come from the structure, and the last
// comes from kTextIndexSlot. With 3 secondaries that is 5 entries, the fifth for the text index. A
// table without an index file gets two empty entries and no header.
void DescribeIndexes(const TDataTable& table, TRemoteTableDescription& description) {
  const TIndexFile* index = table.IndexFile();
  int secondary = index == nullptr ? 0 : index->SecondaryCount();
  description.indexes.assign(static_cast<std::size_t>(secondary) + 2, {});
  if (index == nullptr) return;
  const TIndexStructure& structure = index->Structure();
  description.index_header = structure.HeaderImage();
  for (int slot = 0; slot <= secondary; ++slot) {
    structure.Descriptor(slot).Encode(description.indexes[static_cast<std::size_t>(slot)]);
  }
  structure.Descriptor(kTextIndexSlot).Encode(description.indexes.back());
}

// The matching session password goes only into an enciphered reply.
TRemoteTableDescription Describe(TDataSession& session, const TDatabaseTwin& database, TDataTable& table,
                                 bool encrypted) {
  TRemoteTableDescription description;
  // A table is described read-only when it is read-only itself or when the user lacks every one of
  // insert, update and remove.
  description.read_only = table.ReadOnly() || !MayWrite(database.rights);
  description.read_only_by_attribute = table.ReadOnlyByAttribute();
  const TDataFile& data = table.DataFile();
  data.Header().Encode(description.data_header);
  // The password is looked up only when both the table header and the connection are enciphered,
  // matched by the header's check value; with no match it stays empty.
  if (data.Header().encrypted && encrypted) {
    if (TDataPassword* password = session.FindPasswordByCheckValue(data.Header().password_check)) {
      description.password = password->Text();
    }
  }
  for (const TFieldDefinition& field : data.Fields()) {
    EncodeFieldDefinition(field, description.fields.emplace_back());
  }
  DescribeIndexes(table, description);
  // The blob header is filled only when the table's blob file is a TBlobFile; otherwise it keeps
  // its default.
  if (const auto* blobs = dynamic_cast<const TBlobFile*>(table.BlobFile())) blobs->Header().Encode(description.blob_header);
  return description;
}

// The new twin has no table yet. Its database handle is checked now, and again by DatabaseOf when
// a table opens. The reply is the new cursor handle.
void CreateCursor(TTableRequestContext& context, TRemoteMessageReader& request, TRemoteMessageBuilder& reply) {
  std::uint32_t database = Need<std::uint32_t>(request);
  if (context.twins.Database(database) == nullptr) RefuseHandle(context, "unknown database handle", database);
  auto twin = std::make_unique<TCursorTwin>();
  twin->database = database;
  reply.AddNumber<std::uint32_t>(context.twins.AddCursor(std::move(twin)));
}

void OpenTable(TTableRequestContext& context, TCursorTwin& twin, TRemoteMessageReader& request,
               TRemoteMessageBuilder& reply) {
  std::string table = NeedTableName(request);
  bool exclusive = NeedFlag(request);
  bool read_only = NeedFlag(request);
  // A cursor holds one table at a time, so a second open is refused before anything changes.
  if (twin.cursor) RefuseRequest(request.Code(), "the cursor has a table open already");
  TDatabaseTwin& database = DatabaseOf(context, twin);
  // A user who may change nothing gets a read-only cursor: no edit can lock a record.
  bool first_use = context.twins.OpenTable(twin, table, exclusive, read_only || !MayWrite(database.rights));
  TDataCursor& cursor = *twin.cursor;
  // The full description is sent only when OpenTable reports first use; every open replies with
  // the state and the current index as one byte.
  if (first_use) {
    WriteTableDescription(reply, Describe(context.twins.Session(), database, cursor.Table(), context.encrypted),
                          context.server_version);
  }
  WriteStateOf(reply, cursor);
  reply.AddNumber<std::uint8_t>(static_cast<std::uint8_t>(cursor.CurrentIndex()));
}

// The data header of a table of the cursor's database, and the session password
// that opens it (empty when none does, or when the connection does not encipher).
void DataHeader(TTableRequestContext& context, TCursorTwin& twin, TRemoteMessageReader& request,
                TRemoteMessageBuilder& reply) {
  std::string name = NeedTableName(request);
  TDataDirectory& directory = *DatabaseOf(context, twin).directory;
  // The table is opened only to read its header. It is closed when reading fails, by the catch
  // that rethrows, and also after success.
  TDataTable* table = directory.OpenTable(name, name, false, false, false, false);
  std::array<std::uint8_t, kTableHeaderSize> image{};
  std::string password;
  try {
    const TTableHeader& header = std::as_const(table->DataFile()).Header();
    header.Encode(image);
    if (header.encrypted && context.encrypted) {
      if (TDataPassword* found = context.twins.Session().FindPasswordByCheckValue(header.password_check)) {
        password = found->Text();
      }
    }
  } catch (...) {
    directory.CloseTable(table, false, false);
    throw;
  }
  directory.CloseTable(table, false, false);
  reply.AddValue(image);
  reply.AddValue(password);
}

std::int64_t FileSize(const std::string& name) {
  struct stat status {};
  // A file that cannot be stat'ed counts as 0 bytes, so a missing file adds nothing to the sum.
  return ::stat(name.c_str(), &status) == 0 ? static_cast<std::int64_t>(status.st_size) : 0;
}

void TableSize(TCursorTwin& twin, TRemoteMessageBuilder& reply) {
  const TDataTable& table = twin.cursor->Table();
  reply.AddNumber<std::int64_t>(FileSize(table.DataFileName()) + FileSize(table.IndexFileName()) +
                                FileSize(table.BlobFileName()));
}

}  // namespace

// Reads the handle as the next item; with open_table true, a twin whose cursor holds no table is
// refused too.
TCursorTwin& NeedCursor(TTableRequestContext& context, TRemoteMessageReader& request, bool open_table) {
  std::uint32_t handle = Need<std::uint32_t>(request);
  TCursorTwin* twin = context.twins.Cursor(handle);
  if (twin == nullptr) RefuseHandle(context, "unknown cursor handle", handle);
  if (open_table && !twin->cursor) RefuseHandle(context, "no table is open on cursor", handle);
  return *twin;
}

bool ServeCursorRequest(TTableRequestContext& context, TRemoteMessageReader& request, TRemoteMessageBuilder& reply) {
  switch (request.Code()) {
    case REQUEST_CREATECURSOR:
      CreateCursor(context, request, reply);
      return true;
    case REQUEST_OPENCURSOR:
      OpenTable(context, NeedCursor(context, request, false), request, reply);
      return true;
    case REQUEST_CLOSECURSOR:
      // Closing does not demand an open table, so a twin without one still reaches CloseTable.
      context.twins.CloseTable(NeedCursor(context, request, false));
      return true;
    case REQUEST_FREECURSOR: {
      // The handle is read directly rather than through NeedCursor, because freeing only needs the
      // handle to exist.
      std::uint32_t handle = Need<std::uint32_t>(request);
      if (context.twins.Cursor(handle) == nullptr) RefuseHandle(context, "unknown cursor handle", handle);
      context.twins.FreeCursor(handle);
      return true;
    }
    case REQUEST_GETDATAHEADER:
      DataHeader(context, NeedCursor(context, request, false), request, reply);
      return true;
    case REQUEST_TABLESIZE:
      TableSize(NeedCursor(context, request, true), reply);
      return true;
    default:
      break;
  }
  // Every other request needs an open table. The groups are tried in order and || stops at the
  // first one that serves the code, so the result is false only when none does.
  TCursorTwin& twin = NeedCursor(context, request, true);
  try {
    return ServeCursorNavigation(context, twin, request, reply) || ServeCursorChange(context, twin, request, reply) ||
           ServeCursorFilter(context, twin, request, reply) || ServeCursorBlob(twin, request, reply) ||
           ServeRecordBlock(context, twin, request, reply);
  } catch (...) {
    // The client keeps the position it had; the server cursor may have moved before
    // the failure, so the next positioned request lines it up again.
    twin.in_step = false;
    // Rethrown so the caller reports the failure.
    throw;
  }
}

}  // namespace kiln
