/*
 * Converts text-index parameters to and from a byte stream laid across fixed-size page data areas.
 * StreamWriter appends items to zero-filled areas and starts a new area whenever an item would
 * cross the end of the current one. StreamReader mirrors this by pulling areas from a callback and
 * skipping the unused tail of each area. Encode and Decode write and read the same item order: the
 * stop-word count, each word as a length followed by its bytes, then each character set preceded
 * by its size.
 */
#include "engine/index/text_index_parameters.h"

#include <cstring>

#include "engine/base/image_bytes.h"

namespace kiln {
namespace {

// Size announced before each character set; Decode rejects any other value.
constexpr std::int32_t kSetSize = 32;

// Appends items to page data areas, moving to a fresh area when an item does not
// fit in the rest of the current one.
class StreamWriter {
 public:
  explicit StreamWriter(std::size_t data_size) : data_size_(data_size) {}

  bool Put(const void* bytes, std::size_t n) {
    // An item larger than a whole area can never fit, so the stream fails instead of splitting the
    // item.
    if (n > data_size_) return false;
    // Example with data_size 8: PutInt32 uses 4 bytes, then "THE" brings used to 7; the next
    // PutInt32 needs 7+4 > 8, so a fresh area starts with used 4.
    if (areas_.empty() || used_ + n > data_size_) {
      areas_.emplace_back(data_size_, 0);
      used_ = 0;
    }
    if (n > 0) std::memcpy(areas_.back().data() + used_, bytes, n);
    used_ += n;
    return true;
  }
  bool PutInt32(std::int32_t value) {
    std::uint8_t bytes[4];
    image::Store<std::int32_t>(bytes, value);
    return Put(bytes, sizeof bytes);
  }
  // Moves the areas out, so it gives the result once.
  std::vector<std::vector<std::uint8_t>> Areas() { return std::move(areas_); }

 private:
  std::size_t data_size_;
  std::size_t used_ = 0;
  std::vector<std::vector<std::uint8_t>> areas_;
};

class StreamReader {
 public:
  explicit StreamReader(const std::function<std::optional<std::span<const std::uint8_t>>()>& next_area)
      : next_area_(next_area) {}

  bool Get(void* out, std::size_t n) {
    // The first Get always fetches an area. Later, an item that does not fit in the rest of the
    // current area skips that rest, matching the writer's move to a fresh area.
    if (!started_ || n > area_.size() - used_) {
      std::optional<std::span<const std::uint8_t>> area = next_area_();
      if (!area || n > area->size()) return false;
      area_ = *area;
      used_ = 0;
      started_ = true;
    }
    if (n > 0) std::memcpy(out, area_.data() + used_, n);
    used_ += n;
    return true;
  }
  bool GetInt32(std::int32_t& value) {
    std::uint8_t bytes[4];
    if (!Get(bytes, sizeof bytes)) return false;
    value = image::Load<std::int32_t>(bytes);
    return true;
  }
  std::size_t AreaSize() const { return area_.size(); }

 private:
  // Holds only a reference to the caller's callback, so the reader must not outlive the function
  // object passed to it.
  const std::function<std::optional<std::span<const std::uint8_t>>()>& next_area_;
  std::span<const std::uint8_t> area_;
  std::size_t used_ = 0;
  bool started_ = false;
};

}  // namespace

TTextIndexParameters TTextIndexParameters::Defaults() {
  TTextIndexParameters p;
  p.stop_words = {"A",  "AN",  "AND",  "BE",   "FOR",  "HOW",  "IN",    "IS",  "IT",   "OF",   "ON",
                  "OR", "THAT", "THE", "THIS", "TO",   "WAS",  "WHAT",  "WHEN", "WHICH", "WHY", "WILL"};
  // Codes 1..32 (control characters and space) end words. Code 0 and characters in neither set are
  // dropped during extraction.
  for (int c = 1; c <= 32; ++c) AddToCharacterSet(p.space_characters, static_cast<std::uint8_t>(c));
  for (char c : std::string("*+,-./:;<=>\\`")) AddToCharacterSet(p.space_characters, static_cast<std::uint8_t>(c));
  for (int c = 'A'; c <= 'Z'; ++c) AddToCharacterSet(p.include_characters, static_cast<std::uint8_t>(c));
  for (int c = 'a'; c <= 'z'; ++c) AddToCharacterSet(p.include_characters, static_cast<std::uint8_t>(c));
  for (int c = '0'; c <= '9'; ++c) AddToCharacterSet(p.include_characters, static_cast<std::uint8_t>(c));
  AddToCharacterSet(p.include_characters, '_');
  // Code 255 is left out of both sets.
  for (int c = 128; c <= 254; ++c) AddToCharacterSet(p.include_characters, static_cast<std::uint8_t>(c));
  return p;
}

std::optional<std::vector<std::vector<std::uint8_t>>> TTextIndexParameters::Encode(std::size_t data_size) const {
  StreamWriter out(data_size);
  // Each step runs only while every earlier one succeeded, so the first failure skips the rest of
  // the stream.
  bool ok = out.PutInt32(static_cast<std::int32_t>(stop_words.size()));
  for (const std::string& word : stop_words)
    ok = ok && out.PutInt32(static_cast<std::int32_t>(word.size())) && out.Put(word.data(), word.size());
  ok = ok && out.PutInt32(kSetSize) && out.Put(space_characters.data(), space_characters.size());
  ok = ok && out.PutInt32(kSetSize) && out.Put(include_characters.data(), include_characters.size());
  // A failure anywhere discards every area produced so far.
  if (!ok) return std::nullopt;
  return out.Areas();
}

std::optional<TTextIndexParameters> TTextIndexParameters::Decode(
    const std::function<std::optional<std::span<const std::uint8_t>>()>& next_area) {
  StreamReader in(next_area);
  TTextIndexParameters p;
  std::int32_t count = 0;
  if (!in.GetInt32(count) || count < 0) return std::nullopt;
  for (std::int32_t i = 0; i < count; ++i) {
    std::int32_t length = 0;
    // A length is also bounded by the size of the area in hand, which catches impossible lengths
    // before a string of that size is allocated.
    if (!in.GetInt32(length) || length < 0 || static_cast<std::size_t>(length) > in.AreaSize()) return std::nullopt;
    std::string word(static_cast<std::size_t>(length), '\0');
    if (!in.Get(word.data(), word.size())) return std::nullopt;
    p.stop_words.push_back(std::move(word));
  }
  // Both sets are read the same way: the size 32, then exactly 32 bytes copied into the set.
  for (TCharacterSet* set : {&p.space_characters, &p.include_characters}) {
    std::int32_t size = 0;
    if (!in.GetInt32(size) || size != kSetSize || !in.Get(set->data(), set->size())) return std::nullopt;
  }
  return p;
}

}  // namespace kiln
