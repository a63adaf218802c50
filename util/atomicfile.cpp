#include "util/atomicfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <streambuf>
#include <utility>

#include "util/error.h"
#include "util/hash.h"
#include "util/interrupt.h"
#include "util/resultfiles.h"

const char* const kCommitRecord = ".kova-commit";

namespace {

// Drops the entry an earlier call left for `name` in a set's list, with its
// temporary file: the latest content given for a name is the one committed.
template <class Files>
void ForgetEarlier(Files& files, const std::string& name) {
  for (auto it = files.begin(); it != files.end(); ++it) {
    if (it->path != name) continue;
    unlink(it->temp.c_str());
    files.erase(it);
    return;
  }
}

// Temporaries are named ".NAME.kova-tmp-PID-N" beside NAME: hidden, and
// recognisable as ours when a record names them.
const std::string kTempTag = ".kova-tmp-";

// Closes the descriptor on every path out, a thrown exit included.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
  // Closes now: the result of close is the last word on a write.
  bool Close() {
    const int rc = close(fd);
    fd = -1;
    return rc == 0;
  }
};

bool WriteAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t done = write(fd, data, n);
    if (done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += done;
    n -= static_cast<std::size_t>(done);
  }
  return true;
}

// A stream over a file descriptor; it remembers a failed write, so that a
// full disk is seen even when the stream itself is not asked.
class DescriptorBuffer : public std::streambuf {
 public:
  explicit DescriptorBuffer(int fd) : mFd(fd) { setp(mBuffer, mBuffer + sizeof mBuffer); }
  bool Failed() const { return mFailed; }

 protected:
  int_type overflow(int_type c) override {
    if (!Drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return Drain() ? 0 : -1; }

 private:
  bool Drain() {
    if (!mFailed && !WriteAll(mFd, pbase(), static_cast<std::size_t>(pptr() - pbase())))
      mFailed = true;
    setp(mBuffer, mBuffer + sizeof mBuffer);
    return !mFailed;
  }

  int mFd;
  bool mFailed = false;
  char mBuffer[1 << 16];
};

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string TempName(const std::string& path, int attempt) {
  const std::size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  return dir + "." + BaseOf(path) + kTempTag + std::to_string(getpid()) + "-" +
         std::to_string(attempt);
}

// Whether `temp` is a name TempName gives `path`: ".BASE.kova-tmp-PID-N"
// beside it, PID and N in digits.
bool IsTempOf(const std::string& temp, const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string prefix = dir + "." + BaseOf(path) + kTempTag;
  if (temp.rfind(prefix, 0) != 0) return false;
  const std::string rest = temp.substr(prefix.size());
  const std::size_t dash = rest.find('-');
  auto digits = [](const std::string& t) {
    return !t.empty() && t.size() < 20 &&
           std::all_of(t.begin(), t.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  };
  return dash != std::string::npos && digits(rest.substr(0, dash)) && digits(rest.substr(dash + 1));
}

// Makes the renames in a directory durable. Some file systems refuse to sync
// a directory; the renames are done all the same, so that is not an error.
void SyncDirectory(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

enum class Target { Replace, Refused };

// What writing `path` means. A symbolic link is replaced itself, never
// written through: a link planted where a result goes must not lead the
// write into another directory. `exists`: a regular file is replaced.
Target Inspect(const std::string& path, struct stat& st, bool& exists, std::string& why) {
  exists = false;
  if (lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return Target::Replace;
  if (S_ISDIR(st.st_mode)) return Target::Refused;
  if (!S_ISREG(st.st_mode)) {
    why = ": it is not a regular file";
    return Target::Refused;
  }
  exists = true;
  // A file the user may not write stays protected, as it was when files
  // were rewritten in place.
  return access(path.c_str(), W_OK) == 0 ? Target::Replace : Target::Refused;
}


std::string Hex(std::uint64_t v) {
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIx64, v);
  return text;
}

const std::string kRecordHeader = "kova-commit 2\n";

// The names in `dir` that are regular files or links with a result-set name.
std::vector<std::string> ResultFilesIn(const std::string& dir) {
  std::vector<std::string> found;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return found;
  while (const dirent* e = readdir(d)) {
    const std::string base = e->d_name;
    if (!IsResultSetName(base)) continue;
    const std::string path = dir == "." ? base : dir + "/" + base;
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
      found.push_back(path);
  }
  closedir(d);
  std::sort(found.begin(), found.end());
  return found;
}

// One step of a commit, as its record lists it.
struct Step {
  enum Kind { kRename, kRemove, kRemoveDirectory } kind;
  std::string temp, path;
};

void Perform(const std::vector<Step>& steps, bool sync) {
  std::set<std::string> directories;
  for (const Step& s : steps) {
    switch (s.kind) {
      case Step::kRename:
        break;
      case Step::kRemove:
        if (unlink(s.path.c_str()) == 0) directories.insert(DirectoryOf(s.path));
        break;
      case Step::kRemoveDirectory:
        // Left in place when something not kova's is still in it.
        if (rmdir(s.path.c_str()) == 0) directories.insert(".");
        break;
    }
  }
  if (sync)
    for (const std::string& dir : directories) SyncDirectory(dir);
}

[[noreturn]] void RefuseRecord(const std::string& why) {
  Fail(std::string("The record of an interrupted commit, ") + kCommitRecord +
       ", is not one kova wrote (" + why +
       "); it and the files it names are left as they are: remove it if no kova run was "
       "interrupted in this directory");
}

}  // namespace

FileSet::FileSet(FileSet&& other) noexcept
    : mFiles(std::move(other.mFiles)),
      mClaimed(std::move(other.mClaimed)),
      mKept(std::move(other.mKept)),
      mRemovedDirectories(std::move(other.mRemovedDirectories)),
      mbSync(other.mbSync),
      mDir(std::move(other.mDir)) {
  other.mFiles.clear();
}

FileSet& FileSet::operator=(FileSet&& other) noexcept {
  if (this != &other) {
    Discard();
    mFiles = std::move(other.mFiles);
    mClaimed = std::move(other.mClaimed);
    mKept = std::move(other.mKept);
    mRemovedDirectories = std::move(other.mRemovedDirectories);
    mbSync = other.mbSync;
    mDir = std::move(other.mDir);
    other.mFiles.clear();
  }
  return *this;
}

FileSet::~FileSet() { Discard(); }

void FileSet::Discard() {
  for (const File& f : mFiles) unlink(f.temp.c_str());
  mFiles.clear();
  mClaimed.clear();
  mKept.clear();
  mRemovedDirectories.clear();
}

void FileSet::Adopt(FileSet&& other) {
  auto append = [](std::vector<std::string>& to, const std::vector<std::string>& from) {
    to.insert(to.end(), from.begin(), from.end());
  };
  for (File& f : other.mFiles) mFiles.push_back(std::move(f));
  append(mClaimed, other.mClaimed);
  append(mKept, other.mKept);
  append(mRemovedDirectories, other.mRemovedDirectories);
  // Its files are this set's now: emptied, `other` removes none of them.
  other.mFiles.clear();
  other.Discard();
}

void FileSet::Claim(const std::string& dir) { mClaimed.push_back(dir); }
void FileSet::Keep(const std::string& path) { mKept.push_back(path); }
void FileSet::RemoveDirectory(const std::string& dir) { mRemovedDirectories.push_back(dir); }

void FileSet::Write(const std::string& given, const std::function<void(std::ostream&)>& fill) {
  // Writing a large set takes a while: a run asked to stop does not start
  // another file.
  if (const int signal = InterruptSignal()) {
    Discard();
    throw Interruption{signal, -1, 0};
  }
  const std::string name = mDir.empty() ? given : mDir + "/" + given;
  ForgetEarlier(mFiles, name);
  File f{name, ""};
  struct stat st {};
  bool exists = false;
  std::string why;
  const Target target = Inspect(f.path, st, exists, why);
  auto fail = [&](const std::string& what) {
    Discard();
    Fail(what + " " + name + why);
  };
  if (target == Target::Refused) fail("Failed to create file");

  Descriptor d;
  // O_EXCL: a temporary of an earlier process with the same id is left be.
  for (int attempt = 0; d.fd < 0 && attempt < 1000; ++attempt) {
    f.temp = TempName(f.path, attempt);
    d.fd = open(f.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (d.fd < 0 && errno != EEXIST) break;
  }
  if (d.fd < 0) fail("Failed to create file");
  // The replacement keeps the permissions of the file it replaces.
  if (exists) fchmod(d.fd, st.st_mode & 07777);
  // Listed before it is written, so that any way out removes the temporary.
  mFiles.push_back(f);

  DescriptorBuffer buffer(d.fd);
  std::ostream out(&buffer);
  fill(out);
  out.flush();
  bool ok = out.good() && !buffer.Failed();
  // The text must be on disk before a rename can make it the only copy.
  if (mbSync) ok = ok && fsync(d.fd) == 0;
  ok = d.Close() && ok;
  if (!ok) fail("Failed to write file");
}

void FileSet::Place(const std::string& given, const std::string& from) {
  const std::string name = mDir.empty() ? given : mDir + "/" + given;
  ForgetEarlier(mFiles, name);
  File f{name, ""};
  struct stat st {};
  bool exists = false;
  std::string why;
  auto fail = [&](const std::string& what) {
    Discard();
    Fail(what + " " + name + why);
  };
  if (Inspect(f.path, st, exists, why) == Target::Refused) fail("Failed to create file");
  // On disk before a rename can make it the only copy, as a written file is.
  Descriptor d;
  d.fd = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat own {};
  if (d.fd < 0 || fstat(d.fd, &own) != 0 || !S_ISREG(own.st_mode)) fail("Failed to write file");
  const bool synced = !mbSync || fsync(d.fd) == 0;
  if (!d.Close() || !synced) fail("Failed to write file");
  struct stat taken {};
  for (int attempt = 0; f.temp.empty() && attempt < 1000; ++attempt) {
    const std::string temp = TempName(f.path, attempt);
    if (lstat(temp.c_str(), &taken) != 0) f.temp = temp;
  }
  if (f.temp.empty() || rename(from.c_str(), f.temp.c_str()) != 0) fail("Failed to write file");
  if (exists) chmod(f.temp.c_str(), st.st_mode & 07777);
  mFiles.push_back(f);
}

void FileSet::Commit() {
  // Recursive: the record is itself committed as a set of one file.
  static std::recursive_mutex commitLock;
  const std::lock_guard<std::recursive_mutex> hold(commitLock);
  if (const int signal = InterruptSignal()) {
    Discard();
    throw Interruption{signal, -1, 0};
  }
  std::vector<Step> steps;
  std::set<std::string> written;
  for (const File& f : mFiles) {
    steps.push_back({Step::kRename, f.temp, f.path});
    written.insert(f.path);
  }
  written.insert(mKept.begin(), mKept.end());
  for (const std::string& dir : mClaimed)
    for (const std::string& path : ResultFilesIn(dir))
      if (written.count(path) == 0) steps.push_back({Step::kRemove, "", path});
  for (const std::string& dir : mRemovedDirectories) {
    for (const std::string& path : ResultFilesIn(dir)) steps.push_back({Step::kRemove, "", path});
    steps.push_back({Step::kRemoveDirectory, "", dir});
  }
  // One rename is atomic by itself; more steps need the record, so that a
  // run killed between two of them is completed by the next start.
  const bool record = steps.size() > 1;
  if (record) {
    try {
      std::string text;
      for (const Step& s : steps) {
        switch (s.kind) {
          case Step::kRename:
            text += "rename\t" + s.temp + '\t' + s.path + '\n';
            break;
          case Step::kRemove:
            text += "remove\t" + s.path + '\n';
            break;
          case Step::kRemoveDirectory:
            text += "rmdir\t" + s.path + '\n';
            break;
        }
      }
      FileSet r(mbSync);
      r.Write(kCommitRecord, [&](std::ostream& out) { out << SealCommitRecord(text); });
      r.Commit();
      if (mbSync) SyncDirectory(".");
    } catch (...) {
      Discard();
      throw;
    }
  }
  std::set<std::string> directories;
  for (std::size_t i = 0; i < mFiles.size(); ++i) {
    const File& f = mFiles[i];
    if (std::rename(f.temp.c_str(), f.path.c_str()) == 0) {
      directories.insert(DirectoryOf(f.path));
      continue;
    }
    if (i == 0) {
      // Nothing replaced yet: the set is dropped whole.
      if (record) unlink(kCommitRecord);
      const std::string name = f.path;
      Discard();
      Fail("Failed to replace file " + name);
    }
    // Part of the set is in place; the record and the remaining
    // temporaries stay for the next start to finish.
    const std::string name = f.path;
    mFiles.clear();
    Discard();
    Fail("Failed to replace file " + name +
         "; the next run in this directory completes the result set");
  }
  if (mbSync)
    for (const std::string& dir : directories) SyncDirectory(dir);
  Perform(steps, mbSync);
  if (record) unlink(kCommitRecord);
  mFiles.clear();
  Discard();
}

namespace {

// Appends to `name` what `write` writes to its descriptor, all or nothing:
// a write that fails takes the file back to its length before, and the run
// ends with a line naming it.
void AppendTo(const std::string& name, const std::function<bool(int)>& write) {
  Descriptor d;
  // Not through a link, and never waiting on a pipe for a reader.
  d.fd = open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
              0666);
  if (d.fd < 0) Fail("Failed to create file " + name);
  struct stat st {};
  if (fstat(d.fd, &st) != 0 || !S_ISREG(st.st_mode))
    Fail("Failed to write file " + name + ": it is not a regular file");
  bool ok = write(d.fd);
  if (!ok && ftruncate(d.fd, st.st_size) != 0) {
    // The file keeps the part written; the line below names it all the same.
  }
  ok = d.Close() && ok;
  if (!ok) Fail("Failed to write file " + name);
}

}  // namespace

void AppendWhole(const std::string& name, const std::string& text) {
  AppendTo(name, [&](int fd) { return WriteAll(fd, text.data(), text.size()); });
}

void AppendPieces(const std::string& name, const std::function<void(const PieceSink&)>& produce) {
  AppendTo(name, [&](int fd) {
    std::vector<char> buffer;
    buffer.reserve(std::size_t{1} << 16);
    bool ok = true;
    const auto flush = [&] {
      ok = ok && WriteAll(fd, buffer.data(), buffer.size());
      buffer.clear();
    };
    produce([&](const char* data, std::size_t n) {
      if (buffer.size() + n > buffer.capacity()) flush();
      if (n >= buffer.capacity()) {
        ok = ok && WriteAll(fd, data, n);
        return;
      }
      buffer.insert(buffer.end(), data, data + n);
    });
    flush();
    return ok;
  });
}

std::string SealCommitRecord(const std::string& steps) {
  const std::string text = kRecordHeader + steps;
  return text + "end\t" + Hex(Fnv1a(text)) + '\n';
}

bool CompleteInterruptedCommit() {
  struct stat st {};
  if (lstat(kCommitRecord, &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) RefuseRecord("it is not a regular file");
  if (st.st_uid != geteuid()) RefuseRecord("it belongs to another user");
  std::ifstream in(kCommitRecord, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.eof() && in.fail()) Fail(std::string("Cannot read ") + kCommitRecord);
  // Everything is checked before anything is renamed or removed.
  const std::size_t end = text.rfind("end\t");
  if (text.rfind(kRecordHeader, 0) != 0 || end == std::string::npos ||
      text.substr(end) != "end\t" + Hex(Fnv1a(text.substr(0, end))) + '\n')
    RefuseRecord("its checksum does not match");
  std::vector<Step> steps;
  std::istringstream lines(text.substr(kRecordHeader.size(), end - kRecordHeader.size()));
  int number = 1;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    std::vector<std::string> f;
    for (std::size_t at = 0;;) {
      const std::size_t tab = line.find('\t', at);
      f.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    const std::string where = "line " + std::to_string(number);
    if (f[0] == "rename" && f.size() == 3) {
      if (!IsResultPath(f[2]))
        RefuseRecord(where + " names " + Echo(f[2]) + ", which is not a result file of kova");
      if (!IsTempOf(f[1], f[2]))
        RefuseRecord(where + " names " + Echo(f[1]) + ", which is not kova's temporary for " +
                     Echo(f[2]));
      steps.push_back({Step::kRename, f[1], f[2]});
    } else if (f[0] == "remove" && f.size() == 2) {
      if (!IsResultPath(f[1]))
        RefuseRecord(where + " names " + Echo(f[1]) + ", which is not a result file of kova");
      steps.push_back({Step::kRemove, "", f[1]});
    } else if (f[0] == "rmdir" && f.size() == 2) {
      if (!IsChainDirectoryName(f[1]))
        RefuseRecord(where + " names " + Echo(f[1]) + ", which is not a chain directory of kova");
      steps.push_back({Step::kRemoveDirectory, "", f[1]});
    } else {
      RefuseRecord(where + " is not a step of a commit");
    }
  }
  // A temporary that is gone was renamed before the run was killed; one that
  // is there must be a file of this user's.
  std::vector<const Step*> renames;
  for (const Step& s : steps) {
    if (s.kind != Step::kRename || lstat(s.temp.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid())
      RefuseRecord("the temporary " + Echo(s.temp) + " is not a file of this user's");
    renames.push_back(&s);
  }
  std::set<std::string> directories;
  for (const Step* s : renames) {
    if (std::rename(s->temp.c_str(), s->path.c_str()) != 0)
      Fail("Failed to replace file " + s->path + " with the result of an interrupted run");
    directories.insert(DirectoryOf(s->path));
  }
  for (const std::string& dir : directories) SyncDirectory(dir);
  Perform(steps, true);
  unlink(kCommitRecord);
  return true;
}
