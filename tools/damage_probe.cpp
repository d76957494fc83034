/*
 * Tests the kilntool command-line program by damaging copies of its table files and running it on
 * them. The constructor reads each named table's .dat file, plus its .idx and .blb files where
 * present. It dumps an undamaged copy as JSON to learn the rows and maps, from the bytes, which
 * record slot and BLOB block chain belongs to each RecordID. Each case derives its random stream
 * from the seed and case number and damages one file, sometimes two. It then runs verify, two
 * dumps, info and repair. After a successful repair it checks that records whose bytes were not
 * touched survive unchanged. Crashes, hangs, sanitizer output, odd exit codes and lost records are
 * added to TProbeTotals and listed as failures.
 */
#include "damage_probe.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <stdexcept>

#include "child_process.h"

namespace kilntool {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The data file holds a 512-byte header, then one 768-byte definition per field, then the records.
constexpr std::uint64_t kDataHeaderSize = 512;
constexpr std::uint64_t kFieldDefinitionSize = 768;
// Index pages are taken to start at this fixed offset, and BLOB blocks start after a 512-byte
// header.
constexpr std::uint64_t kFirstIndexPage = 25088;
constexpr std::uint64_t kBlobHeaderSize = 512;
constexpr std::uint64_t kBlobBlockHeaderSize = 18;
// Only files with these extensions are read, damaged and written back.
const char* const kExtensions[] = {".dat", ".idx", ".blb"};

// Copies four bytes in host byte order. An offset running past the end yields 0 instead of reading
// out of bounds, so short or damaged files never fault here.
std::int32_t Load32(const Bytes& bytes, std::uint64_t at) {
  std::int32_t value = 0;
  if (at + 4 <= bytes.size()) std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

std::uint16_t Load16(const Bytes& bytes, std::uint64_t at) {
  std::uint16_t value = 0;
  if (at + 2 <= bytes.size()) std::memcpy(&value, bytes.data() + at, 2);
  return value;
}

// Reads the whole file into memory. A file that cannot be opened gives an empty vector.
Bytes ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The stream state is checked only after the write, so a failure to open also throws.
void WriteBytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Recognizes sanitizer output by the texts the sanitizers print to standard error. The last
// pattern matches UndefinedBehaviorSanitizer's per-issue lines.
bool SanitizerReport(const std::string& err) {
  return err.find("AddressSanitizer") != std::string::npos || err.find("LeakSanitizer") != std::string::npos ||
         err.find("UndefinedBehaviorSanitizer") != std::string::npos || err.find("runtime error:") != std::string::npos;
}

// Geometry of a table, read from its undamaged data file.
struct TGeometry {
  std::uint64_t record_size = 0;
  std::uint64_t first_record = 0;
  std::uint64_t records = 0;
  std::uint64_t field_count = 0;
  std::uint64_t page_size = 0;
  std::uint64_t block_size = 0;

  // Record size and field count come from offsets 45 and 47. For example, 3 fields give
  // first_record 512 + 3*768 = 2816, and a 3816-byte file with 100-byte records holds 10 records.
  // A record size of zero, or a file shorter than its definitions, gives 0 records and avoids
  // dividing by zero.
  explicit TGeometry(const Bytes& data) {
    record_size = Load16(data, 45);
    field_count = Load16(data, 47);
    first_record = kDataHeaderSize + kFieldDefinitionSize * field_count;
    records = record_size == 0 || data.size() < first_record ? 0 : (data.size() - first_record) / record_size;
    page_size = static_cast<std::uint64_t>(Load32(data, 59));
    block_size = static_cast<std::uint64_t>(Load32(data, 51));
  }
  // Block size of a file, and where its blocks start.
  std::pair<std::uint64_t, std::uint64_t> Blocks(const std::string& extension) const {
    // Any extension other than .dat and .idx is treated as a BLOB file.
    if (extension == ".dat") return {record_size, first_record};
    if (extension == ".idx") return {page_size, kFirstIndexPage};
    return {block_size, kBlobHeaderSize};
  }
};

// The random choices of one case.
class TDice {
 public:
  // Each TDice owns its own 64-bit Mersenne Twister, so the same seed repeats the same choices.
  explicit TDice(std::uint64_t seed) : engine_(seed) {}
  std::uint64_t Below(std::uint64_t bound) {
    // Draws uniformly from 0 to bound - 1. A bound of 0 returns 0 without drawing.
    return bound == 0 ? 0 : std::uniform_int_distribution<std::uint64_t>(0, bound - 1)(engine_);
  }
  // Chance(40) is true when a draw from 0 to 99 is below 40, that is, about 40 percent of the
  // time.
  bool Chance(int percent) { return Below(100) < static_cast<std::uint64_t>(percent); }
  std::uint8_t Byte() { return static_cast<std::uint8_t>(Below(256)); }
  template <typename T>
  const T& Pick(const std::vector<T>& items) {
    return items[Below(items.size())];
  }

 private:
  std::mt19937_64 engine_;
};

// Eighty percent of the time this picks a boundary value or one derived from the current value,
// otherwise any 32-bit pattern. The result is cut to 32 bits, so current INT32_MAX plus 1 becomes
// INT32_MIN.
std::int32_t Special(TDice& dice, std::int32_t current) {
  const std::vector<std::int64_t> values = {0, 1, -1, INT32_MAX, INT32_MIN, 65535, 65536,
                                            static_cast<std::int64_t>(current) + 1, static_cast<std::int64_t>(current) - 1,
                                            static_cast<std::int64_t>(current) * 2, static_cast<std::int64_t>(current) / 2};
  std::int64_t value = dice.Chance(80) ? dice.Pick(values) : static_cast<std::int64_t>(dice.Below(1ULL << 32));
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

// The offsets of the integer fields of each file's header and block headers.
struct TFieldSpot {
  // Offset from the start of the file, or from the start of a definition or block until Damage
  // adds that structure's position.
  std::uint64_t offset;
  int width;  // 1, 2, 4 or 8
};

// The .dat header's 8-byte field at 63 is written as a double by StoreValue. For .idx the spots
// cover slots 0 to 3 and slot 31 of a 4-byte array at 34, so slot 31 is at 34 + 124 = 158.
std::vector<TFieldSpot> HeaderSpots(const std::string& extension) {
  if (extension == ".dat")
    return {{25, 4}, {29, 4}, {33, 4}, {37, 4}, {41, 4}, {45, 2}, {47, 2}, {49, 2}, {51, 4}, {55, 4}, {59, 4}, {63, 8}, {8, 1}};
  if (extension == ".idx") {
    std::vector<TFieldSpot> spots = {{25, 4}, {29, 4}, {33, 1}, {8, 1}};
    for (std::uint64_t slot = 0; slot < 4; ++slot) spots.push_back({34 + 4 * slot, 4});
    spots.push_back({34 + 4 * 31, 4});
    return spots;
  }
  return {{25, 4}, {29, 4}, {8, 1}};
}

// Fields of a definition, a descriptor, a page header or a BLOB block header.
std::vector<TFieldSpot> InnerSpots(const std::string& extension) {
  // Offsets 164 and 172 of a .dat definition are also where MapRecords reads a field's type and
  // its null-flag offset.
  if (extension == ".dat") return {{0, 2}, {2, 1}, {164, 1}, {165, 1}, {166, 2}, {168, 1}, {169, 2}, {172, 2}, {174, 1}, {479, 1}};
  if (extension == ".idx") return {{0, 1}, {1, 2}, {3, 4}, {7, 4}, {11, 2}};
  return {{0, 4}, {4, 4}, {8, 2}, {10, 4}, {14, 4}};
}

// Offsets within an index descriptor. Damage places descriptors after the 512-byte header, using
// the same 768-byte spacing as field definitions.
std::vector<TFieldSpot> DescriptorSpots() { return {{0, 1}, {61, 2}, {126, 1}, {128, 1}, {129, 1}, {130, 1}, {259, 2}, {261, 2}, {515, 1}}; }

// Writes the low width bytes of value in host byte order, while an 8-byte spot receives value
// converted to a double. A spot past the end, as after a cut, is skipped.
void StoreValue(Bytes& bytes, const TFieldSpot& spot, std::int64_t value) {
  if (spot.offset + static_cast<std::uint64_t>(spot.width) > bytes.size()) return;
  if (spot.width == 8) {
    double d = static_cast<double>(value);
    std::memcpy(bytes.data() + spot.offset, &d, 8);
    return;
  }
  std::memcpy(bytes.data() + spot.offset, &value, static_cast<std::size_t>(spot.width));
}

// 8-byte spots are never read and give 0. set_spot does not use the old value for them.
std::int64_t LoadValue(const Bytes& bytes, const TFieldSpot& spot) {
  std::int64_t value = 0;
  if (spot.width != 8 && spot.offset + static_cast<std::uint64_t>(spot.width) <= bytes.size())
    std::memcpy(&value, bytes.data() + spot.offset, static_cast<std::size_t>(spot.width));
  return value;
}

}  // namespace

// ---- totals

void TProbeTotals::Print(std::ostream& out) const {
  // Damaged-file counts are listed per extension, in the map's sorted order.
  out << "cases: " << cases << " (";
  bool first = true;
  for (const auto& [extension, count] : damaged_files) {
    out << (first ? "" : ", ") << extension << " " << count;
    first = false;
  }
  out << " damaged files)\n"
      << "commands run: " << commands << "\n"
      << "crashes: " << crashes << "\n"
      << "sanitizer reports: " << sanitizer_reports << "\n"
      << "hangs: " << hangs << "\n"
      << "other exit codes: " << odd_exit_codes << "\n"
      << "verify found the damage: " << found_before_repair << "\n"
      << "verify said sound but a dump failed: " << silent_before_repair << "\n"
      << "repairs exiting 0: " << repairs_ok << "\n"
      << "repairs refusing or failing: " << repairs_refused << "\n"
      << "repairs exiting 0 with verify or a dump failing after: " << false_repairs << "\n"
      << "failed repairs that changed the table files: " << changed_by_failed_repair << "\n"
      << "undamaged live records lost: " << lost_records << " (in " << cases_losing_records << " cases)\n";
  // Each failure line already carries the case summary and all of its problems.
  for (const std::string& failure : failures) out << "FAIL " << failure << "\n";
}

// ---- set-up

TDamageProbe::TDamageProbe(TProbeOptions options) : options_(std::move(options)) {
  // The work folder is wiped first, so anything under it is lost. Every table is loaded before any
  // case runs.
  fs::remove_all(options_.work);
  fs::create_directories(options_.work);
  for (const std::string& name : options_.table_names) LoadPristine(name);
}

void TDamageProbe::LoadPristine(const std::string& name) {
  TPristine table;
  table.name = name;
  for (const char* extension : kExtensions) {
    const fs::path source = options_.tables / (name + extension);
    if (fs::exists(source)) table.files[extension] = ReadBytes(source);
  }
  // Index and BLOB files are optional, but a table without a data file is refused.
  if (!table.files.count(".dat")) throw std::runtime_error("no data file for " + name + " in " + options_.tables.string());
  // Each table is written to work/pristine and dumped there to get its reference rows. Its bytes
  // stay in memory, so the folder only ever holds one table.
  const fs::path dir = options_.work / "pristine";
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const auto& [extension, bytes] : table.files) WriteBytes(dir / (name + extension), bytes);
  TChildResult dump = RunChild({options_.kilntool, "dump", dir.string(), name, "--format", "json", "--with-hidden"},
                               options_.timeout_seconds);
  if (!dump.Exited() || dump.exit_code != 0) throw std::runtime_error("the undamaged table " + name + " does not dump");
  // Rows are keyed by RecordID, so a later row with the same ID replaces an earlier one.
  for (auto& row : nlohmann::ordered_json::parse(dump.out)) table.rows[row["RecordID"].get<std::int64_t>()] = row;
  MapRecords(table);
  tables_.push_back(std::move(table));
}

// Record slots and BLOB chains of the undamaged table, found from the bytes.
void TDamageProbe::MapRecords(TPristine& table) {
  const Bytes& data = table.files[".dat"];
  const TGeometry geometry(data);
  std::vector<std::uint64_t> blob_offsets;  // null-flag offsets of BLOB fields
  // A definition whose byte 164 is 3 is taken as a BLOB field. Its two bytes at 172 give that
  // field's offset within a record.
  for (std::uint64_t f = 0; f < geometry.field_count; ++f) {
    const std::uint64_t definition = kDataHeaderSize + f * kFieldDefinitionSize;
    if (data[definition + 164] == 3) blob_offsets.push_back(Load16(data, definition + 172));
  }
  const Bytes* blob = table.files.count(".blb") ? &table.files[".blb"] : nullptr;
  for (std::uint64_t slot = 0; slot < geometry.records; ++slot) {
    const std::uint64_t at = geometry.first_record + slot * geometry.record_size;
    // Slots whose first byte is 1 are skipped. The record ID is read from offset 5 of the slot.
    if (data[at] == 1) continue;
    const std::int64_t id = Load32(data, at + 5);
    table.slots[id] = {at, at + geometry.record_size};
    if (blob == nullptr) continue;
    for (std::uint64_t field : blob_offsets) {
      // The first block number sits one byte past the field's null flag. Blocks are numbered from
      // 1, so block n starts at 512 + (n-1)*block_size; block 3 of 256-byte blocks starts at 1024.
      // The next number is at offset 4 of each block.
      std::int32_t block = Load32(data, at + field + 1);
      // The seen set stops a chain that loops back on itself, and a block running past the file
      // end also stops it.
      for (std::set<std::int32_t> seen; block > 0 && seen.insert(block).second;) {
        const std::uint64_t begin = kBlobHeaderSize + static_cast<std::uint64_t>(block - 1) * geometry.block_size;
        if (begin + geometry.block_size > blob->size()) break;
        table.blob_blocks[id].push_back({begin, begin + geometry.block_size});
        block = Load32(*blob, begin + 4);
      }
    }
  }
}

// ---- damage

TDamageProbe::TDamage TDamageProbe::Damage(const TPristine& table, const std::string& extension, Bytes& bytes,
                                           std::uint64_t& random) {
  // Each call gets a fresh TDice seeded from random and writes a new value back. This way a second
  // Damage in the same case draws a different stream.
  TDice dice(random);
  random = dice.Below(UINT64_MAX);
  // Geometry always comes from the undamaged data file, so block positions describe the original
  // layout even when the header was damaged earlier.
  const TGeometry geometry(table.files.at(".dat"));
  const auto [block_size, first_block] = geometry.Blocks(extension);
  const std::uint64_t size = bytes.size();
  TDamage damage;
  damage.extension = extension;
  // Ranges are clipped to the original size. Damaged compares them with the record and BLOB
  // ranges.
  auto changed = [&](std::uint64_t at, std::uint64_t length) {
    damage.changed.push_back({at, std::min(at + length, size)});
  };
  auto flip = [&](std::uint64_t at) {
    if (at >= size) return;
    bytes[at] ^= static_cast<std::uint8_t>(1u << dice.Below(8));
    changed(at, 1);
  };
  // Counts whole blocks after first_block. It gives 0 when the file ends before its blocks or the
  // block size is 0.
  auto block_count = [&] { return size > first_block && block_size > 0 ? (size - first_block) / block_size : 0; };
  auto set_spot = [&](const TFieldSpot& spot, const std::string& where) {
    std::int64_t before = LoadValue(bytes, spot);
    // An 8-byte spot gets 0 or INT64_MIN, or half the time a NaN, an infinity or ±1e300 written
    // directly. Narrower spots get a Special value based on their current contents.
    std::int64_t value = spot.width == 8 ? (dice.Chance(50) ? 0 : INT64_MIN) : Special(dice, static_cast<std::int32_t>(before));
    if (spot.width == 8 && dice.Chance(50)) {
      const double odd[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(), 1e300, -1e300};
      double d = odd[dice.Below(5)];
      std::memcpy(bytes.data() + spot.offset, &d, 8);
    } else {
      StoreValue(bytes, spot, value);
    }
    changed(spot.offset, static_cast<std::uint64_t>(spot.width));
    damage.what = where + " @" + std::to_string(spot.offset) + " set to " + std::to_string(value);
  };

  // kind chooses the damage: 0-21 one bit, 22-31 several bits, 32-39 random bytes, 40-45 zeros,
  // 46-59 a header field, 60-71 an inner field, 72-81 truncation, 82-85 appended bytes, and the
  // rest a block copied over another.
  const std::uint64_t kind = dice.Below(100);
  if (kind < 22) {  // one flipped bit, often in the header area
    // About 40 percent of single flips land before first_block, in the header and definitions.
    std::uint64_t at = dice.Chance(40) ? dice.Below(std::min(size, first_block)) : dice.Below(size);
    flip(at);
    damage.what = "bit flipped @" + std::to_string(at);
  } else if (kind < 32) {  // several flipped bits
    const std::uint64_t flips = 2 + dice.Below(7);
    for (std::uint64_t i = 0; i < flips; ++i) flip(dice.Below(size));
    damage.what = std::to_string(flips) + " bits flipped";
  } else if (kind < 40) {  // a run of random bytes
    const std::uint64_t at = dice.Below(size), length = 1 + dice.Below(64);
    for (std::uint64_t i = at; i < std::min(size, at + length); ++i) bytes[i] = dice.Byte();
    changed(at, length);
    damage.what = std::to_string(length) + " random bytes @" + std::to_string(at);
  } else if (kind < 46) {  // a run of zeros
    const std::uint64_t at = dice.Below(size), length = 1 + dice.Below(1024);
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(at),
              bytes.begin() + static_cast<std::ptrdiff_t>(std::min(size, at + length)), 0);
    changed(at, length);
    damage.what = std::to_string(length) + " zero bytes @" + std::to_string(at);
  } else if (kind < 60) {  // a header field set to an odd value
    set_spot(dice.Pick(HeaderSpots(extension)), "header field");
  } else if (kind < 72) {  // a field of a definition, descriptor, page or block header
    if (extension == ".dat" && geometry.field_count > 0 && dice.Chance(60)) {
      TFieldSpot spot = dice.Pick(InnerSpots(extension));
      // Moves the spot into a random field definition; byte 164 of field 2 lands at 512 + 2*768 +
      // 164 = 2212.
      spot.offset += kDataHeaderSize + dice.Below(geometry.field_count) * kFieldDefinitionSize;
      set_spot(spot, "field definition");
    } else if (extension == ".idx" && dice.Chance(30)) {
      TFieldSpot spot = dice.Pick(DescriptorSpots());
      // Picks one of the first four descriptors.
      spot.offset += kDataHeaderSize + dice.Below(4) * kFieldDefinitionSize;
      set_spot(spot, "index descriptor");
    } else if (block_count() > 0) {
      // A record gets any one of its first 25 bytes as a one-byte spot. Index and BLOB blocks get
      // one of their block header fields.
      TFieldSpot spot = extension == ".dat" ? TFieldSpot{dice.Below(25), 1} : dice.Pick(InnerSpots(extension));
      spot.offset += first_block + dice.Below(block_count()) * block_size;
      set_spot(spot, extension == ".dat" ? "record header" : "block header");
    } else {
      flip(dice.Below(size));
      damage.what = "bit flipped";
    }
  } else if (kind < 82) {  // cut short
    // Half the time, when the file is longer than one block, this cuts less than one block off the
    // end. With size 1000 and 100-byte blocks the new length is 900 to 999. Otherwise it cuts to
    // any length below the size.
    std::uint64_t length = dice.Chance(50) && size > block_size ? size - 1 - dice.Below(block_size) : dice.Below(size);
    bytes.resize(length);
    // cut_at lets Damaged treat every range ending past the cut as damaged.
    damage.cut_at = length;
    damage.what = "cut to " + std::to_string(length) + " of " + std::to_string(size) + " bytes";
  } else if (kind < 86) {  // garbage appended
    const std::uint64_t length = 1 + dice.Below(2000);
    for (std::uint64_t i = 0; i < length; ++i) bytes.push_back(dice.Byte());
    damage.what = std::to_string(length) + " bytes appended";
  } else if (block_count() >= 2) {  // one block copied over another
    const std::uint64_t from = dice.Below(block_count()), to = dice.Below(block_count());
    std::memmove(bytes.data() + first_block + to * block_size, bytes.data() + first_block + from * block_size,
                 block_size);
    // A block copied onto itself changes nothing, so no range is recorded for it. Block numbers in
    // the description count from 1.
    if (from != to) changed(first_block + to * block_size, block_size);
    damage.what = "block " + std::to_string(from + 1) + " copied over block " + std::to_string(to + 1);
  } else {
    flip(dice.Below(size));
    damage.what = "bit flipped";
  }
  return damage;
}

// A record counts as damaged when a data-file damage touches its slot, when a BLOB damage touches
// any block of its chain, or when a cut ends before one of those ranges does. Index damage never
// marks a record, so records that vanish because of it count as lost.
bool TDamageProbe::Damaged(const TPristine& table, const std::vector<TDamage>& damages, std::int64_t id) const {
  auto overlaps = [](const TRange& a, const TRange& b) { return a.begin < b.end && b.begin < a.end; };
  for (const TDamage& damage : damages) {
    std::vector<TRange> ranges;
    if (damage.extension == ".dat" && table.slots.count(id)) ranges.push_back(table.slots.at(id));
    if (damage.extension == ".blb" && table.blob_blocks.count(id)) ranges = table.blob_blocks.at(id);
    for (const TRange& range : ranges) {
      if (range.end > damage.cut_at) return true;
      for (const TRange& changed : damage.changed)
        if (overlaps(range, changed)) return true;
    }
  }
  return false;
}

// ---- one case

struct TDamageProbe::TCase {
  int number;
  const TPristine* table;
  fs::path dir;
  std::vector<TDamage> damages;
  // Problems end up in one failure line. The transcript holds every command and its output for
  // verbose logs and kept cases.
  std::vector<std::string> problems;
  std::string transcript;
};

void TDamageProbe::RunCase(int number, TProbeTotals& totals, std::ostream& log) {
  // Tables are taken in turn, so case n uses table n mod the table count. All cases share the
  // work/case folder, which is emptied first.
  TCase c{number, &tables_[static_cast<std::size_t>(number) % tables_.size()], options_.work / "case", {}, {}, {}};
  const TPristine& table = *c.table;
  fs::remove_all(c.dir);
  fs::create_directories(c.dir);

  // Seed and case number are mixed with two odd 64-bit constants, so any single case can be rerun
  // from the same seed and number.
  std::uint64_t random = options_.seed * 0x9E3779B97F4A7C15ULL + static_cast<std::uint64_t>(number) * 0xBF58476D1CE4E5B9ULL;
  TDice dice(random);
  random = dice.Below(UINT64_MAX);
  std::map<std::string, Bytes> files = table.files;
  std::vector<std::string> extensions;
  for (const auto& [extension, bytes] : files) extensions.push_back(extension);
  // The first damaged file cycles through the table's extensions in sorted order, once per round
  // over the tables. With 2 tables holding .dat and .idx, case 3 damages the second table's .idx,
  // since 3/2 = 1.
  const std::string first = extensions[static_cast<std::size_t>(number / tables_.size()) % extensions.size()];
  c.damages.push_back(Damage(table, first, files[first], random));
  // About one case in ten damages a second file, which may be the same one again.
  if (dice.Chance(10)) {
    const std::string second = dice.Pick(extensions);
    c.damages.push_back(Damage(table, second, files[second], random));
  }
  for (const TDamage& damage : c.damages) ++totals.damaged_files[damage.extension];
  for (const auto& [extension, bytes] : files) WriteBytes(c.dir / (table.name + extension), bytes);

  // A timeout is checked before a signal because a killed child reports both. Exit codes other
  // than 0 and 1 count as odd, and sanitizer output is checked on its own.
  auto run = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {options_.kilntool};
    argv.insert(argv.end(), args.begin(), args.end());
    TChildResult result = RunChild(argv, options_.timeout_seconds);
    ++totals.commands;
    std::string line = args[0] + (args.size() > 3 ? " " + args[3] : "") + ": ";
    if (result.timed_out) {
      ++totals.hangs;
      c.problems.push_back(line + "hangs");
    } else if (result.signal != 0) {
      ++totals.crashes;
      c.problems.push_back(line + "ends by signal " + std::to_string(result.signal));
    } else if (result.exit_code != 0 && result.exit_code != 1) {
      ++totals.odd_exit_codes;
      c.problems.push_back(line + "exit code " + std::to_string(result.exit_code));
    }
    if (SanitizerReport(result.err)) {
      ++totals.sanitizer_reports;
      c.problems.push_back(line + "sanitizer report");
    }
    c.transcript += "$ kilntool";
    for (const std::string& arg : args) c.transcript += " " + arg;
    // Each output stream is cut to 4000 characters. The exit shows -1 when the child did not exit
    // normally.
    c.transcript += "\n" + result.out.substr(0, 4000) + result.err.substr(0, 4000) + "exit " +
                    std::to_string(result.exit_code) + "\n";
    return result;
  };
  const std::string dir = c.dir.string();
  const std::vector<std::string> dump_physical = {"dump", dir, table.name, "--format", "json", "--with-hidden"};
  const std::vector<std::string> dump_primary = {"dump", dir, table.name, "--index", "Primary", "--format", "json",
                                                 "--with-hidden"};

  TChildResult verify = run({"verify", dir, table.name});
  TChildResult physical = run(dump_physical);
  TChildResult primary = run(dump_primary);
  run({"info", dir, table.name});
  // verify exiting nonzero counts as finding the damage. verify exiting 0 while either dump fails
  // counts as silent damage.
  if (verify.Exited() && verify.exit_code != 0) ++totals.found_before_repair;
  if (verify.Exited() && verify.exit_code == 0 &&
      ((physical.Exited() && physical.exit_code != 0) || (primary.Exited() && primary.exit_code != 0)))
    ++totals.silent_before_repair;

  TChildResult repair = run({"repair", dir, table.name});
  if (repair.Exited() && repair.exit_code == 0) {
    ++totals.repairs_ok;
    TChildResult after = run({"verify", dir, table.name});
    TChildResult after_physical = run(dump_physical);
    TChildResult after_primary = run(dump_primary);
    bool dumped = after_physical.Exited() && after_physical.exit_code == 0 && after_primary.Exited() &&
                  after_primary.exit_code == 0;
    if (!after.Exited() || after.exit_code != 0 || !dumped) {
      ++totals.false_repairs;
      c.problems.push_back("repair exited 0, then verify or a dump failed");
    }
    if (dumped) {
      std::map<std::int64_t, nlohmann::ordered_json> rows;
      std::set<std::int64_t> primary_ids;
      // Parsing does not throw on bad output, and anything that is not a JSON object is skipped.
      for (auto& row : nlohmann::ordered_json::parse(after_physical.out, nullptr, false))
        if (row.is_object()) rows[row["RecordID"].get<std::int64_t>()] = row;
      for (auto& row : nlohmann::ordered_json::parse(after_primary.out, nullptr, false))
        if (row.is_object()) primary_ids.insert(row["RecordID"].get<std::int64_t>());
      // Only the numbers of distinct IDs are compared between the two orders.
      if (primary_ids.size() != rows.size()) c.problems.push_back("primary order and physical order differ");
      int lost = 0;
      for (const auto& [id, row] : table.rows) {
        // Records whose bytes were damaged may change or vanish. Every other original row must be
        // present with the same fields and values in the same order.
        if (Damaged(table, c.damages, id)) continue;
        auto found = rows.find(id);
        if (found == rows.end() || found->second.size() != row.size() ||
            !std::equal(row.begin(), row.end(), found->second.begin()))
          ++lost;
      }
      if (lost > 0) {
        totals.lost_records += lost;
        ++totals.cases_losing_records;
        c.problems.push_back(std::to_string(lost) + " undamaged records lost or changed");
      }
    }
  } else if (repair.Exited()) {
    ++totals.repairs_refused;
    for (const auto& [extension, bytes] : files) {
      if (ReadBytes(c.dir / (table.name + extension)) != bytes) {
        ++totals.changed_by_failed_repair;
        c.problems.push_back("the failed repair changed " + table.name + extension);
        break;
      }
    }
  }

  std::string what;
  for (const TDamage& damage : c.damages) what += (what.empty() ? "" : "; ") + damage.extension + " " + damage.what;
  const std::string summary = "case " + std::to_string(number) + " " + table.name + ": " + what;
  // Without verbose output, only failures are recorded and progress is printed every 100 cases.
  if (options_.verbose) log << summary << (c.problems.empty() ? "" : " -> PROBLEM") << "\n";
  if (c.problems.empty()) return;
  std::string line = summary;
  for (const std::string& problem : c.problems) line += " | " + problem;
  totals.failures.push_back(line);
  if (options_.verbose) log << c.transcript;
  // Kept cases hold the damaged files as written before any command ran, plus the transcript, so a
  // failure can be replayed.
  if (!options_.keep.empty()) {
    const fs::path kept = options_.keep / ("case-" + std::to_string(number));
    fs::remove_all(kept);
    fs::create_directories(kept);
    for (const auto& [extension, bytes] : files) WriteBytes(kept / (table.name + extension), bytes);
    std::ofstream(kept / "transcript.txt") << line << "\n" << c.transcript;
  }
}

TProbeTotals TDamageProbe::Run(std::ostream& log) {
  TProbeTotals totals;
  // Cases are numbered from first_case, so a later run with the same seed can continue a range.
  for (int n = options_.first_case; n < options_.first_case + options_.cases; ++n) {
    RunCase(n, totals, log);
    ++totals.cases;
    if (!options_.verbose && totals.cases % 100 == 0) log << totals.cases << " cases run\n" << std::flush;
  }
  // The whole work folder, including the pristine copies, is removed at the end.
  fs::remove_all(options_.work);
  return totals;
}

}  // namespace kilntool
