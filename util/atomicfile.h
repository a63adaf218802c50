// Output files that appear whole or not at all. Every file of a FileSet is
// written to a temporary name beside it, flushed and synced; Commit renames
// the finished set into place and removes the files of an earlier set that
// this one does not replace. A run that fails or is killed before Commit
// leaves the files it would have replaced as they were. Killed inside Commit,
// it leaves a checksummed record of the renames and removals, which the next
// start completes, so the files are never left a mix of two runs.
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
  // a line naming the file. A name that is a symbolic link is replaced by
  // the file (the link's target is never written); one that is a directory,
  // a device or a pipe is refused.
  void Write(const std::string& name, const std::function<void(std::ostream&)>& fill);
  // Adds to the set the file `from`, which the run wrote outside it (a
  // record appended as the run went), to be renamed into place as `name` at
  // Commit. It becomes one of the set's temporaries here, so that a
  // discarded set removes it and an interrupted commit is completed.
  void Place(const std::string& name, const std::string& from);
  // Takes over the written files of `other`, so that both are committed as
  // one set (a run's chains and their pooled results).
  void Adopt(FileSet&& other);
  // Makes this set the whole result set of directory `dir` (relative to the
  // working directory; "." for it): at Commit, the files there with a
  // result-set name (util/resultfiles.h) that the set neither writes nor
  // keeps are removed.
  void Claim(const std::string& dir);
  // A file the run wrote outside the set (a history file, appended sweep by
  // sweep), which a claimed directory's commit keeps.
  void Keep(const std::string& path);
  // At Commit, removes the result-set files of the chain directory `dir`
  // and then the directory itself when nothing else is left in it.
  void RemoveDirectory(const std::string& dir);
  // Renames every file of the set into place and makes the removals; the
  // set is then empty. Sets committed by several threads at once are
  // committed one after the other: they share the record of the renames.
  // A run asked to stop (util/interrupt.h) discards the set instead, as long
  // as nothing has been renamed.
  void Commit();
  // Removes the temporaries, leaving the existing files as they were.
  void Discard();
  bool Empty() const { return mFiles.empty(); }

 private:
  struct File {
    std::string path;  // the file replaced, as the caller named it
    std::string temp;
  };
  std::vector<File> mFiles;
  std::vector<std::string> mClaimed, mKept, mRemovedDirectories;
  bool mbSync = true;
  std::string mDir;
};

// Appends `text` to the file `name` with one write. A write that fails (a
// full disk) is cut back to the file's previous length, so the file never
// ends in part of a block; the run then ends with a line naming the file.
void AppendWhole(const std::string& name, const std::string& text);
// The same for a text given piece by piece: `produce` calls its argument
// with each piece, which passes to the file through a small buffer, so that
// the text is never held whole; all of it is appended or, on a failure,
// none.
using PieceSink = std::function<void(const char*, std::size_t)>;
void AppendPieces(const std::string& name, const std::function<void(const PieceSink&)>& produce);

// The record of the renames of a commit in progress, in the working
// directory; it exists only while a commit of several files runs.
extern const char* const kCommitRecord;

// The whole text of a record of the steps `steps` (lines "rename TEMP
// PATH", "remove PATH", "rmdir DIR", fields separated by tabs): a header,
// the steps and their checksum.
std::string SealCommitRecord(const std::string& steps);

// Completes the renames and removals of a commit that a killed run left
// unfinished in the working directory; true when there was one. A record
// that kova did not write as it stands (its checksum does not match, or a
// line names a file that is not a result file of kova, a temporary that is
// not kova's for it, or one another user owns) is refused with one line and
// left alone with everything it names.
bool CompleteInterruptedCommit();
