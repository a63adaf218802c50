// Output files that appear whole or not at all. Every file of a FileSet is
// written to a temporary name beside it, flushed and synced; Commit renames
// the finished set into place. A run that fails or is killed before Commit
// leaves the files it would have replaced as they were. Killed inside Commit,
// it leaves a record of the renames, which the next start completes, so the
// files are never left a mix of two runs.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

class FileSet {
 public:
  // `sync`: each file is on disk before it replaces the old one, so the set
  // is whole even after a crash of the machine. A set that is rewritten
  // often and only informs (a diagnostic dump) may skip that cost; it is
  // still replaced whole when the process dies.
  explicit FileSet(bool sync = true) : mbSync(sync) {}
  FileSet(FileSet&& other) noexcept;
  FileSet& operator=(FileSet&& other) noexcept;
  FileSet(const FileSet&) = delete;
  FileSet& operator=(const FileSet&) = delete;
  // A set that was never committed removes its temporaries.
  ~FileSet();

  // Names given to Write are taken inside `dir` (which must exist), so that
  // code that writes a run's files by their plain names can write them into
  // another directory; empty: the working directory.
  void SetDirectory(const std::string& dir) { mDir = dir; }

  // Writes the file `name` of the set, its text written by `fill`; a name
  // written before is written afresh. When the file cannot be created or
  // written (a full disk) the whole set is discarded and the run ends with
  // a line naming the file. A name that is a device or a pipe is written in
  // place: it cannot be replaced.
  void Write(const std::string& name, const std::function<void(std::ostream&)>& fill);
  // Renames every file of the set into place; the set is then empty. Sets
  // committed by several threads at once are committed one after the
  // other: they share the record of the renames.
  void Commit();
  // Removes the temporaries, leaving the existing files as they were.
  void Discard();
  bool Empty() const { return mFiles.empty(); }

 private:
  struct File {
    std::string given;  // the name as the caller gave it
    std::string path;   // the file replaced: `given` with symbolic links resolved
    std::string temp;   // empty when written in place
  };
  std::vector<File> mFiles;
  bool mbSync = true;
  std::string mDir;
};

// Appends `text` to the file `name` with one write. A write that fails (a
// full disk) is cut back to the file's previous length, so the file never
// ends in part of a block; the run then ends with a line naming the file.
void AppendWhole(const std::string& name, const std::string& text);

// The record of the renames of a commit in progress, in the working
// directory; it exists only while a commit of several files runs.
extern const char* const kCommitRecord;

// Completes the renames of a commit that a killed run left unfinished in the
// working directory; true when there was one.
bool CompleteInterruptedCommit();
