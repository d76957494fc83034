// TRecord: the cached buffer of one record slot of a table data file.
//
// In memory a record is always plain and an active record carries its own physical
// record number in bytes 1..4; on disk an active record has 0 there and, in an
// encrypted table, the whole record image is enciphered as one buffer with the
// table's password (the trailing record size mod 8 bytes stay plain).
//
// Thread-safety: none; used under the table handle's serialisation.
#pragma once

#include <span>

#include "engine/file/buffer.h"
#include "engine/table/record_view.h"

namespace kiln {

class TDataFile;

class TRecord : public TBuffer {
 public:
  explicit TRecord(TDataFile& file);

  // Deciphers (encrypted tables) and puts the record's number into an active record.
  void LoadFromDisk(const std::uint8_t* source) override;
  // Writes the disk form and enciphers it (encrypted tables).
  void SaveToDisk(std::uint8_t* target) override;

  std::span<std::uint8_t> Bytes() { return {Data(), Size()}; }
  std::span<const std::uint8_t> Bytes() const { return {Data(), Size()}; }
  TRecordView View() { return TRecordView(Bytes()); }
  TConstRecordView View() const { return TConstRecordView(Bytes()); }

  std::uint8_t Status() const { return View().Status(); }
  std::int32_t Link() const { return View().Link(); }
  std::int32_t RecordID() const { return View().RecordID(); }
  TRecordHash RecordHash() const { return View().RecordHash(); }

 private:
  TDataFile& DataFile() const;
};

}  // namespace kiln
