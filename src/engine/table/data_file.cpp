/*
 * Manages a table's data file on top of the buffered file. The file holds a table header at offset
 * 0, the field definitions image right behind it, then fixed-size record slots served as TRecord
 * buffers. structure_ holds the decoded header and definitions; opening, creating, repairing and
 * redefining fields rebuild it and then call ResetBuffers so buffers match the record size. Record
 * access pins a slot's buffer through PinRecord. Inserts reuse the head of the free chain or take
 * next_record_number, and each header change is only marked until WriteHeader.
 */
#include "engine/table/data_file.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "engine/base/image_bytes.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/table/table_error.h"
#include "platform/date_time.h"

namespace kiln {

namespace {

constexpr std::uint32_t kDataBufferAllowance = 36;

// Negative engine settings count as 0 before they reach MaxBufferCountFor.
std::uint32_t NonNegative(std::int32_t value) { return value < 0 ? 0u : static_cast<std::uint32_t>(value); }

}  // namespace

TDataFile::TDataFile(TDataEngine& engine, TBufferedTable* table, TDataSession* session, TDataPassword& password)
    : TBufferedFile(engine, table), session_(session), password_(password) {}

// ---- Opening and creating

void TDataFile::CreateNew() {
  TBufferedFile::CreateNew();
  // The header is built fresh from the engine's signature digest; buffers are reset only after
  // structure_ exists, so they take its record size.
  structure_ = TTableStructure(TTableHeader::CreateNew(Engine().SignatureDigest()));
  ResetBuffers();
}

void TDataFile::Open() {
  TBufferedFile::Open();
  // Any failure once the file is open closes it before rethrowing, so Open leaves no half-open
  // file behind.
  try {
    TTableHeader header;
    ReadHeaderImage(header);
    CheckHeader(header);
    if (header.encrypted) {
      // An encrypted table needs a session to find the password by the header's check value.
      // Without a session it is refused before the field definitions, which are decrypted with
      // that password, are read.
      if (session_ == nullptr) RaiseTableError(Engine(), KILN_NOTSUFFTABLERIGHTS, table_name_);
      password_.CopyFrom(session_->FindTablePassword(header.password_check, table_name_));
    }
    structure_ = TTableStructure(header);
    ReadFieldDefinitions();
    ResetBuffers();
  } catch (...) {
    Close();
    throw;
  }
}

void TDataFile::ReadHeaderImage(TTableHeader& header) {
  std::array<std::uint8_t, kTableHeaderSize> image;
  // A short read at offset 0 means the file cannot hold a whole header.
  if (ReadAt(0, image.data(), kTableHeaderSize, true) < kTableHeaderSize)
    RaiseTableError(Engine(), KILN_HEADERCORRUPT, table_name_);
  header = TTableHeader::Decode(image);
}

void TDataFile::CheckHeader(const TTableHeader& header) {
  header.CheckOnOpen(Engine().SignatureDigest(), kBuiltInSignatureDigest, Engine(), table_name_);
  // Every record starts with its 25-byte record header; a smaller record size
  // would make each record slot unreadable (and a size of 0 a file of no records).
  if (header.record_size < kRecordHeaderSize) RaiseTableError(Engine(), KILN_HEADERCORRUPT, table_name_);
}

void TDataFile::ReadFieldDefinitions() {
  // With field_count 0 the image is empty and nothing is read.
  std::uint32_t size = static_cast<std::uint32_t>(Header().field_count) * kFieldDefinitionSize;
  std::vector<std::uint8_t> image(size);
  if (size > 0 && ReadAt(kTableHeaderSize, image.data(), size, true) < size)
    RaiseTableError(Engine(), KILN_HEADERCORRUPT, table_name_);
  if (Encrypted()) Engine().DecryptBuffer(password_.Context(), image);
  structure_.LoadFieldDefinitions(image);
  // Clearing the flag keeps WriteFieldDefinitions from writing back what was just read.
  structure_.SetFieldsChanged(false);
}

void TDataFile::LoadDescription(std::span<const std::uint8_t, kTableHeaderSize> header,
                                const std::vector<std::array<std::uint8_t, kFieldDefinitionSize>>& fields) {
  // The described structure is built and checked aside; structure_ is replaced only once the field
  // count matches and CheckStructure passes.
  TTableStructure described(TTableHeader::Decode(header));
  if (fields.size() != described.Header().field_count) RaiseTableError(Engine(), KILN_HEADERCORRUPT, table_name_);
  std::vector<std::uint8_t> image;
  image.reserve(fields.size() * kFieldDefinitionSize);
  for (const auto& field : fields) image.insert(image.end(), field.begin(), field.end());
  described.LoadFieldDefinitions(image);
  described.SetFieldsChanged(false);
  described.CheckStructure(Engine(), table_name_);
  structure_ = std::move(described);
}

// ---- Geometry and policy

std::unique_ptr<TBuffer> TDataFile::NewBuffer() { return std::make_unique<TRecord>(*this); }

void TDataFile::BuffersCorrupt() { RaiseTableError(Engine(), KILN_FILECORRUPT, table_name_); }

std::uint64_t TDataFile::FirstBlockOffset() const {
  return static_cast<std::uint64_t>(structure_.FirstRecordOffset());
}

std::uint32_t TDataFile::BlockCount() const {
  // Record numbers run from 1 to next_record_number - 1: 5 gives slots 1 … 4, and 1 or less gives
  // none.
  return Header().next_record_number > 1 ? static_cast<std::uint32_t>(Header().next_record_number - 1) : 0u;
}

std::uint32_t TDataFile::MaxBufferCount() const {
  const TEngineSettings& settings = Engine().Settings();
  return MaxBufferCountFor(NonNegative(settings.max_table_data_buffer_size),
                           NonNegative(settings.max_table_data_buffer_count), BufferDataSize(), kDataBufferAllowance);
}

// Half the buffer limit, at least 1: a limit of 1 gives 0, which is raised to 1.
std::uint32_t TDataFile::ReadAheadWindow() const { return std::max<std::uint32_t>(1, MaxBufferCount() / 2); }

std::uint32_t TDataFile::ReadAheadCount(TBufferCursor* cursor, int direction) {
  // Without a cursor only the requested block is read.
  return cursor != nullptr ? cursor->ReadAheadCount(direction, ReadAheadWindowInUse()) : 1;
}

void TDataFile::CheckCanGrow() {
  const TEngineLimits& limits = Engine().Limits();
  // Growth is refused once record_count reaches the record limit or the file end lies past the
  // size limit.
  if (Header().record_count >= limits.max_record_count || EndOfFile() > limits.max_file_size)
    RaiseTableError(Engine(), KILN_TABLEFULL, table_name_);
}

void TDataFile::BlockAppended() {
  // TakeAppendSlot returning 0 means no record number is left.
  if (Header().TakeAppendSlot() == 0) RaiseTableError(Engine(), KILN_TABLEFULL, table_name_);
  MarkHeaderChanged();
}

// ---- Header and definitions

void TDataFile::ReadHeader() {
  TTableHeader header;
  ReadHeaderImage(header);
  CheckHeader(header);
  // Only a changed record size or field count invalidates the buffers: they are dropped before the
  // header is replaced and rebuilt after the new definitions are read.
  bool layout_changed =
      header.record_size != Header().record_size || header.field_count != Header().field_count;
  if (layout_changed) DiscardAll();
  Header() = header;
  ReadFieldDefinitions();
  if (layout_changed) ResetBuffers();
}

void TDataFile::WriteHeader(bool force) {
  if (!force && !Header().modified) return;
  // The stamped header is a copy that replaces Header() only after WriteAt returns, so a throwing
  // write leaves the header marked modified.
  TTableHeader written = Header();
  written.StampWrite(NowLocal());
  written.modified = false;
  std::array<std::uint8_t, kTableHeaderSize> image;
  written.Encode(image);
  WriteAt(0, image.data(), kTableHeaderSize);
  Header() = written;
  if (Table() != nullptr) Table()->MarkWritten();
}

void TDataFile::MarkHeaderChanged() {
  Header().modified = true;
  if (Table() != nullptr) Table()->MarkWritten();
}

bool TDataFile::HeaderChanged() {
  // The change counter opens the header; looking at it costs no system call where
  // the file is mapped, and only a moved counter reads the header.
  std::array<std::uint8_t, sizeof(std::int32_t)> counter;
  ReadThroughMapping(0, counter.data(), static_cast<std::uint32_t>(counter.size()));
  if (image::Load<std::int32_t>(counter.data()) == Header().change_counter) return false;
  ReadHeader();
  return true;
}

void TDataFile::WriteFieldDefinitions() {
  if (!structure_.FieldsChanged()) return;
  std::vector<std::uint8_t> image = structure_.FieldDefinitionsImage();
  // Encryption works on the image, so structure_ keeps the plain definitions.
  if (Encrypted()) Engine().EncryptBuffer(password_.Context(), image);
  if (!image.empty()) WriteAt(kTableHeaderSize, image.data(), static_cast<std::uint32_t>(image.size()));
  structure_.SetFieldsChanged(false);
  if (ForceFlush()) FlushToDisk();
}

void TDataFile::Empty() {
  TBufferedFile::Empty();
  Header().Empty();
  MarkHeaderChanged();
}

bool TDataFile::ForceFlush() const { return Table() != nullptr && Table()->ForceBufferFlush(); }

void TDataFile::SetTableProperties(const TTableProperties& properties) {
  // Only the ANSI standard locale is accepted; any other raises as a language driver that cannot
  // be loaded.
  if (properties.locale_id != kAnsiStandardLocaleId) RaiseTableError(Engine(), KILN_CANNOTLOADLDDRV, table_name_);
  TPasswordCheck check{};
  if (properties.encrypted) {
    if (properties.password.empty()) RaiseTableError(Engine(), KILN_INVALIDPASSWORD, table_name_);
    if (session_ != nullptr) {
      // With a session, the password is registered there and the handle's password is copied from
      // the session's entry for the same text.
      session_->AddPassword(properties.password);
      password_.CopyFrom(*session_->FindPasswordByText(properties.password));
    } else {
      password_.CopyFrom(Engine().MakePassword(properties.password));
    }
    check = Engine().MakeCheckValue(password_);
  }
  TTableHeader& header = Header();
  header.locale_id = properties.locale_id;
  header.user_major_version = properties.user_major_version;
  header.user_minor_version = properties.user_minor_version;
  header.last_auto_inc = properties.last_auto_inc;
  // Sizes of zero or less fall back to the defaults, and the description is cut to
  // kMaxTableDescription characters.
  header.blob_block_size = properties.blob_block_size > 0 ? properties.blob_block_size : kDefaultBlobBlockSize;
  header.index_page_size = properties.index_page_size > 0 ? properties.index_page_size : kDefaultIndexPageSize;
  header.description = properties.description.substr(0, kMaxTableDescription);
  header.encrypted = properties.encrypted;
  header.password_check = check;
  MarkHeaderChanged();
}

void TDataFile::SetFieldDefinitions(std::vector<TFieldDefinition> fields) {
  // Laid out on a copy, so a rejected definition list leaves structure_ and the buffers as they
  // were.
  TTableStructure laid_out = structure_;
  laid_out.SetFieldDefinitions(std::move(fields), Engine(), table_name_);
  // Buffers of the old record size are discarded before structure_ changes and reset after it.
  DiscardAll();
  structure_ = std::move(laid_out);
  ResetBuffers();
  MarkHeaderChanged();
}

void TDataFile::ChangeFieldAttributes(int number, const TFieldDefinition& attributes) {
  structure_.ChangeFieldAttributes(number, attributes, Engine(), table_name_);
}

void TDataFile::CreateTableFile(const TTableProperties& properties, std::vector<TFieldDefinition> fields) {
  // A file that could not be created may be another user's: only our own is deleted.
  CreateNew();
  try {
    // Properties come first, so the encryption state is set before WriteFieldDefinitions writes
    // the definitions.
    SetTableProperties(properties);
    SetFieldDefinitions(std::move(fields));
    CheckStructure();
    WriteHeader(true);
    WriteFieldDefinitions();
  } catch (...) {
    Close();
    try {
      Delete();
    } catch (const EKilnEngineError&) {
      // The first failure is the one to report.
    }
    throw;
  }
}

void TDataFile::CheckStructure() const { structure_.CheckStructure(Engine(), table_name_); }

bool TDataFile::Verify(const TRepairLog& log) {
  return structure_.Verify(static_cast<std::int64_t>(GetSize()), log);
}

bool TDataFile::Repair(const TRepairLog& log) {
  std::int64_t length = static_cast<std::int64_t>(GetSize());
  std::int64_t original = length;
  DiscardAll();
  bool sound = structure_.Repair(length, log);
  // The file is cut only when the repair shortened it. The cut seeks to the repaired length and
  // writes nothing there, under the file lock, which is left on both paths.
  if (length < original) {
    EnterFileLock();
    try {
      Seek(0, length);
      Write(nullptr, 0);
    } catch (...) {
      LeaveFileLock();
      throw;
    }
    LeaveFileLock();
  }
  // Buffers, header and definitions are rewritten even when nothing was cut.
  ResetBuffers();
  MarkHeaderChanged();
  WriteHeader(true);
  WriteFieldDefinitions();
  return sound;
}

// ---- Records

void TDataFile::CheckRecordNumber(std::int32_t record_number) {
  // Valid numbers are 1 … BlockCount(); anything else is reported as a corrupt file.
  if (record_number < 1 || static_cast<std::uint32_t>(record_number) > BlockCount()) BuffersCorrupt();
}

TRecord& TDataFile::PinRecord(std::int32_t record_number) {
  TBuffer* buffer = nullptr;
  // A single-slot read without a cursor or read-ahead; a null buffer is treated as corruption.
  GetBuffer(nullptr, 0, buffer, kReadNone, false, static_cast<std::uint32_t>(record_number));
  if (buffer == nullptr) BuffersCorrupt();
  return static_cast<TRecord&>(*buffer);
}

std::vector<std::uint8_t> TDataFile::ReadRecord(std::int32_t record_number) {
  CheckRecordNumber(record_number);
  TRecord& record = PinRecord(record_number);
  TBufferPin pin(record);
  // The copy is made while the pin holds the buffer; the pin is dropped on return.
  return std::vector<std::uint8_t>(record.Bytes().begin(), record.Bytes().end());
}

TRecord& TDataFile::PinRecord(std::int32_t record_number, TBufferCursor& reader, int direction) {
  CheckRecordNumber(record_number);
  TBuffer* buffer = nullptr;
  // First tries the cursor's read-ahead in `direction`; if that call returns false, falls back to
  // the single-slot read of the other PinRecord.
  if (!GetBuffer(&reader, 0, buffer, direction, true, static_cast<std::uint32_t>(record_number)))
    GetBuffer(nullptr, 0, buffer, kReadNone, false, static_cast<std::uint32_t>(record_number));
  if (buffer == nullptr) BuffersCorrupt();
  return static_cast<TRecord&>(*buffer);
}

void TDataFile::ReadRecord(std::int32_t record_number, std::vector<std::uint8_t>& image, TBufferCursor& reader,
                           int direction) {
  CheckRecordNumber(record_number);
  image.resize(Header().record_size);
  // When ReadUncachedBlock fills the image directly, decryption and AfterLoad are done here;
  // otherwise the bytes are copied from a pinned buffer.
  if (ReadUncachedBlock(static_cast<std::uint32_t>(record_number), image.data())) {
    if (Encrypted()) Engine().DecryptBuffer(Password().Context(), image);
    TRecordView(image).AfterLoad(record_number);
    return;
  }
  TRecord& record = PinRecord(record_number, reader, direction);
  TBufferPin pin(record);
  std::span<const std::uint8_t> bytes = record.Bytes();
  image.assign(bytes.begin(), bytes.end());
}

void TDataFile::WriteRecord(std::int32_t record_number, std::span<const std::uint8_t> image) {
  // Only an image of exactly record_size bytes is accepted; any other size throws before any
  // buffer is touched.
  if (image.size() != Header().record_size) throw std::invalid_argument("record image of the record size expected");
  CheckRecordNumber(record_number);
  TRecord& record = PinRecord(record_number);
  TBufferPin pin(record);
  // A slot on the free chain is reused only by an insert, which unlinks it first.
  if (record.View().IsDeleted()) RaiseTableError(Engine(), KILN_KEYORRECDELETED, table_name_);
  record.SetData(image.data());
  // AfterLoad runs on the buffer's view with the slot number once the new bytes are in place.
  record.View().AfterLoad(record_number);
  MarkHeaderChanged();
}

// Changes the caller's image in place before a slot is chosen. It sets a new record ID and puts
// the next auto-increment value into each null auto-increment field. It then updates the record
// hash over all fields.
std::int32_t TDataFile::InsertRecord(std::span<std::uint8_t> image) {
  if (image.size() != Header().record_size) throw std::invalid_argument("record image of the record size expected");
  TTableHeader& header = Header();
  TRecordView view(image);
  view.SetRecordID(header.NextRecordId());
  for (const TFieldDefinition& field : Fields()) {
    if (field.IsAutoInc() && view.IsNull(field)) view.SetInteger(field, header.NextAutoIncValue());
  }
  view.UpdateRecordHash(Fields());
  return InsertRecordAsIs(image);
}

std::int32_t TDataFile::InsertRecordAsIs(std::span<std::uint8_t> image) {
  if (image.size() != Header().record_size) throw std::invalid_argument("record image of the record size expected");
  TTableHeader& header = Header();
  std::int32_t slot = 0;
  TRecord* record = nullptr;
  // A non-appending insert takes the free chain's head, first_free_record: it is checked, pinned
  // and unlinked by TakeFreeSlot, which reads the link from the slot's bytes.
  if (!header.NextSlotAppends()) {
    CheckRecordNumber(header.first_free_record);
    record = &PinRecord(header.first_free_record);
    slot = header.TakeFreeSlot(record->Bytes());
    if (slot == 0) {
      // No TBufferPin exists yet on this path, so the pin is dropped by hand before raising.
      record->Unpin();
      BuffersCorrupt();
    }
  } else {
    slot = header.next_record_number;
    record = &PinRecord(slot);  // an append: the next record number grows
  }
  TBufferPin pin(*record);

  TRecordView view(image);
  // The status is reset to 0 in the caller's image before the image is copied into the buffer.
  view.SetStatus(0);
  view.AfterLoad(slot);
  record->SetData(image.data());

  // The header is given the record ID and each non-null auto-increment value of the inserted
  // image.
  header.CommitRecordId(view.RecordID());
  for (const TFieldDefinition& field : Fields()) {
    if (!field.IsAutoInc()) continue;
    if (std::optional<std::int64_t> value = view.GetInteger(field))
      header.CommitAutoIncValue(static_cast<std::int32_t>(*value));
  }
  // Counted for reused and appended slots alike.
  ++header.record_count;
  MarkHeaderChanged();
  return slot;
}

std::int32_t TDataFile::AppendRecord(std::span<const std::uint8_t> image) {
  if (image.size() != Header().record_size) throw std::invalid_argument("record image of the record size expected");
  // Writes the image into slot next_record_number as given. It resets no status, does no ID or
  // auto-increment bookkeeping and changes no record_count here.
  const std::int32_t slot = Header().next_record_number;
  TRecord& record = PinRecord(slot);
  TBufferPin pin(record);
  record.SetData(image.data());
  record.View().AfterLoad(slot);
  return slot;
}

void TDataFile::DeleteRecord(std::int32_t record_number) {
  CheckRecordNumber(record_number);
  TRecord& record = PinRecord(record_number);
  TBufferPin pin(record);
  // An already deleted slot raises instead of being linked into the free chain a second time.
  if (record.View().IsDeleted()) RaiseTableError(Engine(), KILN_KEYORRECDELETED, table_name_);
  // FreeSlot links the slot into the free chain through its bytes, and the buffer is marked
  // modified because those bytes changed in place.
  Header().FreeSlot(record_number, record.Bytes());
  record.MarkModified();
  --Header().record_count;
  MarkHeaderChanged();
}

TRecordHash TDataFile::RecordHash(std::span<const std::uint8_t> image) const {
  return ComputeRecordHash(image, Fields());
}

}  // namespace kiln
