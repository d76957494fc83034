/*
 * Moves a record slot between disk and memory. Loading deciphers the buffer in place and then
 * writes its block number into the link; saving clears the link in the written image and then
 * enciphers it.
 */
#include "engine/table/record.h"

#include "engine/core/data_engine.h"
#include "engine/table/data_file.h"

namespace kiln {

TRecord::TRecord(TDataFile& file) : TBuffer(file) {}

TDataFile& TRecord::DataFile() const { return static_cast<TDataFile&>(File()); }

void TRecord::LoadFromDisk(const std::uint8_t* source) {
  TBuffer::LoadFromDisk(source);
  TDataFile& file = DataFile();
  if (file.Encrypted()) file.Engine().DecryptBuffer(file.Password().Context(), Bytes());
  View().AfterLoad(static_cast<std::int32_t>(BlockNumber()));
}

void TRecord::SaveToDisk(std::uint8_t* target) {
  TBuffer::SaveToDisk(target);
  std::span<std::uint8_t> image(target, Size());
  // This works on the image in target, so the cached buffer keeps its number.
  TRecordView(image).BeforeSave();
  TDataFile& file = DataFile();
  if (file.Encrypted()) file.Engine().EncryptBuffer(file.Password().Context(), image);
}

}  // namespace kiln
