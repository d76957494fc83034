/*
 * Holds an index file's header and descriptor array in memory, encodes and decodes their images,
 * defines and removes indexes, and verifies or repairs them. Each change sets either
 * header_.changed or descriptors_changed_, and HeaderToWrite and DescriptorsToWrite consume those
 * flags when the file flushes. Only slots 0..secondary count and the text slot are read, written,
 * verified or repaired. Repair runs a RepairPass over copies of both parts, commits the copies
 * unless only verifying, and then removes the unkeepable slots from the highest down.
 */
#include "engine/index/index_structure.h"

#include <algorithm>
#include <cstring>

#include "engine/core/data_engine.h"
#include "engine/table/table_error.h"
#include "platform/ansi_text.h"

namespace kiln {
namespace {

// Field numbers are 1-based; 0, a negative number or one past the list gives null, and callers
// treat that as an unknown field.
const TFieldDefinition* TableField(int number, const std::vector<TFieldDefinition>& fields) {
  if (number < 1 || number > static_cast<int>(fields.size())) return nullptr;
  return &fields[static_cast<std::size_t>(number - 1)];
}

// Key size contributed by one key field: key width + 1 (RecordID 5, RecordHash 17).
std::int64_t PartSize(int number, const std::vector<TFieldDefinition>& fields) {
  if (number == kRecordIdFieldNumber) return 5;
  if (number == kRecordHashFieldNumber) return 17;
  const TFieldDefinition* field = TableField(number, fields);
  // An unknown field adds 0, so a key whose fields are all unknown sums to size 0.
  return field ? KeyWidthOf(*field) + 1 : 0;
}

// Names match when they are equal after trimming, ignoring case; this is the duplicate rule both
// for adding and for verifying.
bool SameIndexName(std::string_view a, std::string_view b) { return SameText(Trim(a), Trim(b)); }

// Shorter names pass unchanged; prefixing "_" and then cutting drops the last character of a name
// that is already at the limit.
std::string CutName(std::string name) {
  if (name.size() > kMaxIndexNameLength) name.resize(kMaxIndexNameLength);
  return name;
}

// One repair pass over a header and descriptors, fixing them as it goes; when only
// verifying, the caller passes copies so that both modes report the same findings.
class RepairPass {
 public:
  RepairPass(TIndexHeader& header, std::array<TIndexDescriptor, kIndexSlotCount>& descriptors,
             const std::vector<TFieldDefinition>& fields, std::int32_t page_size, bool repairing,
             const TIndexRepairLog& log)
      : header_(header), descriptors_(descriptors), fields_(fields), page_size_(page_size), repairing_(repairing),
        log_(log) {}

  // Each check records a finding and fixes the copy in the same step. Slots whose key size cannot
  // be kept are appended to `removals` in ascending order for the caller. The result is true only
  // when no finding was recorded.
  bool Run(std::vector<int>& removals) {
    if (!header_.IsValidPagePointer(header_.first_free_page)) Finding("Invalid free index page pointer");
    // The clamp keeps a corrupt count from walking past the secondary slots into the text slot or
    // beyond.
    int count = std::min<int>(header_.secondary_count, kMaxSecondaryIndexes);
    for (int slot = 0; slot <= count; ++slot) {
      TIndexDescriptor& d = descriptors_[static_cast<std::size_t>(slot)];
      if (slot == 0)
        CheckPrimary(d);
      else
        CheckSecondaryName(slot, d);
      // Every slot in this loop refuses BLOB fields and accepts RecordID and RecordHash; only the
      // text slot walks with false.
      bool keyable_only = true;
      std::int64_t size = WalkFields(d, keyable_only);
      // Size 0 means no key field survived the walk. Such an index is listed for removal rather
      // than fixed, and its stored key length is left as it is.
      if (size == 0 || size > kMaxKeyLength || size > MaxKeySizeFor(page_size_)) {
        Finding("Invalid key size of " + std::to_string(size) + " for index " + d.name, ", error fixed and index removed");
        removals.push_back(slot);
      } else {
        // For example, RecordID (5) plus a field of key width 10 (11) gives size 16; a unique
        // index stores 16, and a non-unique one stores 16 plus the record-id tail.
        std::int64_t length = size + (d.unique ? 0 : kRecordIdTailSize);
        if (length != d.key_length) {
          Finding("Invalid key size of " + std::to_string(d.key_length) + " for index " + d.name);
          d.key_length = static_cast<std::uint16_t>(length);
        }
      }
      CheckFieldCount(d);
      CheckPages(slot, d);
    }
    CheckTextIndex();
    return sound_;
  }

 private:
  // The pass becomes unsound even when no log is set; the fixed ending is appended only when
  // repairing, so verifying reports the same lines without it.
  void Finding(const std::string& line, const std::string& fixed_ending = ", error fixed") {
    sound_ = false;
    if (log_) log_(repairing_ ? line + fixed_ending : line);
  }

  void CheckPrimary(TIndexDescriptor& d) {
    // A valid primary has no name, is unique and has a first field. Otherwise the name is cleared
    // and unique is forced, and an empty field list replaces the whole descriptor with the default
    // primary.
    if (d.name.empty() && d.unique && d.fields[0] != 0) return;
    Finding("Invalid primary index definition");
    d.name.clear();
    d.unique = true;
    if (d.FieldList().empty()) d = TIndexDescriptor::DefaultPrimary();
  }

  void CheckSecondaryName(int slot, TIndexDescriptor& d) {
    // Leading blanks are ignored when the first character is tested, but the "_" is prefixed to
    // the untrimmed name.
    std::string upper = AnsiUpperCase(Trim(d.name));
    if (upper.empty() || !TIndexStructure::IsValidNameStart(upper[0])) {
      Finding("Invalid index name for index " + d.name);
      d.name = CutName("_" + d.name);
    }
    // A name renamed above is already cut, so this catches over-long names that had a valid start.
    if (d.name.size() > kMaxIndexNameLength) {
      Finding("Invalid index name (too long) for index " + d.name);
      d.name = CutName(d.name);
    }
    int count = std::min<int>(header_.secondary_count, kMaxSecondaryIndexes);
    // Only the earlier slot of a duplicate pair is renamed: if slots 2 and 4 are both "Name", slot
    // 2 becomes "_Name", and slot 4 then no longer matches anything. The renamed name is not
    // checked again.
    for (int other = 1; other <= count; ++other) {
      if (other == slot || !SameIndexName(d.name, descriptors_[static_cast<std::size_t>(other)].name)) continue;
      Finding("Duplicate index name for index " + d.name);
      d.name = CutName("_" + d.name);
      break;
    }
  }

  // Walks the field list from field 1, removing entries that are not key fields,
  // and returns the key size of what remains. Ends at a 0 followed by 0 or after 128
  // entries. `keyable_only` refuses BLOB fields (every slot but the text index).
  std::int64_t WalkFields(TIndexDescriptor& d, bool keyable_only) {
    std::int64_t size = 0;
    walked_ = 0;
    std::size_t k = 0;
    while (k < kMaxKeyFields) {
      int number = d.fields[k];
      // The list ends at a 0 followed by a 0. A single 0 with a nonzero entry after it is a gap
      // that fails IsKeyField and is removed, closing the gap: {3,0,4,0,0} becomes {3,4,0,...}
      // with two entries walked.
      bool next_set = k + 1 < kMaxKeyFields && d.fields[k + 1] != 0;
      if (number == 0 && !next_set) break;
      if (!IsKeyField(number, keyable_only)) {
        Finding("Invalid field number " + std::to_string(number) + " in index " + d.name,
                ", error fixed and field removed from index");
        RemoveField(d, k);
        // k stays put because the next entry has moved into position k.
        continue;
      }
      size += PartSize(number, fields_);
      ++walked_;
      ++k;
    }
    return size;
  }

  bool IsKeyField(int number, bool keyable_only) const {
    // RecordID and RecordHash are accepted only when keyable_only is set, so the text index
    // refuses them while every other slot takes them.
    if (number == kRecordIdFieldNumber || number == kRecordHashFieldNumber) return keyable_only;
    const TFieldDefinition* field = TableField(number, fields_);
    return field != nullptr && !(keyable_only && field->IsBlob());
  }

  // Both arrays shift left by one from k, and their last entries are zeroed so the list still ends
  // in 0.
  static void RemoveField(TIndexDescriptor& d, std::size_t k) {
    std::copy(d.fields.begin() + static_cast<std::ptrdiff_t>(k) + 1, d.fields.end(),
              d.fields.begin() + static_cast<std::ptrdiff_t>(k));
    std::copy(d.field_descending.begin() + static_cast<std::ptrdiff_t>(k) + 1, d.field_descending.end(),
              d.field_descending.begin() + static_cast<std::ptrdiff_t>(k));
    d.fields.back() = 0;
    d.field_descending.back() = 0;
  }

  void CheckFieldCount(TIndexDescriptor& d) {
    // walked_ comes from the preceding WalkFields call, so this must run right after it.
    if (d.field_count == walked_) return;
    Finding("Invalid key field count of " + std::to_string(d.field_count) + " for index " + d.name);
    d.field_count = static_cast<std::uint8_t>(walked_);
  }

  void CheckPages(int slot, const TIndexDescriptor& d) {
    // Bad root or auxiliary pointers are only reported; the pointers themselves stay unchanged.
    if (!header_.IsValidPagePointer(header_.root_pages[static_cast<std::size_t>(slot)]))
      Finding("Invalid root page pointer for index " + d.name);
    if (!header_.IsValidPagePointer(header_.aux_pages[static_cast<std::size_t>(slot)]))
      Finding("Invalid data root page pointer for index " + d.name);
  }

  void CheckTextIndex() {
    TIndexDescriptor& d = descriptors_[kTextIndexSlot];
    // Any one mismatch resets all four properties together.
    if (!SameText(d.name, kTextIndexName) || d.key_length != kTextKeyLength ||
        d.Compression() != IndexCompression::icFull || !d.no_counts) {
      Finding("Invalid index definition for index " + d.name);
      d.name = kTextIndexName;
      d.key_length = kTextKeyLength;
      d.SetCompression(IndexCompression::icFull);
      d.no_counts = true;
    }
    // The text walk accepts BLOB fields and ignores the key size, and the text slot is never
    // listed for removal.
    WalkFields(d, false);
    CheckFieldCount(d);
    CheckPages(kTextIndexSlot, d);
  }

  TIndexHeader& header_;
  std::array<TIndexDescriptor, kIndexSlotCount>& descriptors_;
  const std::vector<TFieldDefinition>& fields_;
  std::int32_t page_size_;
  bool repairing_;
  const TIndexRepairLog& log_;
  bool sound_ = true;
  int walked_ = 0;
};

}  // namespace

// The descriptors are marked changed so the first DescriptorsToWrite writes the block without
// `force`; slots other than 0 and 31 keep their default-constructed descriptors.
TIndexStructure TIndexStructure::CreateNew(std::int32_t page_size, const TSignatureDigest& signature) {
  TIndexStructure s(page_size);
  s.header_ = TIndexHeader::CreateNew(signature);
  s.descriptors_[kPrimarySlot] = TIndexDescriptor::DefaultPrimary();
  s.descriptors_[kTextIndexSlot] = TIndexDescriptor::EmptyTextIndex();
  s.descriptors_changed_ = true;
  return s;
}

bool TIndexStructure::IsValidNameStart(char c) {
  auto u = static_cast<unsigned char>(c);
  // The unsigned cast makes bytes above 127 compare as 128..255 instead of negative values; byte
  // 255 is refused.
  return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '_' || (u >= 128 && u <= 254);
}

void TIndexStructure::LoadHeader(std::span<const std::uint8_t, kIndexHeaderSize> image) {
  header_ = TIndexHeader::Decode(image);
  // A header just read from the file needs no write-back.
  header_.changed = false;
}

std::array<std::uint8_t, kIndexHeaderSize> TIndexStructure::HeaderImage() const {
  std::array<std::uint8_t, kIndexHeaderSize> image;
  header_.Encode(image);
  return image;
}

void TIndexStructure::LoadDescriptors(std::span<const std::uint8_t, kDescriptorBlockSize> image) {
  // Slots that are not read are reset here, so no descriptors from an earlier load remain in them.
  descriptors_.fill(TIndexDescriptor{});
  int count = std::min<int>(header_.secondary_count, kMaxSecondaryIndexes);
  for (int slot = 0; slot < kIndexSlotCount; ++slot) {
    // Slots from count + 1 up to 30 are skipped, as in DescriptorBlockImage, so reading and
    // writing cover the same slots.
    if (slot > count && slot != kTextIndexSlot) continue;
    descriptors_[static_cast<std::size_t>(slot)] = TIndexDescriptor::Decode(
        image.subspan(static_cast<std::size_t>(slot) * kIndexDescriptorSize).first<kIndexDescriptorSize>());
  }
  descriptors_changed_ = false;
}

std::vector<std::uint8_t> TIndexStructure::DescriptorBlockImage() const {
  // The image is zero-filled, so every skipped slot is written as zero bytes.
  std::vector<std::uint8_t> image(kDescriptorBlockSize, 0);
  int count = std::min<int>(header_.secondary_count, kMaxSecondaryIndexes);
  for (int slot = 0; slot < kIndexSlotCount; ++slot) {
    if (slot > count && slot != kTextIndexSlot) continue;
    descriptors_[static_cast<std::size_t>(slot)].Encode(
        std::span<std::uint8_t, kIndexDescriptorSize>(image.data() + slot * kIndexDescriptorSize, kIndexDescriptorSize));
  }
  return image;
}

bool TIndexStructure::HeaderToWrite(bool force, std::array<std::uint8_t, kIndexHeaderSize>& image) {
  if (!force && !header_.changed) return false;
  // The counter advances before Encode, so the image carries the new count; the flag is cleared
  // only after Encode, so the image holds the flag as it was.
  header_.IncrementChangeCounter();
  header_.Encode(image);
  header_.changed = false;
  return true;
}

bool TIndexStructure::DescriptorsToWrite(bool force, std::vector<std::uint8_t>& image) {
  if (!force && !descriptors_changed_) return false;
  image = DescriptorBlockImage();
  descriptors_changed_ = false;
  return true;
}

void TIndexStructure::MarkHeaderChanged() {
  header_.IncrementChangeCounter();
  header_.changed = true;
}

void TIndexStructure::SetSecondaryCount(int count) {
  // An unchanged value leaves the flag alone, so a flush with nothing new writes no header; the
  // other setters follow the same rule.
  if (header_.secondary_count == count) return;
  header_.secondary_count = static_cast<std::uint8_t>(count);
  header_.changed = true;
}

void TIndexStructure::SetRootPage(int slot, std::int32_t page) {
  std::int32_t& root = header_.root_pages.at(static_cast<std::size_t>(slot));
  if (root == page) return;
  root = page;
  header_.changed = true;
}

void TIndexStructure::SetAuxPage(int slot, std::int32_t page) {
  std::int32_t& aux = header_.aux_pages.at(static_cast<std::size_t>(slot));
  if (aux == page) return;
  aux = page;
  header_.changed = true;
}

void TIndexStructure::SetFreeListHead(std::int32_t page) {
  if (header_.first_free_page == page) return;
  header_.first_free_page = page;
  header_.changed = true;
}

void TIndexStructure::BlockAppended() {
  // Unlike the setters, this always marks the header changed.
  ++header_.next_page;
  header_.changed = true;
}

TPageGeometry TIndexStructure::PageGeometry(int slot) const {
  // Slots 128 and 255, and any other slot outside 0..31, get an empty geometry instead of an
  // exception from Descriptor's range check.
  if (slot < 0 || slot >= kIndexSlotCount) return {};
  return TPageGeometry::Of(Descriptor(slot));
}

TKeyLayout TIndexStructure::Layout(int slot, const std::vector<TFieldDefinition>& fields, TDataEngine& engine,
                                   const std::string& table) const {
  if (slot == kTextIndexSlot) return TKeyLayout::TextIndex();
  return TKeyLayout::Make(Descriptor(slot), fields, page_size_, engine, table);
}

TIndexDescriptor TIndexStructure::Complete(const TIndexDescriptor& definition,
                                           const std::vector<TFieldDefinition>& fields, TDataEngine& engine,
                                           const std::string& table) const {
  // The field count is checked before the layout is built, so a list that is too long raises the
  // limit error rather than a layout error.
  if (definition.field_count > kMaxKeyFields) RaiseTableError(engine, KILN_INDEXLIMIT, table);
  TKeyLayout layout = TKeyLayout::Make(definition, fields, page_size_, engine, table);
  TIndexDescriptor d = definition;
  std::vector<int> numbers = definition.FieldList();
  std::vector<bool> descending;
  for (std::size_t k = 0; k < numbers.size(); ++k) descending.push_back(definition.FieldDescending(static_cast<int>(k)));
  d.SetFields(numbers, descending);
  // The key length comes from the layout, so it already includes the record-id tail for a
  // non-unique definition; counts are always enabled for a newly defined index.
  d.key_length = layout.KeyLength();
  d.no_counts = false;
  return d;
}

void TIndexStructure::StoreDescriptor(int slot, const TIndexDescriptor& descriptor) {
  descriptors_.at(static_cast<std::size_t>(slot)) = descriptor;
  descriptors_changed_ = true;
}

void TIndexStructure::SetPrimary(const TIndexDescriptor& definition, const std::vector<TFieldDefinition>& fields,
                                 TDataEngine& engine, const std::string& table) {
  const TIndexDescriptor& current = descriptors_[kPrimarySlot];
  // Only an unset slot (key length 0) or the default primary can be replaced, so a second
  // SetPrimary after a successful one raises.
  if (current.key_length != 0 && !current.IsDefaultPrimary()) RaiseTableError(engine, KILN_PRIMARYKEYREDEFINE, table);
  TIndexDescriptor primary = definition;
  primary.unique = true;  // before the key length is computed: primary keys have no tail
  primary = Complete(primary, fields, engine, table);
  primary.name.clear();
  StoreDescriptor(kPrimarySlot, primary);
  // The old tree's root is dropped here; its pages are not freed.
  header_.root_pages[kPrimarySlot] = 0;
  header_.aux_pages[kPrimarySlot] = 0;
  header_.changed = true;
}

int TIndexStructure::AddSecondary(const TIndexDescriptor& definition, const std::vector<TFieldDefinition>& fields,
                                  TDataEngine& engine, const std::string& table) {
  // The count check comes before the name checks, so a full table raises the limit error even for
  // a bad name.
  if (header_.secondary_count >= kMaxSecondaryIndexes || definition.field_count > kMaxKeyFields)
    RaiseTableError(engine, KILN_INDEXLIMIT, table);
  // The name is cut before it is validated and compared, so two names that differ only past the
  // limit count as the same.
  std::string name = CutName(definition.name);
  std::string trimmed = Trim(name);
  if (trimmed.empty()) RaiseTableError(engine, KILN_INDEXNAMEREQUIRED, table);
  if (!IsValidNameStart(trimmed[0])) engine.RaiseError(KILN_INVALIDINDEXNAME, {.index = name, .table = table});
  // The bound is not clamped, but the guard above keeps the count below the secondary limit.
  for (int slot = 1; slot <= header_.secondary_count; ++slot)
    if (SameIndexName(descriptors_[static_cast<std::size_t>(slot)].name, name))
      engine.RaiseError(KILN_INDEXEXISTS, {.index = name, .table = table});
  TIndexDescriptor secondary = definition;
  secondary.name = name;
  secondary = Complete(secondary, fields, engine, table);
  // A new index always goes after the existing ones, keeping creation order.
  int slot = header_.secondary_count + 1;
  StoreDescriptor(slot, secondary);
  header_.root_pages[static_cast<std::size_t>(slot)] = 0;
  header_.aux_pages[static_cast<std::size_t>(slot)] = 0;
  header_.secondary_count = static_cast<std::uint8_t>(slot);
  header_.changed = true;
  return slot;
}

void TIndexStructure::RemoveIndex(int slot, bool remove) {
  if (slot < 0 || slot >= kIndexSlotCount) return;
  // With count 3, removing slot 1 moves slots 2 and 3 down to 1 and 2. The loop copies every slot
  // up to the last secondary, and then that last slot is cleared.
  if (remove && slot >= 1 && slot <= std::min<int>(header_.secondary_count, kMaxSecondaryIndexes)) {
    for (int s = slot; s < kMaxSecondaryIndexes; ++s) {
      auto to = static_cast<std::size_t>(s), from = static_cast<std::size_t>(s + 1);
      descriptors_[to] = descriptors_[from];
      header_.root_pages[to] = header_.root_pages[from];
      header_.aux_pages[to] = header_.aux_pages[from];
    }
    descriptors_[kMaxSecondaryIndexes] = TIndexDescriptor{};
    header_.root_pages[kMaxSecondaryIndexes] = 0;
    header_.aux_pages[kMaxSecondaryIndexes] = 0;
    --header_.secondary_count;
  } else {
    // This path covers slot 0, the text slot, `remove` false, or a secondary slot beyond the
    // count; only the root page is cleared, and the auxiliary page and any secondary descriptor
    // stay as they are.
    header_.root_pages[static_cast<std::size_t>(slot)] = 0;
    if (slot == kPrimarySlot && !descriptors_[kPrimarySlot].IsDefaultPrimary())
      descriptors_[kPrimarySlot] = TIndexDescriptor::DefaultPrimary();
  }
  header_.changed = true;
  descriptors_changed_ = true;
}

void TIndexStructure::SetDescriptorDefinition(int slot, const TIndexDescriptor& definition) {
  TIndexDescriptor& d = descriptors_.at(static_cast<std::size_t>(slot));
  // Key length, unique and the counts option are not copied and keep their current values.
  d.name = CutName(definition.name);
  d.fields = definition.fields;
  d.field_descending = definition.field_descending;
  d.field_count = definition.field_count;
  d.descending = definition.descending;
  descriptors_changed_ = true;
}

int TIndexStructure::FindIndexByName(std::string_view name) const {
  // Slot 0 is searched too; its name is normally empty, so looking up an empty or blank name finds
  // the primary.
  for (int slot = 0; slot <= std::min<int>(header_.secondary_count, kMaxSecondaryIndexes); ++slot)
    if (SameIndexName(descriptors_[static_cast<std::size_t>(slot)].name, name)) return slot;
  return -1;
}

void TIndexStructure::CheckOnOpen(const TSignatureDigest& configured, const TSignatureDigest& built_in,
                                  TDataEngine& engine, const std::string& table) const {
  header_.CheckOnOpen(configured, built_in, engine, table);
}

void TIndexStructure::Verify(const std::vector<TFieldDefinition>& fields, TDataEngine& engine,
                             const std::string& table) const {
  // The first failure raises, so the checks after it are not reached.
  auto fail_if = [&](bool failed) {
    if (failed) RaiseTableError(engine, KILN_HEADERCORRUPT, table);
  };
  // Failing here also keeps the slot loop below within the array.
  fail_if(header_.secondary_count > kMaxSecondaryIndexes);
  fail_if(!header_.IsValidPagePointer(header_.first_free_page));
  auto check_fields = [&](const TIndexDescriptor& d, bool text_index) {
    // The text index may have no fields; every other index needs at least one.
    fail_if(d.field_count > kMaxKeyFields || (!text_index && d.field_count < 1));
    std::int64_t size = 0;
    for (std::size_t k = 0; k < d.field_count; ++k) {
      int number = d.fields[k];
      fail_if(number == 0);
      // Outside the text index, RecordID and RecordHash are sized without a field lookup; for the
      // text index they reach TableField, get null and fail.
      if (!text_index && (number == kRecordIdFieldNumber || number == kRecordHashFieldNumber)) {
        size += PartSize(number, fields);
        continue;
      }
      const TFieldDefinition* field = TableField(number, fields);
      fail_if(field == nullptr);
      // Text-index fields must be String or Memo; other indexes take any field except a BLOB.
      if (text_index)
        fail_if(!field->IsString() && !field->IsMemo());
      else
        fail_if(field->IsBlob());
      size += PartSize(number, fields);
    }
    for (std::size_t k = d.field_count; k < kMaxKeyFields; ++k) fail_if(d.fields[k] != 0);  // nothing after the end
    if (text_index) return;
    fail_if(!IsValidKeySize(size, page_size_));
    // The same rule the repair pass applies: the field sizes, plus the record-id tail unless the
    // index is unique.
    fail_if(d.key_length != size + (d.unique ? 0 : kRecordIdTailSize));
  };
  auto check_pages = [&](int slot) {
    fail_if(!header_.IsValidPagePointer(header_.root_pages[static_cast<std::size_t>(slot)]));
    fail_if(!header_.IsValidPagePointer(header_.aux_pages[static_cast<std::size_t>(slot)]));
  };
  for (int slot = 0; slot <= header_.secondary_count; ++slot) {
    const TIndexDescriptor& d = descriptors_[static_cast<std::size_t>(slot)];
    if (slot == kPrimarySlot) {
      fail_if(!d.name.empty() || !d.unique || d.fields[0] == 0);
    } else {
      std::string trimmed = Trim(d.name);
      fail_if(d.name.size() > kMaxIndexNameLength || trimmed.empty() || !IsValidNameStart(trimmed[0]));
      for (int other = 1; other <= header_.secondary_count; ++other)
        fail_if(other != slot && SameIndexName(d.name, descriptors_[static_cast<std::size_t>(other)].name));
    }
    check_fields(d, false);
    check_pages(slot);
  }
  const TIndexDescriptor& text = descriptors_[kTextIndexSlot];
  fail_if(!SameText(text.name, kTextIndexName) || text.key_length != kTextKeyLength ||
          text.Compression() != IndexCompression::icFull || !text.no_counts);
  check_fields(text, true);
  check_pages(kTextIndexSlot);
}

bool TIndexStructure::Repair(const std::vector<TFieldDefinition>& fields, bool verify_only,
                             const TIndexRepairLog& log) {
  // Working on copies leaves the structure untouched when only verifying, and both modes run the
  // same pass.
  TIndexHeader header = header_;
  std::array<TIndexDescriptor, kIndexSlotCount> descriptors = descriptors_;
  std::vector<int> removals;
  bool sound = RepairPass(header, descriptors, fields, page_size_, !verify_only, log).Run(removals);
  if (verify_only) return sound;
  header_ = header;
  descriptors_ = descriptors;
  // Removing from the highest slot down keeps the listed numbers valid: removing slot 2 before
  // slot 5 would move slot 5's index to 4.
  std::sort(removals.rbegin(), removals.rend());
  for (int slot : removals) RemoveIndex(slot, true);
  // The version and both changed flags are set even when nothing was found.
  header_.version = kIndexFormatVersion;
  header_.changed = true;
  descriptors_changed_ = true;
  return sound;
}

}  // namespace kiln
