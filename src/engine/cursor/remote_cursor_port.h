// TRemoteCursorPort: what a cursor of a remote session asks of its twin on the
// server. The remote layer implements it; the cursor forwards its operations to it
// and takes its position from the state the server sent last.
//
// Results of GetCurrent, Next and Prior are the local cursor's (0, 8705, 8706,
// 8708, 8709); failures are raised as EKilnEngineError.
//
// Thread-safety: one thread at a time (the session's).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/handle/remote_table_description.h"

namespace kiln {

// The server cursor's state after a request that can move or change it.
struct TRemoteCursorState {
  std::int32_t logical_position = 0;  // 1-based among the visible records; 0: none
  std::int32_t physical_position = 0;
  std::int32_t visible_count = 0;
  std::int32_t physical_count = 0;
  std::int32_t last_auto_inc = 0;
  double last_updated = 0;  // days since 1899-12-30
  std::int32_t record_count = 0;
  std::vector<std::uint8_t> bookmark;
  bool bof = true;
  bool eof = true;
};

struct TRemoteLocate {
  std::vector<std::uint16_t> field_numbers;  // at most 128
  std::vector<std::uint8_t> values;          // a record holding the values
  std::uint8_t options = 0;                  // bit 0: without regard to case, bit 1: partial
  std::uint16_t partial_length = 0;
};

// A BLOB value of the cursor that a post takes to the twin: the twin's handle of
// the opening, whether the opening goes with the post, and the whole value.
struct TRemoteBlobValue {
  std::uint32_t handle = 0;
  bool release_at_post = false;
  std::vector<std::uint8_t> value;
};

struct TRemoteFilterOptions {
  bool after_expressions = false;
  bool estimate_costs = true;
};

inline constexpr std::uint8_t kRemoteLocateCaseInsensitive = 1;
inline constexpr std::uint8_t kRemoteLocatePartial = 2;

class TRemoteCursorPort {
 public:
  virtual ~TRemoteCursorPort() = default;

  virtual void Open(const std::string& table, bool exclusive, bool read_only) = 0;
  virtual void Close() = 0;
  virtual const TRemoteTableDescription& Description() const = 0;
  virtual const TRemoteCursorState& State() const = 0;
  // The index slot the opening selected (255: physical order).
  virtual int OpenedSlot() const = 0;
  // How many records next and prior fetch per request (at least 1).
  virtual std::uint32_t BlockSize() const = 0;
  virtual void SetBlockSize(std::uint32_t size) = 0;

  virtual void SelectIndex(const std::string& name) = 0;
  virtual void First() = 0;
  virtual void Last() = 0;
  virtual void SetRecNo(std::int32_t number) = 0;
  virtual std::uint16_t GetCurrent(std::span<std::uint8_t> buffer, bool check) = 0;
  virtual std::uint16_t Next(std::span<std::uint8_t> buffer) = 0;
  virtual std::uint16_t Prior(std::span<std::uint8_t> buffer) = 0;
  virtual bool GotoBookmark(std::span<const std::uint8_t> bookmark, bool nearest) = 0;
  virtual bool FindKey(std::span<const std::uint8_t> key, std::int32_t field_count, bool nearest,
                       std::uint16_t partial_length, std::span<std::uint8_t> record_out) = 0;
  virtual bool Locate(const TRemoteLocate& locate, std::span<std::uint8_t> record_out) = 0;
  virtual void SetRange(std::span<const std::uint8_t> start_key, std::int32_t start_fields,
                        std::span<const std::uint8_t> end_key, std::int32_t end_fields) = 0;
  virtual void CancelRange() = 0;
  virtual void Resync() = 0;

  // `blobs`: the values with changes the twin's openings are to take first.
  virtual void Insert(std::span<const std::uint8_t> record, bool reposition,
                      std::span<const TRemoteBlobValue> blobs) = 0;
  virtual void Modify(std::span<const std::uint8_t> record, bool unlock, bool reposition,
                      std::span<const TRemoteBlobValue> blobs) = 0;
  virtual void Delete(std::span<const std::uint8_t> record, bool reposition) = 0;
  virtual void CancelEdit() = 0;
  virtual void Flush(bool force, bool trim, bool data_changed, bool index_changed, bool blob_changed) = 0;

  // BLOB values opened on the twin: the value comes back whole, and `record`'s field
  // then holds the twin's handle of the opening. Closing gives the opening back (the
  // caller puts the field's reference back itself).
  virtual std::vector<std::uint8_t> OpenBlob(int field, std::span<std::uint8_t> record, std::uint8_t mode,
                                             bool release_at_post) = 0;
  virtual void CloseBlob(int field, std::span<const std::uint8_t> record) = 0;
  virtual void ReleaseBlobs(bool all) = 0;

  // Filters kept by the twin; handles as the server gave them. `stream`: an
  // expression tree written for ServerVersion().
  virtual std::int64_t ServerVersion() const = 0;
  virtual std::int32_t AddExpressionFilter(std::span<const std::uint8_t> stream,
                                           const TRemoteFilterOptions& options) = 0;
  virtual void ActivateFilter(std::int32_t filter) = 0;
  virtual void DeactivateFilter(std::int32_t filter) = 0;
  virtual void DropFilter(std::int32_t filter) = 0;
};

}  // namespace kiln
