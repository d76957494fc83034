/*
 * Converts the 512-byte table header image to and from TTableHeader, runs the opening checks on a
 * header just read, and keeps the counter and free-chain rules that inserts and deletes use.
 * Encode and Decode map every field at fixed offsets, except the modified flag: it is written, but
 * Decode always clears it. The slot methods change only header fields and, for FreeSlot, the image
 * span handed in. They do no I/O themselves.
 */
#include "engine/table/table_header.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/base/image_bytes.h"
#include "engine/table/table_error.h"

namespace kiln {

const TSignatureDigest kBuiltInSignatureDigest = {0x8a, 0xbe, 0x8e, 0x59, 0x23, 0x64, 0xcb, 0x40,
                                                  0x3d, 0x71, 0xd2, 0xe3, 0xbc, 0x64, 0xd0, 0x01};

namespace {

namespace offset {
// Byte positions of each field in the image. Bytes 4..7 and everything from 198 onward hold no
// field, and Encode leaves them zero.
constexpr std::size_t kChangeCounter = 0;
constexpr std::size_t kVersion = 8;
constexpr std::size_t kSignature = 9;
constexpr std::size_t kFirstFree = 25;
constexpr std::size_t kNextRecord = 29;
constexpr std::size_t kLastRecordId = 33;
constexpr std::size_t kLastAutoInc = 37;
constexpr std::size_t kRecordCount = 41;
constexpr std::size_t kRecordSize = 45;
constexpr std::size_t kFieldCount = 47;
constexpr std::size_t kBlobFieldCount = 49;
constexpr std::size_t kBlobBlockSize = 51;
constexpr std::size_t kBlobChangeCounter = 55;
constexpr std::size_t kIndexPageSize = 59;
constexpr std::size_t kLastUpdated = 63;
constexpr std::size_t kDescription = 71;
constexpr std::size_t kEncrypted = 172;
constexpr std::size_t kPasswordCheck = 173;
constexpr std::size_t kLocaleId = 189;
constexpr std::size_t kUserMajor = 193;
constexpr std::size_t kUserMinor = 195;
constexpr std::size_t kModified = 197;
}  // namespace offset

// Version bytes of the format's older releases ("1.00" ... "3.00").
constexpr std::uint8_t kLastOldVersion = 5;

}  // namespace

TTableHeader TTableHeader::CreateNew(const TSignatureDigest& signature) {
  TTableHeader header;
  header.signature = signature;
  header.blob_block_size = kDefaultBlobBlockSize;
  header.index_page_size = kDefaultIndexPageSize;
  header.modified = true;
  return header;
}

void TTableHeader::Encode(std::span<std::uint8_t, kTableHeaderSize> out) const {
  using image::Store;
  std::uint8_t* p = out.data();
  // Zeroing the whole image first is what keeps the reserved bytes and the unused end of the
  // description area zero, since each store below writes only its own field.
  std::memset(p, 0, kTableHeaderSize);
  Store<std::int32_t>(p + offset::kChangeCounter, change_counter);
  p[offset::kVersion] = version;
  std::memcpy(p + offset::kSignature, signature.data(), signature.size());
  Store<std::int32_t>(p + offset::kFirstFree, first_free_record);
  Store<std::int32_t>(p + offset::kNextRecord, next_record_number);
  Store<std::int32_t>(p + offset::kLastRecordId, last_record_id);
  Store<std::int32_t>(p + offset::kLastAutoInc, last_auto_inc);
  Store<std::int32_t>(p + offset::kRecordCount, record_count);
  Store<std::uint16_t>(p + offset::kRecordSize, record_size);
  Store<std::uint16_t>(p + offset::kFieldCount, field_count);
  Store<std::uint16_t>(p + offset::kBlobFieldCount, blob_field_count);
  Store<std::int32_t>(p + offset::kBlobBlockSize, blob_block_size);
  Store<std::int32_t>(p + offset::kBlobChangeCounter, blob_change_counter);
  Store<std::int32_t>(p + offset::kIndexPageSize, index_page_size);
  Store<double>(p + offset::kLastUpdated, last_updated_stored);
  image::StoreShortString(p + offset::kDescription, description, kMaxTableDescription);
  p[offset::kEncrypted] = encrypted ? 1 : 0;
  std::memcpy(p + offset::kPasswordCheck, password_check.data(), password_check.size());
  Store<std::uint32_t>(p + offset::kLocaleId, locale_id);
  Store<std::uint16_t>(p + offset::kUserMajor, user_major_version);
  Store<std::uint16_t>(p + offset::kUserMinor, user_minor_version);
  p[offset::kModified] = modified ? 1 : 0;
}

TTableHeader TTableHeader::Decode(std::span<const std::uint8_t, kTableHeaderSize> in) {
  using image::Load;
  const std::uint8_t* p = in.data();
  TTableHeader h;
  h.change_counter = Load<std::int32_t>(p + offset::kChangeCounter);
  h.version = p[offset::kVersion];
  std::memcpy(h.signature.data(), p + offset::kSignature, h.signature.size());
  h.first_free_record = Load<std::int32_t>(p + offset::kFirstFree);
  h.next_record_number = Load<std::int32_t>(p + offset::kNextRecord);
  h.last_record_id = Load<std::int32_t>(p + offset::kLastRecordId);
  h.last_auto_inc = Load<std::int32_t>(p + offset::kLastAutoInc);
  h.record_count = Load<std::int32_t>(p + offset::kRecordCount);
  h.record_size = Load<std::uint16_t>(p + offset::kRecordSize);
  h.field_count = Load<std::uint16_t>(p + offset::kFieldCount);
  h.blob_field_count = Load<std::uint16_t>(p + offset::kBlobFieldCount);
  h.blob_block_size = Load<std::int32_t>(p + offset::kBlobBlockSize);
  h.blob_change_counter = Load<std::int32_t>(p + offset::kBlobChangeCounter);
  h.index_page_size = Load<std::int32_t>(p + offset::kIndexPageSize);
  h.last_updated_stored = Load<double>(p + offset::kLastUpdated);
  // A length byte above 100 reads on into the following bytes, as the area was
  // always read; the whole 256-byte reach stays inside the header.
  h.description = image::LoadShortString(p + offset::kDescription);
  h.encrypted = p[offset::kEncrypted] != 0;
  std::memcpy(h.password_check.data(), p + offset::kPasswordCheck, h.password_check.size());
  h.locale_id = Load<std::uint32_t>(p + offset::kLocaleId);
  h.user_major_version = Load<std::uint16_t>(p + offset::kUserMajor);
  h.user_minor_version = Load<std::uint16_t>(p + offset::kUserMinor);
  h.modified = false;
  return h;
}

void TTableHeader::CheckOnOpen(const TSignatureDigest& configured, const TSignatureDigest& built_in,
                               TDataEngine& engine, const std::string& table) const {
  // The version is checked before the signature, so version 3 raises the old-version error and
  // version 7 the bad-signature one even if the signature also fails; RaiseTableError does not
  // return, so each later check runs only when the earlier ones passed.
  if (version != kTableFormatVersion)
    RaiseTableError(engine, version <= kLastOldVersion ? KILN_OLDVERSION : KILN_BADSIGNATURE, table);
  // Either digest is accepted, so a table written under the built-in signature still opens when
  // another signature is configured.
  if (signature != configured && signature != built_in) RaiseTableError(engine, KILN_BADSIGNATURE, table);
  if (field_count > kMaxFieldCount) RaiseTableError(engine, KILN_HEADERCORRUPT, table);
}

void TTableHeader::IncrementChangeCounter() {
  // Adding in uint32 avoids signed overflow: 2,147,483,647 becomes -2,147,483,648, unlike the
  // counters that use Successor and go to 1.
  change_counter = static_cast<std::int32_t>(static_cast<std::uint32_t>(change_counter) + 1u);
}

void TTableHeader::StampWrite(TDateTime now) {
  IncrementChangeCounter();
  SetLastUpdated(now);
}

// The BLOB change counter, sizes, field counts and description are left as they are.
void TTableHeader::Empty() {
  change_counter = 0;
  first_free_record = 0;
  next_record_number = 1;
  last_record_id = 0;
  last_auto_inc = 0;
  record_count = 0;
  modified = true;
}

std::int32_t TTableHeader::Successor(std::int32_t value) {
  return value == std::numeric_limits<std::int32_t>::max() ? 1 : value + 1;
}

void TTableHeader::Commit(std::int32_t& counter, std::int32_t value) {
  // Example: counter 5 with value 3 stays 5 and with value 9 becomes 9; counter 2,147,483,647 with
  // value 1 becomes 1 because 1 is its successor.
  if (value == Successor(counter) || value > counter) counter = value;
}

std::int32_t TTableHeader::NextBlobStamp() {
  blob_change_counter = Successor(blob_change_counter);
  return blob_change_counter;
}

std::int32_t TTableHeader::TakeAppendSlot() {
  // A next number of zero or less, or at the maximum, refuses the claim. Example: next 7 returns
  // slot 7 and leaves next 8.
  if (next_record_number <= 0 || next_record_number == std::numeric_limits<std::int32_t>::max()) return 0;
  std::int32_t slot = next_record_number;
  ++next_record_number;
  return slot;
}

std::int32_t TTableHeader::TakeFreeSlot(std::span<const std::uint8_t> head) {
  if (first_free_record <= 0 || head.size() < 5 || head[0] != 1) return 0;
  auto link = image::Load<std::int32_t>(head.data() + 1);
  // The link must be 0 (end of chain) or a stored record number, and must not point back at the
  // head itself, which would hand out the same slot again. Example: head 4 linking to 2 with next
  // number 10 returns 4 and makes 2 the head.
  if (link < 0 || link >= next_record_number || link == first_free_record) return 0;
  std::int32_t slot = first_free_record;
  first_free_record = link;
  return slot;
}

void TTableHeader::FreeSlot(std::int32_t record_number, std::span<std::uint8_t> image) {
  // An image too short for status and link is left untouched, and the chain does not change.
  if (image.size() < 5) return;
  image[0] = 1;
  image::Store<std::int32_t>(image.data() + 1, first_free_record);
  // The former head is stored in the image before the head moves, so the chain stays linked:
  // freeing 6 while the head is 4 stores 4 in record 6 and makes 6 the head.
  first_free_record = record_number;
}

}  // namespace kiln
