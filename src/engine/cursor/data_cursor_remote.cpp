// TDataCursor in a remote session: the operations go to the cursor's twin on the
// server (TRemoteCursorPort); the position, counts and bookmark are those of the
// state the server sent last. The handle's described structure gives the keys,
// bookmarks and blank records that need no server.
#include <algorithm>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/cursor/data_cursor.h"
#include "engine/handle/data_table.h"
#include "engine/table/data_file.h"

namespace kiln {

// Takes the port and resets the edit lock. It then sizes current_ and before_image_ to one zeroed
// record and adopts the server's state.
void TDataCursor::OpenRemote(std::unique_ptr<TRemoteCursorPort> remote) {
  remote_ = std::move(remote);
  edit_lock_ = 0;
  LoadLayouts();
  current_.assign(RecordSize(), 0);
  before_image_.assign(RecordSize(), 0);
  open_ = true;
  int slot = remote_->OpenedSlot();
  // A slot the server reports outside the loaded layouts falls back to physical order.
  slot_ = slot >= 0 && static_cast<std::size_t>(slot) < layouts_.size() ? slot : kPhysicalOrder;
  TakeRemoteState();
}

void TDataCursor::ReopenRemote() {
  // The server twin is reopened first, then the local handle. The handle is described from the
  // server only when it is not already described.
  remote_->Open(use_name_, use_exclusive_, read_only_);
  table_ = use_directory_->OpenTable(use_name_, use_name_, false, false, use_exclusive_, false);
  holds_handle_use_ = true;
  if (!table_->Described()) table_->Describe(remote_->Description());
  indexes_ = table_->IndexFile();
  // remote_ moves into the parameter and back, so the same port is kept while OpenRemote's resets
  // run again.
  OpenRemote(std::move(remote_));
}

void TDataCursor::TakeRemoteState() {
  const TRemoteCursorState& state = remote_->State();
  bof_ = state.bof;
  eof_ = state.eof;
  physical_ = state.physical_position;
  // The handle's header follows the server's, as a local one follows its file.
  TTableHeader& header = Data().Header();
  // Example: a server physical count of 41 gives next_record_number 42. last_updated is stored
  // with kLastUpdatedBias subtracted.
  header.next_record_number = state.physical_count + 1;
  header.last_auto_inc = state.last_auto_inc;
  header.last_updated_stored = state.last_updated - kLastUpdatedBias;
  header.record_count = state.record_count;
}

std::uint16_t TDataCursor::RemoteResult(std::uint16_t result, std::span<std::uint8_t> buffer) {
  TakeRemoteState();
  // On success current_ takes as many bytes as both buffers hold; any nonzero result zeroes
  // current_.
  if (result == 0) {
    std::copy_n(buffer.begin(), std::min(buffer.size(), current_.size()), current_.begin());
  } else {
    std::fill(current_.begin(), current_.end(), 0);
  }
  return result;
}

std::uint16_t TDataCursor::RemoteRead(std::span<std::uint8_t> buffer,
                                      const std::function<std::uint16_t(std::span<std::uint8_t>)>& read) {
  // A caller without a buffer still gets the record into the cursor.
  std::vector<std::uint8_t> own;
  // own outlives the read and RemoteResult's copy, since both happen before return.
  if (buffer.empty()) {
    own.resize(RecordSize());
    buffer = own;
  }
  return RemoteResult(read(buffer), buffer);
}

void TDataCursor::RemoteSelect(int slot) {
  // Physical order is refused before anything is sent. slot_ changes only after the server has
  // selected the index.
  if (slot == kPhysicalOrder) RaiseNotRemote("physical order");
  remote_->SelectIndex(indexes_->Descriptor(slot).name);
  slot_ = slot;
  TakeRemoteState();
}

bool TDataCursor::RemoteFind(std::span<const std::uint8_t> key, int field_count, int partial_length,
                             std::span<std::uint8_t> record_out) {
  std::vector<std::uint8_t> own;
  if (record_out.empty()) {
    own.resize(RecordSize());
    record_out = own;
  }
  bool found = remote_->FindKey(key, field_count, true, static_cast<std::uint16_t>(partial_length), record_out);
  TakeRemoteState();
  // current_ takes the returned record whether or not the key was found.
  std::copy_n(record_out.begin(), std::min(record_out.size(), current_.size()), current_.begin());
  return found;
}

bool TDataCursor::RemoteLocate(const std::vector<int>& field_numbers, std::span<const std::uint8_t> values,
                               TCursorLocateOptions options) {
  TRemoteLocate locate;
  for (int number : field_numbers) locate.field_numbers.push_back(static_cast<std::uint16_t>(number));
  locate.values.assign(values.begin(), values.end());
  // The two options are packed as flag bits into one byte.
  locate.options = static_cast<std::uint8_t>((options.case_insensitive ? kRemoteLocateCaseInsensitive : 0) |
                                             (options.partial ? kRemoteLocatePartial : 0));
  // The server writes the located record straight into current_.
  bool found = remote_->Locate(locate, current_);
  TakeRemoteState();
  return found;
}

void TDataCursor::RemoteSetRange(bool as_keys, std::span<const std::uint8_t> start, int start_field_count,
                                 std::span<const std::uint8_t> end, int end_field_count) {
  // In physical order the range call is silently ignored.
  if (Physical()) return;
  std::vector<std::uint8_t> start_key = RangeKey(as_keys, start, start_field_count, false);
  std::vector<std::uint8_t> end_key = RangeKey(as_keys, end, end_field_count, true);
  // An empty start or end is sent with field count 0. The built keys are kept locally with
  // range_active_ set.
  remote_->SetRange(start_key, start.empty() ? 0 : start_field_count, end_key, end.empty() ? 0 : end_field_count);
  range_start_ = std::move(start_key);
  range_end_ = std::move(end_key);
  range_active_ = true;
  TakeRemoteState();
}

void TDataCursor::RemoteCancelRange() {
  if (Physical()) return;
  remote_->CancelRange();
  range_active_ = false;
  TakeRemoteState();
}

void TDataCursor::RemotePost(const std::function<void()>& post) {
  CheckWritable();
  // If post throws, neither the BLOB follow-up nor the state refresh happens.
  post();
  PostedRemoteBlobs();
  TakeRemoteState();
}

void TDataCursor::RaiseNotRemote(const char* what) const {
  // The detail reads "<what> is not available in a remote session".
  table_->Engine().RaiseError(KILN_REMOTEINVREQUEST,
                              {.detail = std::string(what) + " is not available in a remote session",
                               .table = TableName()});
}

}  // namespace kiln
