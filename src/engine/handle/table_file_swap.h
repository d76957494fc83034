// TTableFileSwap: replaces the files of one table by a complete new set, so that an
// opener, and a crash at any moment, find either the old set or the new one.
//
// The new files are written into a staging folder beside the table,
// "<table>.rebuild/", under the table's own file names. Commit renames that folder to
// "<table>.replace/", which is the moment the new set wins; then it moves the index
// and BLOB files and last the data file into the directory, each replacing the old
// file in one step, and removes the folder. Every step tolerates having been done
// already, so that whoever finds a "<table>.replace/" folder can finish the move
// (CompleteInterrupted, run by every table handle before it opens the files).
//
// Openers open the data file first. The replacer holds the old data file open
// exclusively until the move is over, so an opener either reaches the old data file,
// which refuses it (11013), or the new one, and then finds the new index and BLOB
// files too. CompleteInterrupted leaves the folder alone while anyone holds the data
// file (a replacement still running).
//
// Only tables in a directory of the file system are replaced this way.
//
// Thread-safety: none; the caller has the table to itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kiln {

class TDataEngine;

class TTableFileSwap {
 public:
  // `directory` ends in "/"; `extensions` are the table's data, index and BLOB
  // extensions (the data file's first).
  TTableFileSwap(TDataEngine& engine, std::string directory, std::string table, std::vector<std::string> extensions);

  // The folder the new files are written to, ending in "/".
  std::string StagingFolder() const;
  // Removes what an earlier attempt left in the staging folder and creates it empty.
  void PrepareStaging();
  // Makes the staged files durable and moves them into place (see above). Errors
  // raise 11013 (or the mapped operating-system code) with the table name; a failure
  // after the folder was renamed leaves the rest to CompleteInterrupted.
  void Commit();
  // Removes the staging folder and what it holds.
  void Abandon() noexcept;

  // Finishes a replacement a crash interrupted; true when it moved anything.
  // Does nothing while another user holds the table's data file.
  static bool CompleteInterrupted(TDataEngine& engine, const std::string& directory, const std::string& table,
                                  const std::vector<std::string>& extensions);

 private:
  std::string CommittedFolder() const;
  static std::string FolderFor(const std::string& directory, const std::string& table, const char* suffix);
  // Moves the table's files from `folder` into the directory, data file last.
  static bool MoveIn(TDataEngine& engine, const std::string& folder, const std::string& directory,
                     const std::string& table, const std::vector<std::string>& extensions);

  TDataEngine& engine_;
  std::string directory_;
  std::string table_;
  std::vector<std::string> extensions_;
};

}  // namespace kiln
