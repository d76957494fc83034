/*
 * Decides whether a code is a table request and hands it to the database half, then the cursor
 * half, refusing it when neither serves it.
 */
#include "server/server_table_requests.h"

#include <algorithm>
#include <array>

#include "remote/remote_request_names.h"
#include "server/server_request_items.h"

namespace kiln {

namespace {

// Table requests matched one by one; the record-block codes are checked by range in IsTableRequest
// instead.
constexpr std::array<std::uint16_t, 48> kTableRequests = {
    REQUEST_GETTABLENAMES,  REQUEST_OPENDATADIR,   REQUEST_CLOSEDATADIR,    REQUEST_STARTTRANS,
    REQUEST_COMMITTRANS,    REQUEST_ROLLBACKTRANS, REQUEST_TABLEEXISTS,     REQUEST_TABLESIZE,
    REQUEST_CREATECURSOR,   REQUEST_OPENCURSOR,    REQUEST_CLOSECURSOR,     REQUEST_FREECURSOR,
    REQUEST_SETINDEXNAME,   REQUEST_SETTOBEGIN,    REQUEST_SETTOEND,        REQUEST_SETTORECNO,
    REQUEST_SETTOCURSOR,    REQUEST_GETCURRECORD,  REQUEST_GETNEXTRECORD,   REQUEST_GETPRIORRECORD,
    REQUEST_APPENDRECORD,   REQUEST_MODIFYRECORD,  REQUEST_DELETERECORD,    REQUEST_CANCELRECORD,
    REQUEST_FLUSHBUFFERS,   REQUEST_FLUSHOSBUFFERS, REQUEST_REFRESH,        REQUEST_SETTOBOOKMARK,
    REQUEST_FIND,           REQUEST_LOCATE,        REQUEST_SETRANGE,        REQUEST_RESETRANGE,
    REQUEST_LOCKTABLE,      REQUEST_UNLOCKTABLE,   REQUEST_UNLOCKRECORD,    REQUEST_GETDATAHEADER,
    REQUEST_ADDEXPRFILTER,  REQUEST_DROPFILTER,    REQUEST_ACTIVATEFILTER,  REQUEST_DEACTIVATEFILTER,
    REQUEST_ADDPASSWORD,    REQUEST_DELPASSWORD,   REQUEST_DELALLPASSWORDS, REQUEST_LOCKSEMAPHORE,
    REQUEST_UNLOCKSEMAPHORE, REQUEST_OPENBLOB,     REQUEST_FREEBLOB,        REQUEST_FREEALLBLOBS,
};

}  // namespace

bool IsTableRequest(std::uint16_t code) {
  // The record-block codes form one inclusive range, with the delete-block code checked on its
  // own; everything else goes through a linear search of the list.
  if (code >= REQUEST_READNEXTRECORDBLOCK && code <= REQUEST_REFRESHRECORDBLOCK) return true;
  if (code == REQUEST_DELETERECORDBLOCK) return true;
  return std::find(kTableRequests.begin(), kTableRequests.end(), code) != kTableRequests.end();
}

void ServeTableRequest(TTableRequestContext& context, TRemoteMessageReader& request, TRemoteMessageBuilder& reply) {
  // The database half is asked first; a code it serves never reaches the cursor half.
  if (ServeDatabaseRequest(context, request, reply) || ServeCursorRequest(context, request, reply)) return;
  // RefuseRequest throws, so reaching this line ends the request with a refusal that names the
  // code.
  RefuseRequest(request.Code(), "not served");
}

}  // namespace kiln
