// TBuffer: one cached block of a buffered file (a record, an index page or a BLOB
// block), the base of TRecord, TPage and TBlock.
//
// A buffer holds BufferDataSize bytes of its file. The disk image of a block is
// DiskBlockSize bytes: the base class takes the two as equal and copies the bytes
// unchanged; derived buffers that keep a block header beside the data, or that
// encrypt, override Clear, LoadFromDisk and SaveToDisk.
//
// The use count pins the buffer: a pinned buffer is never evicted or written back.
// `modified` marks a buffer whose content differs from disk. Callers that change the
// bytes through Data() call MarkModified.
//
// Thread-safety: none; a buffer is used under its table handle's serialisation.
#pragma once

#include <cstdint>
#include <vector>

namespace kiln {

class TBufferedFile;

class TBuffer {
 public:
  explicit TBuffer(TBufferedFile& file);
  virtual ~TBuffer();
  TBuffer(const TBuffer&) = delete;
  TBuffer& operator=(const TBuffer&) = delete;

  // Copies the modified flag, the block number and the data.
  virtual void Assign(const TBuffer& other);
  // Copies Size() bytes in and marks the buffer modified.
  virtual void SetData(const std::uint8_t* source);
  virtual void GetData(std::uint8_t* target) const;
  // Zero-fills and clears `modified`. Index pages take the kind of page to become.
  virtual void Clear(std::uint32_t page_kind = 0);
  // Takes a disk image (DiskBlockSize bytes) and clears `modified`.
  virtual void LoadFromDisk(const std::uint8_t* source);
  // Writes the disk image (DiskBlockSize bytes) and clears `modified`.
  virtual void SaveToDisk(std::uint8_t* target);
  virtual bool SameAs(const TBuffer& other) const;
  virtual bool SameData(const std::uint8_t* bytes) const;

  TBufferedFile& File() const { return file_; }
  bool Modified() const { return modified_; }
  void MarkModified() { SetModifiedFlag(true); }
  void SetModified(bool value) { SetModifiedFlag(value); }
  std::uint16_t UseCount() const { return use_count_; }
  void Pin() { ++use_count_; }
  void Unpin() {
    if (use_count_ > 0) --use_count_;
  }
  std::uint32_t BlockNumber() const { return block_number_; }
  std::uint8_t* Data() { return data_.data(); }
  const std::uint8_t* Data() const { return data_.data(); }
  std::uint32_t Size() const { return static_cast<std::uint32_t>(data_.size()); }

 private:
  friend class TBufferedFile;

  // Where the cache keeps a buffer it lists: on the clean list (in recency order),
  // waiting to join it, or (dirty) in the dirty list.
  enum class TCacheState : std::uint8_t { Unlisted, Clean, CleanPending, Dirty };

  // Every change of the modified flag goes through here, so that the file's cache
  // knows its dirty buffers without looking at all of them.
  void SetModifiedFlag(bool value);

  TBufferedFile& file_;
  bool modified_ = false;
  std::uint16_t use_count_ = 0;
  std::uint32_t block_number_ = 0;
  std::vector<std::uint8_t> data_;
  TBuffer* next_ = nullptr;      // towards the least recently used end
  TBuffer* previous_ = nullptr;  // towards the most recently used end
  // The clean list: clean buffers only, most recently used first.
  TBuffer* clean_next_ = nullptr;
  TBuffer* clean_previous_ = nullptr;
  std::uint64_t last_use_ = 0;  // the cache's clock when the buffer was last used
  TCacheState state_ = TCacheState::Unlisted;
  std::size_t slot_ = 0;  // position in the dirty list or the pending list
};

}  // namespace kiln
