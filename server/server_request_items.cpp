/*
 * Each Need* helper reads one request item and turns any miss into a thrown refusal whose detail
 * names the request; the remaining functions build a cursor's state block and bring the server
 * cursor to the client's position before a positioned request is run.
 */
#include "server/server_request_items.h"

#include "engine/handle/data_table.h"
#include "engine/table/data_file.h"
#include "remote/remote_request_names.h"

namespace kiln {

// The detail reads "request <code> (<name>): <why>", without the parenthesis when no name is known
// for the code.
void RefuseRequest(std::uint16_t code, const std::string& why) {
  std::string name(RemoteRequestName(code));
  throw TRequestRefusal{KILN_REMOTEINVREQUEST,
                        {.detail = "request " + std::to_string(code) + (name.empty() ? "" : " (" + name + ")") + ": " + why}};
}

// Any nonzero byte counts as true.
bool NeedFlag(TRemoteMessageReader& request) { return Need<std::uint8_t>(request) != 0; }

std::string NeedText(TRemoteMessageReader& request) {
  std::optional<std::string> text = ReadShortText(request);
  if (!text) RefuseRequest(request.Code(), "a text item is missing or too long");
  return *text;
}

std::string NeedTableName(TRemoteMessageReader& request) {
  std::string name = NeedText(request);
  // The separator set is built with an explicit length of 3 so that the NUL byte belongs to it; a
  // name that is empty, "." or "..", or holds '/', '\' or NUL, is refused.
  bool plain = !name.empty() && name != "." && name != ".." &&
               name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
  if (!plain) RefuseRequest(request.Code(), "a table is named by its name alone");
  return name;
}

TRemotePosition NeedPosition(TRemoteMessageReader& request) {
  std::optional<TRemotePosition> position = ReadPosition(request);
  if (!position) RefuseRequest(request.Code(), "the position items are missing or do not fit");
  return std::move(*position);
}

std::vector<std::uint8_t> NeedBytes(TRemoteMessageReader& request, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  if (!ReadExact(request, bytes)) {
    RefuseRequest(request.Code(), "an item of " + std::to_string(size) + " bytes is missing or has another size");
  }
  return bytes;
}

std::vector<std::uint8_t> NeedKey(TRemoteMessageReader& request, std::size_t size, bool empty_allowed) {
  std::optional<std::span<const std::uint8_t>> value = request.ReadValue();
  // With size 8, an 8-byte item passes; an empty item passes only when empty_allowed; any other
  // length is refused.
  if (!value || (value->size() != size && !(empty_allowed && value->empty()))) {
    RefuseRequest(request.Code(), "a key item is missing or does not have the index's key length");
  }
  return std::vector<std::uint8_t>(value->begin(), value->end());
}

TRemoteCursorState CursorStateOf(TDataCursor& cursor) {
  TRemoteCursorState state;
  state.logical_position = static_cast<std::int32_t>(cursor.GetRecNo());
  state.physical_position = cursor.CurrentRecordNumber();
  state.visible_count = static_cast<std::int32_t>(cursor.RecordCount());
  const TTableHeader& header = std::as_const(cursor.Table().DataFile()).Header();
  // One less than the header's next record number, so 101 gives 100.
  state.physical_count = header.next_record_number - 1;
  state.last_auto_inc = header.last_auto_inc;
  state.last_updated = header.LastUpdated();
  state.record_count = header.record_count;
  state.bookmark = cursor.GetBookmark();
  state.bof = cursor.Bof();
  state.eof = cursor.Eof();
  return state;
}

void WriteStateOf(TRemoteMessageBuilder& reply, TDataCursor& cursor) { WriteCursorState(reply, CursorStateOf(cursor)); }

void LineUp(TCursorTwin& twin, const TRemotePosition& position) {
  if (twin.in_step) return;
  TDataCursor& cursor = *twin.cursor;
  // The client's bookmark is used only when it has this cursor's bookmark size and differs from
  // the current one; the BOF/EOF flags are copied either way.
  if (position.bookmark.size() == cursor.BookmarkSize() && position.bookmark != cursor.GetBookmark()) {
    cursor.GotoBookmark(position.bookmark, true);
  }
  cursor.SetCrackFlags(position.bof, position.eof);
  // Later calls return at once until something clears in_step.
  twin.in_step = true;
}

}  // namespace kiln
