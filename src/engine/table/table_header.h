// TTableHeader: the 512-byte header at the start of a table data file, decoded.
//
// Layout (little-endian): change counter @0 (int32), reserved @4, version @8 (6),
// signature digest @9 (16), first free record @25, next record number @29, last
// RecordID @33, last auto-increment value @37, record count @41 (all int32), record
// size @45, field count @47, BLOB field count @49 (uint16), BLOB block size @51, BLOB
// change counter @55, index page size @59 (int32), last updated @63 (double, the
// date-time minus 693,594.0), description @71 (length byte + at most 100), encrypted
// @172, password check value @173 (16), locale id @189 (uint32), user major @193 and
// minor @195 version (uint16), header-modified flag @197, reserved zero to 512.
//
// Besides the byte image the struct carries the counter and free-chain rules the data
// file applies on insert and delete, so that the file class itself only does I/O.
// The counters RecordID, auto-increment and BLOB stamp share one successor rule: the
// value after 2,147,483,647 is 1.
//
// Thread-safety: a plain value; callers serialise access to a shared instance.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "platform/date_time.h"

namespace kiln {

class TDataEngine;

using TSignatureDigest = std::array<std::uint8_t, 16>;

inline constexpr std::size_t kTableHeaderSize = 512;
inline constexpr std::uint8_t kTableFormatVersion = 6;
inline constexpr int kMaxFieldCount = 1024;
inline constexpr int kMaxBlobFieldCount = 128;
inline constexpr int kMaxRecordSize = 65534;
inline constexpr std::size_t kMaxTableDescription = 100;
// Stored "last updated" = date-time - kLastUpdatedBias.
inline constexpr double kLastUpdatedBias = 693594.0;
// Sizes a new table takes when its creator gives none.
inline constexpr std::int32_t kDefaultIndexPageSize = 4096;
inline constexpr std::int32_t kDefaultBlobBlockSize = 512;

// The digest of the empty engine signature: 8abe8e592364cb403d71d2e3bc64d001.
extern const TSignatureDigest kBuiltInSignatureDigest;

struct TTableHeader {
  std::int32_t change_counter = 0;
  std::uint8_t version = kTableFormatVersion;
  TSignatureDigest signature{};
  std::int32_t first_free_record = 0;
  std::int32_t next_record_number = 1;
  std::int32_t last_record_id = 0;
  std::int32_t last_auto_inc = 0;
  std::int32_t record_count = 0;
  std::uint16_t record_size = 0;
  std::uint16_t field_count = 0;
  std::uint16_t blob_field_count = 0;
  std::int32_t blob_block_size = 0;
  std::int32_t blob_change_counter = 0;
  std::int32_t index_page_size = 0;
  double last_updated_stored = 0;  // as stored: the date-time minus kLastUpdatedBias
  std::string description;         // at most 100 characters are written
  bool encrypted = false;
  std::array<std::uint8_t, 16> password_check{};
  std::uint32_t locale_id = 0;
  std::uint16_t user_major_version = 0;
  std::uint16_t user_minor_version = 0;
  // The header was changed in memory and waits to be written. Written at 197; a
  // decoded header always starts unmodified.
  bool modified = false;

  // A new table's header: version 6, the given signature, next record number 1,
  // default BLOB block and index page sizes, marked modified.
  static TTableHeader CreateNew(const TSignatureDigest& signature);

  // Exact 512-byte image. Texts longer than their area are cut.
  void Encode(std::span<std::uint8_t, kTableHeaderSize> out) const;
  static TTableHeader Decode(std::span<const std::uint8_t, kTableHeaderSize> image);

  // The opening checks of a header just read: a version byte 0..5 raises 12035 and
  // any other version but 6 raises 12036; a signature that is neither `configured`
  // nor `built_in` raises 12036; a field count above 1,024 raises 8961.
  void CheckOnOpen(const TSignatureDigest& configured, const TSignatureDigest& built_in, TDataEngine& engine,
                   const std::string& table) const;

  TDateTime LastUpdated() const { return last_updated_stored + kLastUpdatedBias; }
  void SetLastUpdated(TDateTime value) { last_updated_stored = value - kLastUpdatedBias; }

  // Before a write: the change counter advances (two's-complement wrap) and the
  // last-updated stamp takes `now`.
  void StampWrite(TDateTime now);
  void IncrementChangeCounter();

  // Empties the table: counters and chain reset, next record number 1, modified.
  void Empty();

  // The successor rule of every counter: value + 1, and 1 after 2,147,483,647.
  static std::int32_t Successor(std::int32_t value);

  // RecordID and auto-increment: the value a new record gets, and the commit after
  // the record is stored. Commit keeps the larger of the counter and the value,
  // except that the counter's own successor is always taken, so that the value
  // handed out after a wrap (1) becomes the counter instead of being lost to max.
  std::int32_t NextRecordId() const { return Successor(last_record_id); }
  void CommitRecordId(std::int32_t id) { Commit(last_record_id, id); }
  std::int32_t NextAutoIncValue() const { return Successor(last_auto_inc); }
  void CommitAutoIncValue(std::int32_t value) { Commit(last_auto_inc, value); }
  // Advances the BLOB change counter and returns the stamp for a value being written.
  std::int32_t NextBlobStamp();

  // Free chain. The slot the next insert takes: the head of the chain when there is
  // one, else the append position (next record number).
  std::int32_t NextSlot() const { return first_free_record != 0 ? first_free_record : next_record_number; }
  bool NextSlotAppends() const { return first_free_record == 0; }
  // Claims NextSlot() when it appends: next record number grows by one. Returns 0,
  // changing nothing, when the number cannot grow.
  std::int32_t TakeAppendSlot();
  // Claims the head of the chain, whose stored image is `head` (status and link as
  // on disk). Returns 0, changing nothing, when the chain is corrupt: the head is not
  // marked deleted or links to a number outside 0..next record number - 1.
  std::int32_t TakeFreeSlot(std::span<const std::uint8_t> head);
  // Puts the record `record_number` at the head of the chain: its image gets status
  // 1 and links to the former head. The image holds at least the 25-byte record
  // header.
  void FreeSlot(std::int32_t record_number, std::span<std::uint8_t> image);

 private:
  static void Commit(std::int32_t& counter, std::int32_t value);
};

}  // namespace kiln
