// TRemoteCursorLink: the client's half of a cursor whose twin lives on the server.
//
// The link keeps what the client knows of its cursor: the last cursor state the
// server sent (position, counts, bookmark, BOF and EOF), the selected index slot, the
// table's description and the physical number of a record locked for an edit.
// Every request that carries a position sends the link's own bookmark, BOF and EOF,
// so that the server can line its cursor up first.
//
// Next and prior ask for `block size` records at once; the groups of a reply are
// handed out one per call from a copy of the reply. Any other request of the cursor
// drops what is left of the copy: those records stand for a position the cursor has
// since left.
//
// Results: Next, Prior and GetCurrent return 0, 8705, 8706, 8708 or 8709 as the
// server's cursor returned them; a failed result fills the caller's buffer with the
// blank record. Errors are raised by the connection (EKilnEngineError).
//
// Thread-safety: one thread at a time (the session's); each request holds the
// connection's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "remote/remote_cursor_blocks.h"
#include "remote/remote_database_link.h"

namespace kiln {

inline constexpr std::uint8_t kRemotePhysicalOrderSlot = 255;


class TRemoteCursorLink : public TRemoteCursorPort {
 public:
  explicit TRemoteCursorLink(TRemoteDatabaseLink& database, std::uint32_t block_size = 1);
  TRemoteCursorLink(const TRemoteCursorLink&) = delete;
  TRemoteCursorLink& operator=(const TRemoteCursorLink&) = delete;
  // Closes and frees the server's cursor; failures are not raised.
  ~TRemoteCursorLink() override;

  // Creates the server's cursor (140) and opens `table` on it (150).
  void Open(const std::string& table, bool exclusive, bool read_only) override;
  void Close() override;
  bool IsOpen() const { return open_; }
  std::int32_t Handle() const { return handle_; }

  const TRemoteTableDescription& Description() const override { return *description_; }
  std::size_t RecordSize() const { return record_size_; }
  // The description or the database's locking says read only.
  bool ReadOnly() const { return read_only_; }
  const TRemoteCursorState& State() const override { return state_; }
  // The index slot the opening selected (kRemotePhysicalOrderSlot: physical order).
  int OpenedSlot() const override { return slot_; }
  // A record locked by GetCurrent with check under the pessimistic protocol, or 0.
  std::int32_t EditLock() const { return edit_lock_; }

  std::uint32_t BlockSize() const override { return block_size_; }
  void SetBlockSize(std::uint32_t size) override { block_size_ = size == 0 ? 1 : size; }
  // Under the optimistic protocol an edit locks nothing the link needs to note.
  void SetPessimistic(bool pessimistic) { pessimistic_ = pessimistic; }

  void SelectIndex(const std::string& name) override;
  void First() override;
  void Last() override;
  void SetRecNo(std::int32_t number) override;
  std::uint16_t GetCurrent(std::span<std::uint8_t> buffer, bool check) override;
  std::uint16_t Next(std::span<std::uint8_t> buffer) override;
  std::uint16_t Prior(std::span<std::uint8_t> buffer) override;
  bool GotoBookmark(std::span<const std::uint8_t> bookmark, bool nearest) override;
  // `record_out`: receives the record found when not empty.
  bool FindKey(std::span<const std::uint8_t> key, std::int32_t field_count, bool nearest,
               std::uint16_t partial_length, std::span<std::uint8_t> record_out) override;
  bool Locate(const TRemoteLocate& locate, std::span<std::uint8_t> record_out) override;
  void SetRange(std::span<const std::uint8_t> start_key, std::int32_t start_fields,
                std::span<const std::uint8_t> end_key, std::int32_t end_fields) override;
  void CancelRange() override;
  void Resync() override;

  void Insert(std::span<const std::uint8_t> record, bool reposition,
              std::span<const TRemoteBlobValue> blobs) override;
  void Modify(std::span<const std::uint8_t> record, bool unlock, bool reposition,
              std::span<const TRemoteBlobValue> blobs) override;
  void Delete(std::span<const std::uint8_t> record, bool reposition) override;
  void CancelEdit() override;
  void Flush(bool force, bool trim, bool data_changed, bool index_changed, bool blob_changed) override;

  std::vector<std::uint8_t> OpenBlob(int field, std::span<std::uint8_t> record, std::uint8_t mode,
                                     bool release_at_post) override;
  void CloseBlob(int field, std::span<const std::uint8_t> record) override;
  void ReleaseBlobs(bool all) override;

  std::int64_t ServerVersion() const override { return connection_.ServerVersion(); }
  std::int32_t AddExpressionFilter(std::span<const std::uint8_t> stream,
                                   const TRemoteFilterOptions& options) override;
  void ActivateFilter(std::int32_t filter) override;
  void DeactivateFilter(std::int32_t filter) override;
  void DropFilter(std::int32_t filter) override;
  // The optimisation level the server gave the last expression filter.
  std::uint8_t LastFilterLevel() const { return last_filter_level_; }

  void LockTable();
  void UnlockTable();
  void UnlockRecord(std::int32_t number);

 private:
  TRemotePosition Position() const;
  void BeginCursorRequest(TRemoteExchange& exchange, bool with_position);
  void TakeState(TRemoteExchange& exchange);
  void SimpleMove(std::uint16_t code, bool with_position, const std::function<void(TRemoteMessageBuilder&)>& items = {});
  std::uint16_t Step(std::uint16_t code, std::span<std::uint8_t> buffer);
  // One group (result, state, record) of `reply` into the link and `buffer`.
  std::uint16_t ReadGroup(TRemoteMessageReader& reply, std::span<std::uint8_t> buffer);
  void ReadRecordInto(TRemoteMessageReader& reply, std::span<std::uint8_t> buffer);
  // `blobs` null: the request carries no BLOB items (a delete).
  void Post(std::uint16_t code, std::span<const std::uint8_t> record, std::optional<bool> unlock, bool reposition,
            std::optional<std::span<const TRemoteBlobValue>> blobs);
  bool ReadFound(TRemoteExchange& exchange, std::span<std::uint8_t> record_out);
  void FillBlank(std::span<std::uint8_t> buffer) const;
  void Free();
  void FilterRequest(std::uint16_t code, std::int32_t filter);

  TRemoteDatabaseLink& database_;
  TRemoteConnection& connection_;
  std::uint32_t block_size_;
  std::int32_t handle_ = 0;
  bool open_ = false;
  std::string table_;
  const TRemoteTableDescription* description_ = nullptr;
  std::vector<TFieldDefinition> fields_;  // decoded from the description
  std::size_t record_size_ = 0;
  bool read_only_ = false;
  int slot_ = 0;
  TRemoteCursorState state_;
  std::int32_t edit_lock_ = 0;
  bool pessimistic_ = true;
  std::uint8_t last_filter_level_ = 0;
  // What is left of the last next or prior reply, and the code it answered.
  std::optional<TRemoteMessageReader> reply_copy_;
  std::uint16_t reply_copy_code_ = 0;
};

}  // namespace kiln
