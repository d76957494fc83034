// The index file's header and descriptors: exact bytes of a new file, the checks of
// opening, defining and removing indexes, and the verify and repair pass with its
// log lines.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "engine/core/data_engine.h"
#include "engine/index/index_structure.h"
#include "engine/table/table_format_support.h"

namespace kiln {
namespace {

using test::EngineCodeOf;
using test::Field;
using test::ToHex;
using Lines = std::vector<std::string>;

// Tests the index file's structure object: a new structure's header and descriptor block, loading
// those images back, the opening checks on version, signature, index count and page size, defining
// and removing primary and secondary indexes, and the change flags and counter that decide what is
// written back. The fixture holds one engine for error codes and texts, and the four-field table
// built by this helper, whose fields are numbered 1 to 4 in order. RepairLines runs the
// verify-and-repair pass and collects each line it logs. The repair cases damage a saved image,
// load it into a fresh structure, and compare the logged lines before and after fixing.
std::vector<TFieldDefinition> TableFields() {
  std::vector<TFieldDefinition> fields = {Field("Code", FieldType::String, 8), Field("Type", FieldType::SmallInt),
                                          Field("Name", FieldType::String, 40),
                                          Field("Notes", FieldType::Blob, 0, field_subtype::kMemo)};
  for (std::size_t i = 0; i < fields.size(); ++i) fields[i].number = static_cast<int>(i + 1);
  return fields;
}

// Builds a descriptor from a name, a uniqueness flag and field numbers only; the key length stays
// unset, and the tests show that SetPrimary and AddSecondary work it out from the table fields.
TIndexDescriptor Definition(const std::string& name, std::vector<int> fields, bool unique = false) {
  TIndexDescriptor d;
  d.name = name;
  d.unique = unique;
  d.SetFields(fields);
  return d;
}

class IndexStructureTest : public ::testing::Test {
 protected:
  // 1024 is the smallest page size that CheckIndexPageSize accepts.
  TIndexStructure NewStructure(std::int32_t page_size = 1024) {
    return TIndexStructure::CreateNew(page_size, kBuiltInSignatureDigest);
  }
  int Add(TIndexStructure& s, const std::string& name, std::vector<int> fields) {
    // Returns the slot that AddSecondary gives the new index, or throws the engine error that the
    // tests turn into a code with EngineCodeOf.
    return s.AddSecondary(Definition(name, fields), fields_, engine_, "T");
  }
  // verify_only chooses between only reporting faults and also fixing them. Each logged line is
  // appended in order. The optional flag receives Repair's result, which the repair cases show is
  // false whenever damage was found, whether it was fixed or not.
  Lines RepairLines(TIndexStructure& s, bool verify_only, bool* sound = nullptr) {
    Lines lines;
    bool result = s.Repair(fields_, verify_only, [&](const std::string& line) { lines.push_back(line); });
    if (sound) *sound = result;
    return lines;
  }

  TDataEngine engine_;
  std::vector<TFieldDefinition> fields_ = TableFields();
};

TEST_F(IndexStructureTest, NewFileBytes) {
  TIndexStructure s = NewStructure();
  // A new structure marks both header and descriptors as changed, so the first write-back stores
  // both.
  EXPECT_TRUE(s.HeaderChanged());
  EXPECT_TRUE(s.DescriptorsChanged());
  auto header = s.HeaderImage();
  EXPECT_EQ(ToHex(header.data(), 35),
            "00 00 00 00 00 00 00 00 06 8a be 8e 59 23 64 cb 40 3d 71 d2 e3 bc 64 d0 01 00 00 00 00 01 00 00 00 00 00");
  EXPECT_EQ(header[290], 1);
  std::vector<std::uint8_t> block = s.DescriptorBlockImage();
  // The block is 32 slots of 768 bytes each; with the offset this sum implies, the block begins at
  // byte 512 of the file.
  ASSERT_EQ(block.size(), 24576u);
  EXPECT_EQ(kDescriptorBlockOffset + static_cast<std::int64_t>(block.size()), 25088);
  // Primary: empty name, key length 5, unique, one field -1.
  EXPECT_EQ(block[0], 0);
  // The key length is stored as two little-endian bytes at offset 61 of a slot.
  EXPECT_EQ(ToHex(&block[61], 2), "05 00");
  EXPECT_EQ(ToHex(&block[126], 5), "00 00 01 00 01");
  // Field numbers are two-byte entries starting at offset 259; ff ff is the field -1 named in the
  // comment above.
  EXPECT_EQ(ToHex(&block[259], 4), "ff ff 00 00");
  // Text index at slot 31.
  const std::uint8_t* text = block.data() + 31 * 768;
  // A slot's name is stored length-first: byte 0 holds the length, and the characters follow.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(text + 1), text[0]), "Sys Text");
  // 0x44 is key length 68, the same length the read-back geometry below reports for slot 31.
  EXPECT_EQ(ToHex(text + 61, 2), "44 00");
  EXPECT_EQ(ToHex(text + 126, 5), "00 00 00 03 00");
  EXPECT_EQ(text[515], 1);
  // Nothing else.
  int set = 0;
  // Slots 1 to 30, from byte 768 up to the text slot, must all be zero in a new file.
  for (std::size_t i = 768; i < 31 * 768; ++i) set += block[i] != 0;
  EXPECT_EQ(set, 0);
  EXPECT_NO_THROW(s.Verify(fields_, engine_, "T"));
  // A verify-only pass over a sound structure logs nothing.
  EXPECT_TRUE(RepairLines(s, true).empty());

  // The images round-trip: loading them gives back the default descriptors, and a freshly loaded
  // header counts as unchanged.
  TIndexStructure read(1024);
  read.LoadHeader(header);
  read.LoadDescriptors(std::span<const std::uint8_t, kDescriptorBlockSize>(block.data(), block.size()));
  EXPECT_FALSE(read.HeaderChanged());
  EXPECT_EQ(read.Descriptor(0), TIndexDescriptor::DefaultPrimary());
  EXPECT_EQ(read.Descriptor(31), TIndexDescriptor::EmptyTextIndex());
  EXPECT_EQ(read.Header().next_page, 1);
  EXPECT_EQ(read.PageGeometry(0), (TPageGeometry{.key_length = 5, .unique = true}));
  EXPECT_EQ(read.PageGeometry(31), (TPageGeometry{.key_length = 68, .unique = false, .no_counts = true,
                                                  .compression = IndexCompression::icFull}));
  // Slot numbers that name no stored index give a default geometry rather than an error.
  EXPECT_EQ(read.PageGeometry(kNoIndexSlot), TPageGeometry{});
  EXPECT_EQ(read.PageGeometry(kPhysicalOrderSlot), TPageGeometry{});
}

TEST_F(IndexStructureTest, OpeningChecksVersionSignatureAndCount) {
  TSignatureDigest custom{1, 2, 3};
  TSignatureDigest other{9};
  struct Case {
    std::uint8_t version;
    TSignatureDigest written, configured;
    int secondary_count;
    EngineErrorCode expected;
  } cases[] = {
      {6, kBuiltInSignatureDigest, kBuiltInSignatureDigest, 0, 0},
      {6, kBuiltInSignatureDigest, custom, 0, 0},  // the default digest opens everywhere
      {6, custom, custom, 0, 0},
      {6, custom, other, 0, KILN_BADSIGNATURE},
      {5, kBuiltInSignatureDigest, kBuiltInSignatureDigest, 0, KILN_OLDVERSION},
      {0, kBuiltInSignatureDigest, kBuiltInSignatureDigest, 0, KILN_OLDVERSION},
      {7, kBuiltInSignatureDigest, kBuiltInSignatureDigest, 0, KILN_BADSIGNATURE},
      {6, kBuiltInSignatureDigest, kBuiltInSignatureDigest, 30, 0},
      {6, kBuiltInSignatureDigest, kBuiltInSignatureDigest, 31, KILN_HEADERCORRUPT},
  };
  // Version 6 is the only version accepted: lower versions are reported as old and a higher one as
  // a bad signature. A file written with the built-in digest opens under any configured digest.
  // More than 30 secondary indexes mark the header as corrupt.
  for (const Case& c : cases) {
    TIndexHeader header = TIndexHeader::CreateNew(c.written);
    header.version = c.version;
    header.secondary_count = static_cast<std::uint8_t>(c.secondary_count);
    EXPECT_EQ(EngineCodeOf([&] { header.CheckOnOpen(c.configured, kBuiltInSignatureDigest, engine_, "T"); }), c.expected)
        << int(c.version) << " " << c.secondary_count;
  }
  // Index page sizes from 1024 to 16384 inclusive pass; one byte outside either bound fails with
  // KILN_INDEXLIMIT.
  EXPECT_EQ(EngineCodeOf([&] { CheckIndexPageSize(1023, engine_, "T"); }), KILN_INDEXLIMIT);
  EXPECT_EQ(EngineCodeOf([&] { CheckIndexPageSize(16385, engine_, "T"); }), KILN_INDEXLIMIT);
  EXPECT_EQ(EngineCodeOf([&] { CheckIndexPageSize(1024, engine_, "T"); }), 0);
  EXPECT_EQ(EngineCodeOf([&] { CheckIndexPageSize(16384, engine_, "T"); }), 0);
}

TEST_F(IndexStructureTest, SetPrimaryReplacesOnlyTheDefault) {
  TIndexStructure s = NewStructure();
  s.SetRootPage(0, 0);
  TIndexDescriptor definition = Definition("Ignored", {2, 1});
  definition.SetCompression(IndexCompression::icDuplicateByte);
  // SetPrimary drops the given name, forces uniqueness and keeps the chosen compression.
  s.SetPrimary(definition, fields_, engine_, "T");
  const TIndexDescriptor& primary = s.Descriptor(0);
  EXPECT_EQ(primary.name, "");
  EXPECT_TRUE(primary.unique);
  // Type (field 2) adds 3 bytes and Code (field 1) adds 10. A unique key carries none of the extra
  // 4 bytes seen on the non-unique secondary keys below.
  EXPECT_EQ(primary.key_length, 3 + 10);
  EXPECT_EQ(primary.field_count, 2);
  EXPECT_EQ(primary.Compression(), IndexCompression::icDuplicateByte);
  // Once the primary is no longer the default, a second SetPrimary is refused.
  EXPECT_EQ(EngineCodeOf([&] { s.SetPrimary(Definition("", {1}), fields_, engine_, "T"); }), KILN_PRIMARYKEYREDEFINE);
  EXPECT_NO_THROW(s.Verify(fields_, engine_, "T"));

  TIndexStructure fresh = NewStructure();
  // Field 4 is the memo Blob, which cannot be part of a key; the error text names the field, the
  // empty index name and the table.
  EXPECT_EQ(EngineCodeOf([&] { fresh.SetPrimary(Definition("", {1, 4}), fields_, engine_, "T"); }),
            KILN_SEARCHCOLREQD);
  EXPECT_EQ(engine_.EngineErrorText(KILN_SEARCHCOLREQD), "Invalid field 'Notes' specified for the index '' in the table 'T'");
  TIndexDescriptor too_many = Definition("", {1});
  // A field count of 129 is refused with KILN_INDEXLIMIT, even though only one field is listed.
  too_many.field_count = 129;
  EXPECT_EQ(EngineCodeOf([&] { fresh.SetPrimary(too_many, fields_, engine_, "T"); }), KILN_INDEXLIMIT);
  EXPECT_TRUE(fresh.Descriptor(0).IsDefaultPrimary());  // a failed definition changes nothing
}

TEST_F(IndexStructureTest, AddSecondaryRules) {
  TIndexStructure s = NewStructure();
  // Secondary slots are handed out from 1. Name is 40 characters, giving 42 key bytes plus 4 for a
  // non-unique key.
  EXPECT_EQ(Add(s, "ByName", {3}), 1);
  EXPECT_EQ(s.Descriptor(1).key_length, 42 + 4);
  EXPECT_EQ(s.SecondaryCount(), 1);
  struct Case {
    const char* name;
    std::vector<int> fields;
    EngineErrorCode expected;
  } cases[] = {
      {"", {1}, KILN_INDEXNAMEREQUIRED},
      {"   ", {1}, KILN_INDEXNAMEREQUIRED},
      {"1st", {1}, KILN_INVALIDINDEXNAME},
      {"-x", {1}, KILN_INVALIDINDEXNAME},
      {" byname ", {1}, KILN_INDEXEXISTS},
      {"ByNotes", {4}, KILN_SEARCHCOLREQD},
      {"ByNothing", {9}, KILN_INVALIDIDXDESC},
      {"ByNone", {}, KILN_INVALIDKEY},
  };
  // Names are trimmed and compared without regard to case, so " byname " clashes with ByName. Each
  // of these is refused: a blank name, a leading digit or hyphen, a memo field, field 9 (which the
  // table lacks) and an empty field list. None of them takes a slot.
  for (const Case& c : cases)
    EXPECT_EQ(EngineCodeOf([&] { Add(s, c.name, c.fields); }), c.expected) << c.name;
  EXPECT_EQ(s.SecondaryCount(), 1);
  // A leading underscore or the byte 0xC9 is accepted as the first character.
  EXPECT_EQ(Add(s, "_under", {1}), 2);
  EXPECT_EQ(Add(s, "\xc9tat", {1}), 3);
  // Thirty secondary indexes fill slots 1 to 30, below the text index in slot 31; a 31st is
  // refused.
  for (int i = 4; i <= 30; ++i) EXPECT_EQ(Add(s, "I" + std::to_string(i), {2}), i);
  EXPECT_EQ(EngineCodeOf([&] { Add(s, "Extra", {2}); }), KILN_INDEXLIMIT);
  EXPECT_EQ(s.FindIndexByName("byname"), 1);
  EXPECT_EQ(s.FindIndexByName("I30"), 30);
  // The empty name finds the primary in slot 0, and -1 means not found.
  EXPECT_EQ(s.FindIndexByName(""), 0);
  EXPECT_EQ(s.FindIndexByName("Missing"), -1);
  EXPECT_NO_THROW(s.Verify(fields_, engine_, "T"));
}

TEST_F(IndexStructureTest, RemovingAnIndexMovesTheLaterOnesDown) {
  TIndexStructure s = NewStructure();
  for (int i = 1; i <= 4; ++i) {
    Add(s, "I" + std::to_string(i), {1});
    s.SetRootPage(i, 10 * i);
  }
  s.SetAuxPage(31, 7);
  // Both flags are cleared so the checks below can see that RemoveIndex sets them again.
  s.SetDescriptorsChanged(false);
  s.SetHeaderChanged(false);
  // Removing slot 2 shifts slots 3 and 4 down together with their root pages. It also clears the
  // freed last slot and leaves the text index's auxiliary page alone.
  s.RemoveIndex(2, true);
  EXPECT_EQ(s.SecondaryCount(), 3);
  EXPECT_EQ(s.Descriptor(2).name, "I3");
  EXPECT_EQ(s.Descriptor(3).name, "I4");
  EXPECT_TRUE(s.Descriptor(4).IsEmpty());
  EXPECT_EQ(s.RootPage(2), 30);
  EXPECT_EQ(s.RootPage(3), 40);
  EXPECT_EQ(s.RootPage(4), 0);
  EXPECT_EQ(s.AuxPage(31), 7);
  EXPECT_TRUE(s.HeaderChanged());
  EXPECT_TRUE(s.DescriptorsChanged());
  // Without deletion only the tree goes; a slot beyond the count is never "deleted".
  s.RemoveIndex(1, false);
  EXPECT_EQ(s.SecondaryCount(), 3);
  EXPECT_EQ(s.RootPage(1), 0);
  EXPECT_EQ(s.Descriptor(1).name, "I1");
  s.RemoveIndex(9, true);
  EXPECT_EQ(s.SecondaryCount(), 3);
  // The primary index falls back to the default.
  TIndexStructure p = NewStructure();
  // For a non-default primary with a root page, removal restores the default definition and drops
  // the root.
  p.SetPrimary(Definition("", {1}), fields_, engine_, "T");
  p.SetRootPage(0, 5);
  p.RemoveIndex(0, true);
  EXPECT_TRUE(p.Descriptor(0).IsDefaultPrimary());
  EXPECT_EQ(p.RootPage(0), 0);
}

TEST_F(IndexStructureTest, WritingBackAdvancesTheCounterOnlyWhenSomethingIsWritten) {
  TIndexStructure s = NewStructure();
  std::array<std::uint8_t, kIndexHeaderSize> header{};
  std::vector<std::uint8_t> block;
  // With false, a header is produced only when it has changed. Producing it advances the change
  // counter in byte 0 and clears the changed flag.
  EXPECT_TRUE(s.HeaderToWrite(false, header));
  EXPECT_EQ(header[0], 1);
  EXPECT_EQ(header[290], 1);
  EXPECT_FALSE(s.HeaderChanged());
  EXPECT_FALSE(s.HeaderToWrite(false, header));
  // With true, a header is produced even when nothing changed. The counter still advances, and
  // byte 290, which a new file had at 1, reads 0.
  EXPECT_TRUE(s.HeaderToWrite(true, header));
  EXPECT_EQ(header[0], 2);
  EXPECT_EQ(header[290], 0);
  // The descriptor block works the same way. Adding an index marks it changed again, and slot 1
  // then begins with ByCode's name length, 6.
  EXPECT_TRUE(s.DescriptorsToWrite(false, block));
  EXPECT_EQ(block.size(), kDescriptorBlockSize);
  EXPECT_FALSE(s.DescriptorsChanged());
  EXPECT_FALSE(s.DescriptorsToWrite(false, block));
  Add(s, "ByCode", {1});
  EXPECT_TRUE(s.DescriptorsToWrite(false, block));
  EXPECT_EQ(block[768], 6);
}

TEST_F(IndexStructureTest, SettersMarkTheHeaderOnlyOnChange) {
  TIndexStructure s = NewStructure();
  s.SetHeaderChanged(false);
  // Setting a root page, auxiliary page or free-list head to the value it already holds leaves the
  // header unchanged.
  s.SetRootPage(3, 0);
  s.SetAuxPage(31, 0);
  s.SetFreeListHead(0);
  EXPECT_FALSE(s.HeaderChanged());
  s.SetFreeListHead(4);
  EXPECT_TRUE(s.HeaderChanged());
  // A non-empty free list supplies the next page to allocate. With the list empty, the candidate
  // is the page after those appended: 2, after one append to a new file.
  EXPECT_EQ(s.AllocationCandidate(), 4);
  s.SetFreeListHead(0);
  s.BlockAppended();
  EXPECT_EQ(s.AllocationCandidate(), 2);
  std::int32_t counter = s.ChangeCount();
  // Each MarkHeaderChanged adds one to the change count.
  s.MarkHeaderChanged();
  EXPECT_EQ(s.ChangeCount(), counter + 1);
}

// Damage applied to a sound structure with two secondary indexes (ByCode on Code,
// ByName on Name, 3 pages), and the lines the repair pass writes.
struct RepairCase {
  const char* label;
  // Changes the saved header image or descriptor block before they are loaded into a fresh
  // structure; the sound structure is passed as well.
  std::function<void(TIndexStructure&, std::array<std::uint8_t, kIndexHeaderSize>&, std::vector<std::uint8_t>&)> damage;
  Lines lines;  // as verified; repairing appends the fix endings
  // One ending per line, in the same order, appended when the pass repairs.
  Lines fixed_endings;
  // Optional checks on the repaired structure; null skips them.
  std::function<void(const TIndexStructure&)> after;
};

// Points at the start of a 768-byte descriptor slot within the block image.
std::uint8_t* Slot(std::vector<std::uint8_t>& block, int slot) { return block.data() + slot * 768; }

TEST_F(IndexStructureTest, RepairLogLinesAndFixes) {
  const RepairCase cases[] = {
      {"free list head",
       [](auto&, auto& header, auto&) { header[25] = 9; },
       {"Invalid free index page pointer"},
       {", error fixed"},
       [](const TIndexStructure& s) { EXPECT_EQ(s.FreeListHead(), 9); }},
      {"name start",
       [](auto&, auto&, auto& block) { Slot(block, 1)[1] = '9'; },
       {"Invalid index name for index 9yCode"},
       {", error fixed"},
       [](const TIndexStructure& s) { EXPECT_EQ(s.Descriptor(1).name, "_9yCode"); }},
      {"duplicate name",
       [](auto&, auto&, auto& block) { std::memcpy(Slot(block, 2), "\x06" "BYCODE", 7); },
       {"Duplicate index name for index ByCode"},
       {", error fixed"},
       [](const TIndexStructure& s) { EXPECT_EQ(s.Descriptor(1).name, "_ByCode"); }},
      {"primary",
       [](auto&, auto&, auto& block) { Slot(block, 0)[128] = 0; },
       {"Invalid primary index definition"},
       {", error fixed"},
       [](const TIndexStructure& s) { EXPECT_TRUE(s.Descriptor(0).unique); }},
      {"field number",
       [](auto&, auto&, auto& block) {
         // ByName gets fields 7, 3: the 7 goes.
         Slot(block, 2)[259] = 7;
         // Offset 261 holds the second two-byte field entry.
         Slot(block, 2)[261] = 3;
         // Byte 130 holds the key field count, as the logged count of 2 shows.
         Slot(block, 2)[130] = 2;
       },
       {"Invalid field number 7 in index ByName", "Invalid key field count of 2 for index ByName"},
       {", error fixed and field removed from index", ", error fixed"},
       [](const TIndexStructure& s) {
         // The invalid number is dropped, leaving Name alone, and the count is set to the one
         // field left.
         EXPECT_EQ(s.Descriptor(2).FieldList(), std::vector<int>{3});
         EXPECT_EQ(s.Descriptor(2).field_count, 1);
       }},
      {"gap in the field list",
       [](auto&, auto&, auto& block) { Slot(block, 1)[263] = 3; },  // fields 1, 0, 3
       {"Invalid field number 0 in index ByCode", "Invalid key size of 14 for index ByCode",
        "Invalid key field count of 1 for index ByCode"},
       {", error fixed and field removed from index", ", error fixed", ", error fixed"},
       [](const TIndexStructure& s) {
         // The repair reads field entries past the zero, so Name is kept and the key length is
         // recomputed as 10 for Code, 42 for Name and 4 for the non-unique tail. The logged 14 was
         // Code's 10 plus 4.
         EXPECT_EQ(s.Descriptor(1).FieldList(), (std::vector<int>{1, 3}));
         EXPECT_EQ(s.Descriptor(1).key_length, 10 + 42 + 4);
       }},
      {"key size",
       [](auto&, auto&, auto& block) { Slot(block, 2)[61] = 99; },
       {"Invalid key size of 99 for index ByName"},
       {", error fixed"},
       [](const TIndexStructure& s) { EXPECT_EQ(s.Descriptor(2).key_length, 46); }},
      {"key too long: index removed",
       [](auto&, auto&, auto& block) {
         for (int k = 0; k < 9; ++k) Slot(block, 1)[259 + 2 * k] = 3;  // 9 x 42 = 378 > 337
         // The field count is raised to match the nine entries, so only the length is wrong.
         Slot(block, 1)[130] = 9;
       },
       {"Invalid key size of 378 for index ByCode"},
       {", error fixed and index removed"},
       [](const TIndexStructure& s) {
         // Removing the oversized index moves ByName down to slot 1, together with its root page
         // 3.
         EXPECT_EQ(s.SecondaryCount(), 1);
         EXPECT_EQ(s.Descriptor(1).name, "ByName");
         EXPECT_EQ(s.RootPage(1), 3);
       }},
      {"pages",
       [](auto&, auto& header, auto&) {
         // Four-byte root page entries start at header byte 34; page 4 lies past the three pages
         // appended to the sound structure.
         header[34 + 4 * 2] = 4;          // root of slot 2
         // Slot 31's entry in the table at byte 162 is the text index's parameter page, and 0xff
         // lies beyond the file.
         header[162 + 4 * 31] = 0xff;     // text index parameters
       },
       {"Invalid root page pointer for index ByName", "Invalid data root page pointer for index Sys Text"},
       {", error fixed", ", error fixed"},
       nullptr},
      {"text index",
       [](auto&, auto&, auto& block) { Slot(block, 31)[515] = 0; },
       {"Invalid index definition for index Sys Text"},
       {", error fixed"},
       [](const TIndexStructure& s) { EXPECT_EQ(s.Descriptor(31), TIndexDescriptor::EmptyTextIndex()); }},
  };
  // Each case starts from the same sound structure: ByCode in slot 1 with root page 2, ByName in
  // slot 2 with root page 3, and three appended pages.
  for (const RepairCase& c : cases) {
    SCOPED_TRACE(c.label);
    TIndexStructure sound = NewStructure();
    Add(sound, "ByCode", {1});
    Add(sound, "ByName", {3});
    sound.BlockAppended();
    sound.BlockAppended();
    sound.BlockAppended();
    sound.SetRootPage(1, 2);
    sound.SetRootPage(2, 3);
    auto header = sound.HeaderImage();
    std::vector<std::uint8_t> block = sound.DescriptorBlockImage();
    c.damage(sound, header, block);
    // The damaged images are loaded into a new structure, as when a file is opened.
    TIndexStructure s(1024);
    s.LoadHeader(header);
    s.LoadDescriptors(std::span<const std::uint8_t, kDescriptorBlockSize>(block.data(), block.size()));
    // Verify raises KILN_HEADERCORRUPT for each kind of damage, while Repair logs one line per
    // fault.
    EXPECT_EQ(EngineCodeOf([&] { s.Verify(fields_, engine_, "T"); }), KILN_HEADERCORRUPT);
    // The flag starts as true so the check below proves that Repair wrote false.
    bool result = true;
    EXPECT_EQ(RepairLines(s, true, &result), c.lines);
    EXPECT_FALSE(result);
    // A verify-only pass leaves the descriptors unmarked.
    EXPECT_FALSE(s.DescriptorsChanged());
    Lines fixed;
    for (std::size_t i = 0; i < c.lines.size(); ++i) fixed.push_back(c.lines[i] + c.fixed_endings[i]);
    // The repair pass logs the same lines with their endings, still returns false for the damage
    // it found, and leaves both header and descriptors marked for writing.
    EXPECT_EQ(RepairLines(s, false, &result), fixed);
    EXPECT_FALSE(result);
    EXPECT_TRUE(s.DescriptorsChanged());
    EXPECT_TRUE(s.HeaderChanged());
    if (c.after) c.after(s);
  }
}

TEST_F(IndexStructureTest, VerifyRefusesTextIndexOverNonTextFieldsAndStaleKeyLengths) {
  TIndexStructure s = NewStructure();
  Add(s, "ByCode", {1});
  TIndexDescriptor text = TIndexDescriptor::EmptyTextIndex();
  // Name and the memo field Notes are accepted as text index fields; the SmallInt Type is not.
  text.SetFields({3, 4});
  // SetDescriptorDefinition takes the definition without raising an error, leaving Verify to
  // refuse it.
  s.SetDescriptorDefinition(31, text);
  EXPECT_NO_THROW(s.Verify(fields_, engine_, "T"));
  text.SetFields({2});
  s.SetDescriptorDefinition(31, text);
  EXPECT_EQ(EngineCodeOf([&] { s.Verify(fields_, engine_, "T"); }), KILN_HEADERCORRUPT);
  // A definition copied over a slot keeps the old key length until the index is
  // rebuilt: the stored length no longer matches the fields.
  TIndexStructure t = NewStructure();
  Add(t, "ByCode", {1});
  t.SetDescriptorDefinition(1, Definition("ByCode", {3}));
  EXPECT_EQ(EngineCodeOf([&] { t.Verify(fields_, engine_, "T"); }), KILN_HEADERCORRUPT);
}

}  // namespace
}  // namespace kiln
