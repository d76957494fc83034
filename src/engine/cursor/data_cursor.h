// TDataCursor: one user's view of an open table: an index (or physical order), a
// position, an optional key range, and the record operations of that view.
//
// The cursor works on a shared table handle (TDataTable) and, for index order, on
// a page store: the table's index file, or another store given at construction.
// Without a page store the cursor can only use physical order. Opening on a table
// whose index file had to be created anew first rebuilds its primary index.
//
// Position: BOF and EOF mark the cracks before the first and after the last
// visible record; while either is set the cursor still remembers the neighbouring
// record, from which the next move starts. Both set: no current record. In index
// order a record is visible when its key lies inside the range (if one is set) and
// the record is live; in physical order every live record is visible. Active
// filters (SetVisibility) must pass it too; the cursor tells them its range and
// index, and walks their sorted key list of the visible records when they keep one.
//
// Change detection: every operation runs in a read section (or write section for
// changes). When the handle reports a change or the table's change counter moved
// since the cursor last looked, the cursor re-positions on the record it holds
// (by its key; by its number in physical order): a record that is gone puts the
// cursor on the nearest following one. A cursor that was at BOF (EOF) stays at
// BOF (EOF) of the changed table.
//
// Results: Next, Prior and GetCurrent return 0 or 8705 / 8706 / 8709 and never
// raise for these; failures raise EKilnEngineError through the engine.
//
// Record modification (data_cursor_modify.cpp): InitRecord, GetCurrent with
// check (starting an edit under the session's lock protocol), InsertRecord,
// ModifyRecord, DeleteRecord and CancelEdit, with field checks, unique checks
// (9729 naming the index; "Primary" for slot 0) and index maintenance. Every check
// that can fail runs before the first write. Starting an edit, an optimistic post
// and a delete accept the stored record only when it is live and has the caller's
// RecordHash and RecordID (a caller's copy without a RecordID: its hash alone), so
// an equal record that took a deleted one's slot is never changed in its place.
// When the text index has fields, their words follow every change
// (data_cursor_text.cpp). Each change fires the engine's
// before- and after-triggers; a failure goes to the engine's error event for the
// operation, which re-raises it, drops the change or runs it again
// (data_cursor_events.cpp). A cursor marked engine-internal fires neither.
//
// BuildIndex (data_cursor_build.cpp) adds an index to a table that holds records:
// the index file is copied to its backup first and restored from it when the build
// stops; duplicates of a unique index are deleted from the table or reported to the
// error callback; progress goes to the progress callback.
//
// BLOB values (data_cursor_blobs.cpp): a value of the record in a caller's buffer is
// opened into a buffer of the cursor (the field then holds its handle), read,
// written and truncated there, and written to the BLOB file when a record holding
// it is posted. Posting stores every changed value on the chain the stored record
// has now (or on a new chain for a new record), so that two records never share a
// chain; BLOB fields the post does not change keep the stored record's reference.
// Deleting a record frees its chains. CancelEdit drops the changes not posted.
//
// Thread-safety: one thread at a time (its session's).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/base/engine_hooks.h"
#include "engine/blob/blob_buffer_list.h"
#include "engine/cursor/cursor_visibility.h"
#include "engine/cursor/remote_cursor_port.h"
#include "engine/index/index_builder.h"
#include "engine/index/index_page_store.h"
#include "engine/index/index_tree.h"
#include "engine/index/index_walker.h"
#include "engine/index/key_layout.h"

namespace kiln {

class TDataTable;
class TDataDirectory;
class TDataFile;
class TIndexFile;
class TTextIndexer;
struct TTextFieldValue;
struct TIndexDescriptor;
struct TFieldDefinition;

inline constexpr int kPhysicalOrder = 255;

struct TCursorLocateOptions {
  bool case_insensitive = false;
  bool partial = false;  // a string value matches every text that begins with it
};

class TDataCursor : private TBufferCursor {
 public:
  // `indexes` may be null (physical order only); both must outlive the cursor.
  TDataCursor(TDataTable& table, TIndexPageStore* indexes);
  // On the index file of the table handle.
  explicit TDataCursor(TDataTable& table);
  ~TDataCursor();
  TDataCursor(const TDataCursor&) = delete;
  TDataCursor& operator=(const TDataCursor&) = delete;

  // Selects slot 0 (or physical order) and goes to First, without range or edit.
  // A closed cursor opens again the same way; one that gave its handle use back
  // takes a use of the table's handle again first (possibly a new handle: Table()
  // may change), failing as opening the table fails.
  void Open(bool physical_order_only = false);
  // Ends the cursor's work on its table: the edit lock, BLOB openings and filters
  // go, and a handle use taken for the cursor (TDataDirectory::OpenCursor) is given
  // back. Until it opens again only Open, IsOpen and destruction may be used;
  // destruction closes it too.
  void Close();
  bool IsOpen() const { return open_; }
  // The cursor holds one use of its table handle, taken from the directory by
  // `name` (`exclusive`): Close() gives it back and a later Open() takes one again.
  void HoldHandleUse(const std::string& name, bool exclusive);
  // In a remote session: the cursor works through its twin on the server, which
  // `remote` names (open on the table); the handle holds the described structure.
  void OpenRemote(std::unique_ptr<TRemoteCursorPort> remote);
  bool Remote() const { return remote_ != nullptr; }
  // The twin, for work the cursor has no operation for (filters); after a request
  // that moves the twin, RemoteStateChanged takes its new position.
  TRemoteCursorPort* RemotePort() const { return remote_.get(); }
  void RemoteStateChanged() { TakeRemoteState(); }
  // Records a remote cursor fetches per next or prior request (1 for a local one).
  std::uint32_t RemoteBlockSize() const { return remote_ ? remote_->BlockSize() : 1; }
  void SetRemoteBlockSize(std::uint32_t size) {
    if (remote_) remote_->SetBlockSize(size);
  }

  // A read-only cursor refuses edits, inserts and deletes (11013); so does every
  // cursor on a read-only handle.
  bool ReadOnly() const;
  void SetReadOnly(bool read_only) { read_only_ = read_only; }

  TDataTable& Table() const { return *table_; }
  const std::string& TableName() const;
  std::size_t RecordSize() const;

  // ---- Index selection
  int CurrentIndex() const { return slot_; }
  // Number of secondary indexes (slots 1..count hold them).
  int SecondaryCount() const;
  void SelectIndex(int slot);
  // 10022 naming `name` and the table when no slot 0..count has that name.
  void SelectIndexByName(const std::string& name);
  const TKeyLayout& KeyLayoutOf(int slot) const;
  // The stored definition of index `slot` (0..SecondaryCount()).
  const TIndexDescriptor& IndexDescriptorOf(int slot) const;

  // ---- Navigation
  void First();
  void Last();
  std::uint16_t Next(std::span<std::uint8_t> buffer);
  std::uint16_t Prior(std::span<std::uint8_t> buffer);
  // Without check: re-reads the current record. With check: starts an edit.
  std::uint16_t GetCurrent(std::span<std::uint8_t> buffer, bool check = false);
  bool Bof() const { return bof_; }
  bool Eof() const { return eof_; }
  // Puts the cursor in the cracks a peer's cursor reports (the remembered record
  // stays): a server lines its twin up with the client's position this way.
  void SetCrackFlags(bool bof, bool eof) {
    bof_ = bof;
    eof_ = eof;
  }
  // Physical record number of the current record (0 when none).
  std::int32_t CurrentRecordNumber() const;

  std::int64_t RecordCount();
  std::int64_t PhysicalRecordCount() const;
  std::int64_t GetRecNo();
  void SetRecNo(std::int64_t n);

  // ---- Bookmarks and searches
  // Bytes of a bookmark: the key length of the current index, 4 in physical order.
  std::size_t BookmarkSize() const;
  std::vector<std::uint8_t> GetBookmark() const;
  // Whether the record of `bookmark` exists and is visible; the position stays.
  bool CheckBookmark(std::span<const std::uint8_t> bookmark);
  bool GotoBookmark(std::span<const std::uint8_t> bookmark, bool nearest);
  int CompareBookmarks(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) const;
  // Positions on `key` (nearest: or the following key, else the last with EOF);
  // true when an equal key was found.
  bool FindKey(std::span<const std::uint8_t> key, bool nearest);
  bool GotoKey(bool as_key, std::span<const std::uint8_t> key_or_record, int field_count, int partial_length,
               bool nearest, std::span<std::uint8_t> record_out = {});
  // 8710 when the other cursor's current record is not found in this one's order.
  void GotoCursor(TDataCursor& other);
  bool Locate(const std::vector<int>& field_numbers, std::span<const std::uint8_t> values,
              TCursorLocateOptions options = {});

  // ---- Ranges
  // Bounds from record buffers (or keys); an empty start or end leaves that side
  // of the range open.
  void SetRange(bool as_keys, std::span<const std::uint8_t> start, int start_field_count,
                std::span<const std::uint8_t> end, int end_field_count);
  void CancelRange();
  bool RangeActive() const { return range_active_; }

  void Resync();

  // ---- Filters
  // The filters' verdict on records (null: none); must outlive its use here. An
  // open cursor tells it its current range and index at once.
  void SetVisibility(TCursorVisibility* visibility);
  // Navigation, RecNo and counts go through the filters' sorted key list of the
  // current index instead of the index (few records visible, no range).
  bool WalksOrderedList() const { return OrderedList() != nullptr; }
  // Records the data file may read ahead from the current one: in index order the
  // entries of the current leaf from the current one on whose record numbers follow
  // each other in `direction`; in physical order the whole window.
  std::uint32_t ReadAheadCount(int direction, std::uint32_t window) override;
  std::uint64_t ReadAheadRequests() const { return read_ahead_requests_; }

  // ---- Record modification
  void InitRecord(std::span<std::uint8_t> buffer) const;
  // Inserts the record of `buffer` (whose bytes 1..4 receive its record number).
  // `keep_header`: the buffer's RecordID (unless 0) and RecordHash are stored as they
  // are instead of a new RecordID and a cleared hash, e.g. when a record moves to
  // another table; the RecordID counter takes a larger kept value. `keep_auto_inc`:
  // null AutoInc fields stay null instead of taking the next counter value (values
  // given are kept either way, and a larger one raises the counter).
  // `skip_unique_check`: the caller vouches that no unique key is duplicated.
  // `compute_hash`: the RecordHash is computed from the record (otherwise it is the
  // kept one, or zero). Data sets insert with reposition and compute_hash only.
  void InsertRecord(std::span<std::uint8_t> buffer, bool reposition = true, bool keep_header = false,
                    bool keep_auto_inc = false, bool skip_unique_check = false, bool compute_hash = true);
  // Replaces the current record (the one the edit started on) with `buffer`'s values,
  // keeping its RecordID and computing its RecordHash. `unlock`: a pessimistic edit's
  // record lock goes with the post. `skip_unique_check` as for InsertRecord. Data sets
  // modify with unlock and reposition.
  void ModifyRecord(std::span<const std::uint8_t> buffer, bool unlock = true, bool reposition = true,
                    bool skip_unique_check = false);
  void DeleteRecord(std::span<const std::uint8_t> buffer, bool reposition = true);
  void CancelEdit();
  void FlushTable(bool force, bool trim, bool data_changed, bool index_changed, bool blob_changed);

  // A cursor the engine makes for its own work fires no triggers and no error events.
  void SetEngineInternal(bool internal) { engine_internal_ = internal; }
  bool EngineInternal() const { return engine_internal_; }

  // The text of a Memo field of a record image (nullopt: null or unknown), for the
  // text index. Without a source the value the field's reference names in the BLOB
  // file is read.
  using MemoTextSource = std::function<std::optional<std::string>(int field_number, std::span<const std::uint8_t> record)>;
  void SetMemoTextSource(MemoTextSource source) { memo_text_ = std::move(source); }

  // ---- Building an index on a table that holds records
  // Called with each failing record of a build and the error; answers whether the
  // record is deleted and the build goes on, or the build stops.
  using BuildErrorCallback = std::function<BuildErrorAction(std::int32_t record, const EKilnEngineError& error)>;
  void SetErrorCallback(BuildErrorCallback callback) { error_callback_ = std::move(callback); }
  // Percentages 0..100 of a build, in the session's progress steps.
  void SetProgressCallback(std::function<void(int percent)> callback) { progress_callback_ = std::move(callback); }
  // Stores `definition` as the primary index (`primary`) or as a new secondary index
  // and fills it from every live record. A duplicate key of a unique index deletes
  // the record when `delete_duplicates` (its keys, words, BLOBs and slot); otherwise
  // 9729 goes to the error callback (raised without one). The index file is backed
  // up first (table name + the index backup extension) and restored when the build
  // stops or fails; the backup is deleted afterwards. Records are deleted only once
  // the build has succeeded, so a stopped build changes nothing. Returns false when
  // the error callback stopped the build. Afterwards the previous index is selected
  // again (range cleared) and the cursor is at First. The cursor's index store must
  // be an index file.
  bool BuildIndex(const TIndexDescriptor& definition, bool primary, bool delete_duplicates);

  // ---- BLOB values of a record buffer (`field` is a field number)
  // Opens the value (or counts one more opening) and returns its length; the field
  // then holds the handle. A value rewritten since the record was read is taken from
  // the record as it is now (8708 when the record is gone).
  std::uint32_t OpenBlob(int field, std::span<std::uint8_t> record, TBlobOpenMode mode,
                         bool release_at_post = false);
  std::uint32_t ReadBlob(int field, std::span<const std::uint8_t> record, std::uint32_t offset,
                         std::uint32_t count, std::uint8_t* target);
  // Read-write openings only; others do nothing.
  void WriteBlob(int field, std::span<std::uint8_t> record, std::uint32_t offset,
                 std::span<const std::uint8_t> bytes);
  void TruncateBlob(int field, std::span<std::uint8_t> record, std::uint32_t length);
  std::uint32_t BlobLength(int field, std::span<const std::uint8_t> record);
  // One opening less; the last puts the value's reference back into `record`.
  void CloseBlob(int field, std::span<std::uint8_t> record);
  // Opens every BLOB of `record` for writing, released at post, and empties it.
  void FreeRecordBlobs(std::span<std::uint8_t> record);
  // Frees the openings made for the engine's own work (every opening when `all`).
  void ReleaseBlobs(bool all);
  std::size_t OpenBlobCount() const { return blobs_ ? blobs_->Count() : 0; }

 private:
  class ReadSection;
  class WriteSection;

  // The remote forms of the operations (data_cursor_remote.cpp).
  void ReopenRemote();
  void TakeRemoteState();
  std::uint16_t RemoteResult(std::uint16_t result, std::span<std::uint8_t> buffer);
  // Reads through `read` into `buffer` (or, when empty, into the cursor only).
  std::uint16_t RemoteRead(std::span<std::uint8_t> buffer,
                           const std::function<std::uint16_t(std::span<std::uint8_t>)>& read);
  void RemoteSelect(int slot);
  bool RemoteFind(std::span<const std::uint8_t> key, int field_count, int partial_length,
                  std::span<std::uint8_t> record_out);
  bool RemoteLocate(const std::vector<int>& field_numbers, std::span<const std::uint8_t> values,
                    TCursorLocateOptions options);
  void RemoteSetRange(bool as_keys, std::span<const std::uint8_t> start, int start_field_count,
                      std::span<const std::uint8_t> end, int end_field_count);
  void RemoteCancelRange();
  void RemotePost(const std::function<void()>& post);
  // BLOB values through the twin: the value is kept here from its opening to its
  // last closing or its post (data_cursor_remote_blobs.cpp).
  struct TRemoteBlob {
    std::uint32_t handle = 0;
    std::vector<std::uint8_t> field_bytes;  // the field's flag and reference before the opening
    std::vector<std::uint8_t> value;
    int openings = 0;
    bool writable = false;
    bool modified = false;
    bool release_at_post = false;
  };
  std::uint32_t RemoteOpenBlob(int field, std::span<std::uint8_t> record, TBlobOpenMode mode, bool release_at_post);
  // The value `record`'s field names by its handle; 10030 when it names none.
  TRemoteBlob& RemoteBlobOf(int field, std::span<const std::uint8_t> record);
  std::uint32_t RemoteReadBlob(int field, std::span<const std::uint8_t> record, std::uint32_t offset,
                               std::uint32_t count, std::uint8_t* target);
  void RemoteWriteBlob(int field, std::span<std::uint8_t> record, std::uint32_t offset,
                       std::span<const std::uint8_t> bytes);
  void RemoteTruncateBlob(int field, std::span<std::uint8_t> record, std::uint32_t length);
  void RemoteCloseBlob(int field, std::span<std::uint8_t> record);
  void RemoteReleaseBlobs(bool all);
  // The changed values a post takes along; PostedRemoteBlobs forgets what it released.
  std::vector<TRemoteBlobValue> RemoteBlobsToPost() const;
  void PostedRemoteBlobs();
  [[noreturn]] void RaiseNotRemote(const char* what) const;

  bool Physical() const { return slot_ == kPhysicalOrder; }
  TDataFile& Data() const;
  bool SkipsLocking() const;
  KeyCompare CompareOf(int slot) const;
  void LoadLayouts();
  void TakeHandleUse();
  void RebuildPrimaryIndex();
  void Select(int slot);

  // Change detection.
  std::uint32_t ChangeCounter() const;
  void CheckChanged(bool reported);
  void Synchronise();

  // Positioning primitives: each places the cursor on a visible record and
  // returns true, or returns false with the position unchanged.
  bool ToFirstVisible();
  bool ToLastVisible();
  bool StepVisible(int direction);
  void PrefetchAhead(int direction);
  bool ToVisibleAtLeast(std::span<const std::uint8_t> key);
  bool ToPhysicalAtLeast(std::int32_t number);
  bool ToPhysicalAtMost(std::int32_t number);
  // Reads record `number` (read-ahead in `direction` where it comes through the
  // cache) and keeps the image for the LoadCurrent that follows in the same operation.
  bool IsLive(std::int32_t number, int direction = kReadNone);
  // The kept image no longer stands for the file (start of an operation, a write).
  void ForgetKeptImage() { kept_number_ = 0; }
  // Live and, with filters active, passed by them.
  bool IsShown(std::int32_t number, int direction = kReadNone);
  // The buffer layer asks before it reads; the read section looked for changes by
  // others when the operation began.
  bool TableChangedOnDisk() override { return false; }
  bool Filtered() const { return visibility_ != nullptr && visibility_->Active(); }

  // Filters (data_cursor_filters.cpp): the range and index reports, and the
  // primitives over the sorted key list. The list versions return nullopt when the
  // list does not apply, and the caller walks the index instead.
  void ReportRange();
  void ReportIndex();
  const std::vector<KeyBytes>* OrderedList() const;
  bool ToListElement(const std::vector<KeyBytes>& list, std::size_t position);
  std::size_t ListPositionOf(const std::vector<KeyBytes>& list) const;
  std::optional<bool> ListToFirst();
  std::optional<bool> ListToLast();
  std::optional<bool> ListToAtLeast(std::span<const std::uint8_t> key);
  std::optional<bool> ListStep(int direction);
  std::optional<std::int64_t> ListRecNo();
  bool ListSetRecNo(std::int64_t n);
  bool KeyInRange(KeyView key) const;
  bool EntryVisible();
  void SetNoRecord();
  void LoadCurrent(int direction = kReadNone);
  void PositionAfterChange(bool was_bof, bool was_eof, bool had_record);
  void CopyOut(std::span<std::uint8_t> buffer) const;
  void ClearOut(std::span<std::uint8_t> buffer) const;
  std::vector<std::uint8_t> KeyOfRecord(int slot, std::span<const std::uint8_t> record) const;
  std::vector<std::uint8_t> BuildSearchKey(std::span<const std::uint8_t> record, int field_count,
                                           int partial_length, std::size_t& compared, bool as_end) const;
  std::vector<std::uint8_t> RangeKey(bool as_keys, std::span<const std::uint8_t> source, int field_count,
                                     bool as_end) const;
  void RecomputeBounds();
  // The first index whose leading key fields are the located fields (with the
  // asked case rule for strings), or -1.
  int IndexForLocate(const std::vector<int>& field_numbers, TCursorLocateOptions options) const;
  // Locate through that index; nullopt when no index serves.
  std::optional<bool> LocateByIndex(const std::vector<int>& field_numbers, std::span<const std::uint8_t> values,
                                    TCursorLocateOptions options);
  static std::vector<std::uint8_t> GetBookmarkOf(std::int32_t number);

  // Modification helpers.
  void CheckRecordSize(std::size_t size) const;
  void CheckWritable() const;
  std::string IndexNameForErrors(int slot) const;
  void CheckUnique(std::span<const std::uint8_t> work, std::span<const std::uint8_t> old_record);
  // An insert's unique check: the place of each unique key, by slot, for InsertKeys.
  std::vector<TIndexTree::KeyPlace> CheckUniqueForInsert(std::span<const std::uint8_t> work);
  void RaiseKeyViolation(int slot);
  // `places` (by slot, may be short or empty): where keys were found not to exist.
  void InsertKeys(std::span<const std::uint8_t> record, std::vector<TIndexTree::KeyPlace> places = {});
  void ReplaceKeys(std::span<const std::uint8_t> old_record, std::span<const std::uint8_t> new_record, bool& changed);
  void RemoveKeys(std::span<const std::uint8_t> record);
  void LockOrRaise(std::int32_t number);
  void UnlockEditLock();
  void PositionOn(std::span<const std::uint8_t> record);

  // The flags of an insert, in InsertRecord's order.
  struct InsertFlags {
    bool reposition, keep_header, keep_auto_inc, skip_unique_check, compute_hash;
  };

  // The single attempts of the changes, with their triggers (data_cursor_modify.cpp).
  void InsertOnce(std::span<std::uint8_t> buffer, const InsertFlags& flags);
  void ModifyOnce(std::span<const std::uint8_t> buffer, bool unlock, bool reposition, bool skip_unique_check);
  void DeleteOnce(std::span<const std::uint8_t> buffer, bool reposition);
  void WriteInsert(std::span<std::uint8_t> buffer, const InsertFlags& flags);
  void WriteModify(std::span<const std::uint8_t> buffer, bool unlock, bool reposition, bool skip_unique_check);
  void WriteDelete(std::span<const std::uint8_t> buffer, bool reposition);
  std::int32_t RecordToModify() const;

  // Triggers and error events (data_cursor_events.cpp).
  void FireTrigger(TTriggerKind kind, std::int32_t number, std::span<const std::uint8_t> old_record,
                   std::span<std::uint8_t> new_record);
  // Runs `attempt` until it succeeds, the error event drops it or the error is raised.
  void RunWithErrorEvent(TModifyOperation operation, std::span<const std::uint8_t> buffer, std::int32_t number,
                         const std::function<void()>& attempt);

  // Text index maintenance (data_cursor_text.cpp).
  bool HasTextIndex() const;
  TTextIndexer MakeTextIndexer() const;
  std::vector<TTextFieldValue> TextFieldValues(std::span<const std::uint8_t> record) const;
  void AddTextWords(std::span<const std::uint8_t> record);
  void RemoveTextWords(std::span<const std::uint8_t> record);
  std::optional<std::string> StoredMemoText(const TFieldDefinition& field, std::span<const std::uint8_t> record) const;
  // The text values of the stored record, taken before a modification writes
  // anything (its BLOB values included); empty without a text index.
  std::vector<TTextFieldValue> TextBeforeChange(std::span<const std::uint8_t> stored) const;
  // True when a word changed.
  bool UpdateTextWords(const std::vector<TTextFieldValue>& old_values, std::span<const std::uint8_t> new_record);

  // Index building (data_cursor_build.cpp).
  bool FillNewIndex(TIndexFile& file, int slot, bool delete_duplicates, std::vector<std::int32_t>& deleted);
  // Removes a record from the table as a duplicate of the index in `new_slot`: its
  // keys from every other index, its words, its BLOBs and its slot. True when a
  // BLOB was freed.
  bool DeleteDuplicate(std::int32_t number, int new_slot);

  // BLOB steps of a change; each returns true when the BLOB file changed.
  bool HasBlobFields() const;
  TBlobBufferList& Blobs();
  // Before `work` is stored over `stored` (empty for a new record).
  bool PostBlobs(std::span<std::uint8_t> work, std::span<const std::uint8_t> stored);
  void BindBlobsForPost(std::span<std::uint8_t> work, std::span<const std::uint8_t> stored);
  // 8963 when a value of another record than `number` has changes not posted: the
  // post-time steps would have to write it. Run before the first write of a delete.
  void CheckPendingBlobsOf(std::int32_t number) const;
  // Frees the chains of the stored record `stored` about to be deleted.
  bool FreeStoredBlobs(std::span<const std::uint8_t> stored);
  // After a post: fields of `buffer` whose values were released take `stored`'s references.
  void RestoreReleasedBlobs(std::span<std::uint8_t> buffer, std::span<const std::uint8_t> stored) const;

  TDataTable* table_;
  TIndexPageStore* indexes_;
  bool indexes_from_table_ = false;  // the handle's index file (follows a reopened handle)
  TDataDirectory* use_directory_ = nullptr;  // where the handle use comes from
  std::string use_name_;
  bool use_exclusive_ = false;
  int slot_ = 0;
  std::vector<TKeyLayout> layouts_;  // slot 0..secondary count
  std::unique_ptr<TIndexWalker> walker_;
  std::int32_t physical_ = 0;  // physical order: the current record number
  bool bof_ = true;
  bool eof_ = true;
  bool open_ = false;
  bool read_only_ = false;
  bool holds_handle_use_ = false;
  // Set after a change took the remembered record away: the cursor stands on the
  // record that followed it, and the next forward move returns that record.
  bool on_crack_ = false;
  std::vector<std::uint8_t> current_;
  std::vector<std::uint8_t> step_from_;  // where a key-order step started, to return to
  std::vector<std::uint8_t> kept_image_;  // the last record IsLive read, while kept_number_ != 0
  std::int32_t kept_number_ = 0;
  std::vector<std::uint8_t> before_image_;
  bool range_active_ = false;
  std::vector<std::uint8_t> range_start_;
  std::vector<std::uint8_t> range_end_;
  std::int64_t first_bound_ = 0;
  std::int64_t last_bound_ = 0;
  std::uint32_t counter_ = 0;
  std::int32_t edit_lock_ = 0;  // record locked for a pessimistic edit
  bool record_lock_read_ = false;  // a record lock left the table read lock to this operation
  std::uint64_t read_ahead_requests_ = 0;
  TCursorVisibility* visibility_ = nullptr;
  std::size_t list_position_ = 0;  // element of the sorted key list last positioned on
  bool engine_internal_ = false;
  MemoTextSource memo_text_;
  BuildErrorCallback error_callback_;
  std::function<void(int)> progress_callback_;
  std::unique_ptr<TBlobBufferList> blobs_;  // created with the first BLOB operation
  std::unique_ptr<TRemoteCursorPort> remote_;  // set in a remote session
  std::map<int, TRemoteBlob> remote_blobs_;     // by field number
};

}  // namespace kiln
