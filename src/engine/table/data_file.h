// TDataFile: the data file of a table (header, field definitions, records) over
// the block cache, one block per record slot.
//
// Layout: the 512-byte header at 0, the field definitions (768 bytes each) at 512,
// record n (1-based) at 512 + 768 x field count + (n - 1) x record size. The header
// and definitions are held in memory (TTableStructure) and are authoritative while
// the file is open; WriteHeader and WriteFieldDefinitions put them back.
//
// Opening checks the header (version 6, a known signature, at most 1,024 fields)
// and, for an encrypted table, finds the session password whose check value the
// header holds (the session's password callback may supply it; 10498 otherwise),
// copies it into the table's password and deciphers the definitions with it.
// Records of an encrypted table are enciphered on their way to disk (TRecord).
//
// Records: ReadRecord / WriteRecord copy whole record images in and out of the
// cache; InsertRecord and DeleteRecord apply the slot, free-chain and counter rules
// of the header (RecordID and auto-increment values with their wrap after
// 2,147,483,647, the record count). Index and BLOB maintenance belong to the
// callers.
//
// Errors are raised with the table name: header faults 8961, unreadable records
// 8962, old versions 12035, unknown versions and signatures 12036, a missing
// password 10498, a full table 9479.
//
// Thread-safety: none of its own; used under the table handle's serialisation.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/base/data_password.h"
#include "engine/file/buffered_file.h"
#include "engine/table/record.h"
#include "engine/table/table_structure.h"

namespace kiln {

class TDataSession;

// The header fields a new table takes from its creator.
struct TTableProperties {
  std::uint32_t locale_id = 0;
  std::uint16_t user_major_version = 0;
  std::uint16_t user_minor_version = 0;
  std::int32_t last_auto_inc = 0;
  std::int32_t blob_block_size = kDefaultBlobBlockSize;
  std::int32_t index_page_size = kDefaultIndexPageSize;
  std::string description;
  bool encrypted = false;
  std::string password;  // the text, for an encrypted table
};

class TDataFile : public TBufferedFile {
 public:
  // `password` is the table handle's own password entry: opening an encrypted
  // table fills it, and it enciphers the records. `session` supplies the known
  // passwords (null: none).
  TDataFile(TDataEngine& engine, TBufferedTable* table, TDataSession* session, TDataPassword& password);

  // The table name that errors carry.
  const std::string& TableName() const { return table_name_; }
  void SetTableName(std::string name) { table_name_ = std::move(name); }

  // Creates the file with a new header (version 6, the engine's signature digest,
  // next record number 1) marked changed and no fields. Nothing is written yet.
  void CreateNew() override;
  // Opens the file, reads and checks the header, finds the password of an
  // encrypted table, reads the definitions and resets the buffers. On failure the
  // file is closed again.
  void Open() override;
  // Takes header and field definitions from images another party read (a remote
  // table's description) without a file: the structure check of opening runs on them
  // (8961 for a layout that would make records unsafe to read).
  void LoadDescription(std::span<const std::uint8_t, kTableHeaderSize> header,
                       const std::vector<std::array<std::uint8_t, kFieldDefinitionSize>>& fields);

  // ---- Geometry and policy of the block cache
  std::unique_ptr<TBuffer> NewBuffer() override;
  [[noreturn]] void BuffersCorrupt() override;
  std::uint32_t DiskBlockSize() const override { return Header().record_size; }
  std::uint32_t BufferDataSize() const override { return Header().record_size; }
  std::uint64_t FirstBlockOffset() const override;
  std::uint32_t BlockCount() const override;
  std::uint32_t MaxBufferCount() const override;
  std::uint32_t ReadAheadWindow() const override;
  std::uint32_t ReadAheadCount(TBufferCursor* cursor, int direction) override;
  std::uint32_t RecentScanDepth() const override { return 4; }
  std::uint32_t GrowStep() const override { return 64; }
  // 9479 when the record count has reached the maximum record count or the file
  // has passed the maximum file size.
  void CheckCanGrow() override;
  // The next record number grows by one; the header is marked changed.
  void BlockAppended() override;

  // ---- Header and definitions
  std::uint32_t ChangeCount() const override { return static_cast<std::uint32_t>(Header().change_counter); }
  // Re-reads header and definitions from disk. When the record layout changed, the
  // cached records are dropped.
  void ReadHeader() override;
  // When forced or changed: the change counter advances, last updated takes the
  // current time, and the 512 bytes are written.
  void WriteHeader(bool force) override;
  // Marks the header changed (the change counter advances when it is written) and
  // the table written.
  void MarkHeaderChanged() override;
  // Re-reads the header; true when the change counter moved.
  bool HeaderChanged() override;
  // Writes the definitions when they changed (enciphered in an encrypted table);
  // flushes to disk when the table asks for forced flushes.
  void WriteFieldDefinitions();
  // Truncates after the definitions, drops the buffers and resets the counters.
  void Empty() override;

  TTableHeader& Header() { return structure_.Header(); }
  const TTableHeader& Header() const { return structure_.Header(); }
  const TTableStructure& Structure() const { return structure_; }
  const std::vector<TFieldDefinition>& Fields() const { return structure_.Fields(); }
  const TFieldDefinition* FieldByNumber(int number) const { return structure_.FieldByNumber(number); }
  const TFieldDefinition* FieldNamed(std::string_view name) const { return structure_.FieldNamed(name); }
  bool Encrypted() const { return Header().encrypted; }
  TDataPassword& Password() const { return password_; }

  // Sets the creator's header fields and marks the header changed. An encrypted
  // table adds the password to the session, takes it as the table's password and
  // stores its check value; an unencrypted one stores 16 zero bytes. A locale other
  // than 0 raises 15878.
  void SetTableProperties(const TTableProperties& properties);
  // Lays the fields out (TTableStructure::SetFieldDefinitions) and drops the cached
  // records, whose size may change.
  void SetFieldDefinitions(std::vector<TFieldDefinition> fields);
  void ChangeFieldAttributes(int number, const TFieldDefinition& attributes);
  // A new table's data file: CreateNew, the properties, the fields laid out and
  // checked as opening would check them, header and definitions written. The file
  // stays open; on failure it is closed and deleted.
  void CreateTableFile(const TTableProperties& properties, std::vector<TFieldDefinition> fields);

  // The checks of TTableStructure over the open file.
  void CheckStructure() const;
  bool Verify(const TRepairLog& log);
  // Fixes header and definitions, cuts a partial last record, and writes header
  // and definitions back.
  bool Repair(const TRepairLog& log);

  // ---- Records
  // A copy of record `record_number` (1..BlockCount) as held in memory.
  std::vector<std::uint8_t> ReadRecord(std::int32_t record_number);
  // The same into `image` (resized to the record size). A record not in the cache
  // is copied from the file's mapping and left out of the cache; where the file is
  // not mapped, the block is read together with the blocks `reader` asks to read
  // ahead in `direction`; when `reader` reports that the table changed on disk, the
  // one block is read alone (the reader's owner catches up with the change itself).
  void ReadRecord(std::int32_t record_number, std::vector<std::uint8_t>& image, TBufferCursor& reader,
                  int direction);
  // Replaces active record `record_number` (1..BlockCount) with `image` (record
  // size bytes); a deleted record raises 8708.
  void WriteRecord(std::int32_t record_number, std::span<const std::uint8_t> image);
  // Stores `image` as a new record: the next slot (head of the free chain, else
  // appended), a new RecordID, null auto-increment fields filled, status 0, a fresh
  // RecordHash; the record count grows. `image` is updated to what was stored.
  // Returns the record number.
  std::int32_t InsertRecord(std::span<std::uint8_t> image);
  // The same with the image's RecordID, RecordHash and auto-increment values as they
  // are (null ones stay null): only the status is set. The RecordID and
  // auto-increment counters take the record's values when they are larger (the
  // successor rule of TTableHeader); the record count grows.
  std::int32_t InsertRecordAsIs(std::span<std::uint8_t> image);
  // Stores `image` (record size bytes) unchanged in a new slot at the end of the
  // file, as a table is rebuilt; returns its record number. Only the next record
  // number follows; the other counters are the caller's.
  std::int32_t AppendRecord(std::span<const std::uint8_t> image);
  // Puts an active record at the head of the free chain; the record count drops.
  void DeleteRecord(std::int32_t record_number);
  // The RecordHash `image` should carry.
  TRecordHash RecordHash(std::span<const std::uint8_t> image) const;

 private:
  void ReadHeaderImage(TTableHeader& header);
  // Version, signature, field count and a record size that holds a record header.
  void CheckHeader(const TTableHeader& header);
  void ReadFieldDefinitions();
  void CheckRecordNumber(std::int32_t record_number);
  // Pinned record buffer of an existing or appended slot.
  TRecord& PinRecord(std::int32_t record_number);
  // Pinned record buffer of an existing slot, read as ReadRecord with a reader reads it.
  TRecord& PinRecord(std::int32_t record_number, TBufferCursor& reader, int direction);
  bool ForceFlush() const;

  TDataSession* session_;
  TDataPassword& password_;
  std::string table_name_;
  TTableStructure structure_;
};

// Unpins a buffer when it leaves scope.
class TBufferPin {
 public:
  explicit TBufferPin(TBuffer& buffer) : buffer_(buffer) {}
  ~TBufferPin() { buffer_.Unpin(); }
  TBufferPin(const TBufferPin&) = delete;
  TBufferPin& operator=(const TBufferPin&) = delete;

 private:
  TBuffer& buffer_;
};

}  // namespace kiln
