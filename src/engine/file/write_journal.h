// TWriteJournal: the undo log that makes one table's writes all-or-nothing when
// the writing process dies or the disk fails part-way through a change.
//
// While armed, every write to one of the attached files first saves the bytes it
// is about to overwrite (the part below the file's size when the journal started)
// in the journal file; the first such write creates the journal with the sizes of
// all attached files. Commit removes the journal: the files then hold the new
// state. Rollback, or Recover by whoever finds a journal left behind, writes the
// saved bytes back (latest first), cuts the files to their old sizes and removes
// the journal: the files then hold the state they had when it started.
//
// Journal file: "KILNJNL1", the number of files (uint32) and each file's size
// (uint64); then entries of file number (uint32), offset (uint64), length (uint32)
// and the old bytes. An entry is complete before the write it protects starts, so
// an entry cut short by a crash protects a write that never happened and is
// ignored. Integers are little-endian.
//
// The journal protects against a process that ends and a write that fails; it is
// not flushed to disk, so it does not protect against a power failure.
// Only one writer may use a table's journal at a time: the table's write lock (or
// exclusive use) provides that, and so recovery runs only while no live writer can
// be at work.
//
// Thread-safety: as the table handle that owns it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/os_file.h"

namespace kiln {

class TDataEngine;
class TEngineFile;

class TWriteJournal {
 public:
  // `files`: the table's files by number (data, index, BLOB); a null entry is a file
  // the table does not have.
  TWriteJournal(TDataEngine& engine, std::string path, std::vector<TEngineFile*> files);
  ~TWriteJournal();
  TWriteJournal(const TWriteJournal&) = delete;
  TWriteJournal& operator=(const TWriteJournal&) = delete;

  const std::string& Path() const { return path_; }
  void SetFile(std::size_t number, TEngineFile* file);

  // Writes to the attached files are journaled from Arm until Disarm.
  void Arm() { armed_ = true; }
  void Disarm() { armed_ = false; }
  bool Armed() const { return armed_; }
  // True when writes were journaled since the last Commit or Rollback.
  bool Started() const { return file_.IsOpen(); }

  // Called by an attached file before it writes `count` bytes at `offset` (0: cuts
  // the file there); saves what the write replaces. Raises 9218 when the journal
  // cannot be written, before the file is touched.
  void BeforeWrite(const TEngineFile& file, std::uint64_t offset, std::uint32_t count);
  // The writes since the journal started are to stay.
  void Commit();
  // Undoes the writes since the journal started; `settle` as for Recover.
  void Rollback(const std::function<void()>& settle = {});

  // True when a journal file is present (left by a writer that died or failed).
  bool Left() const;
  // Applies and removes a journal left behind; false when there was none.
  // `settle` runs after the old bytes are back and before the journal goes, so that
  // a recovery cut short by a crash is repeated with it.
  bool Recover(const std::function<void()>& settle = {});

 private:
  std::size_t NumberOf(const TEngineFile& file) const;
  void Start();
  void Append(const std::vector<std::uint8_t>& bytes);
  void Apply(const std::vector<std::uint8_t>& journal);
  [[noreturn]] void Raise(std::uint16_t code, int os_error) const;

  TDataEngine& engine_;
  std::string path_;
  std::vector<TEngineFile*> files_;
  std::vector<std::uint64_t> start_sizes_;
  TOSFile file_;
  std::uint64_t end_ = 0;
  bool armed_ = false;
};

}  // namespace kiln
