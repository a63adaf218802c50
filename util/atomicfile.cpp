#include "util/atomicfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <streambuf>
#include <utility>

#include "util/error.h"

const char* const kCommitRecord = ".kova-commit";

namespace {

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

// Whether `temp` is one of our temporaries for `path`; a record names no
// other file, whatever it holds.
bool IsTempOf(const std::string& temp, const std::string& path) {
  const std::string prefix = "." + BaseOf(path) + kTempTag;
  return DirectoryOf(temp) == DirectoryOf(path) && BaseOf(temp).rfind(prefix, 0) == 0 &&
         temp.find('\n') == std::string::npos;
}

// Makes the renames in a directory durable. Some file systems refuse to sync
// a directory; the renames are done all the same, so that is not an error.
void SyncDirectory(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

enum class Target { Replace, InPlace, Refused };

// What writing `path` means. A symbolic link is followed, so that the file it
// names is replaced and the link stays; `path` then becomes the linked file.
Target Inspect(std::string& path, struct stat& st, bool& exists) {
  exists = false;
  if (lstat(path.c_str(), &st) != 0) return Target::Replace;
  if (S_ISLNK(st.st_mode)) {
    char* real = realpath(path.c_str(), nullptr);
    // A dangling link: writing through it creates the file it names.
    if (real == nullptr) return Target::InPlace;
    path = real;
    std::free(real);
    if (stat(path.c_str(), &st) != 0) return Target::InPlace;
  }
  exists = true;
  if (S_ISDIR(st.st_mode)) return Target::Refused;
  if (S_ISREG(st.st_mode)) {
    // A file the user may not write stays protected, as it was when files
    // were rewritten in place.
    return access(path.c_str(), W_OK) == 0 ? Target::Replace : Target::Refused;
  }
  return Target::InPlace;
}

}  // namespace

FileSet::FileSet(FileSet&& other) noexcept
    : mFiles(std::move(other.mFiles)), mbSync(other.mbSync), mDir(std::move(other.mDir)) {
  other.mFiles.clear();
}

FileSet& FileSet::operator=(FileSet&& other) noexcept {
  if (this != &other) {
    Discard();
    mFiles = std::move(other.mFiles);
    mbSync = other.mbSync;
    mDir = std::move(other.mDir);
    other.mFiles.clear();
  }
  return *this;
}

FileSet::~FileSet() { Discard(); }

void FileSet::Discard() {
  for (const File& f : mFiles)
    if (!f.temp.empty()) unlink(f.temp.c_str());
  mFiles.clear();
}

void FileSet::Write(const std::string& given, const std::function<void(std::ostream&)>& fill) {
  const std::string name = mDir.empty() ? given : mDir + "/" + given;
  for (auto it = mFiles.begin(); it != mFiles.end(); ++it) {
    if (it->given != name) continue;
    if (!it->temp.empty()) unlink(it->temp.c_str());
    mFiles.erase(it);
    break;
  }
  File f{name, name, ""};
  struct stat st {};
  bool exists = false;
  const Target target = Inspect(f.path, st, exists);
  auto fail = [&](const std::string& what) {
    Discard();
    Fail(what + " " + name);
  };
  if (target == Target::Refused) fail("Failed to create file");

  Descriptor d;
  if (target == Target::Replace) {
    // O_EXCL: a temporary of an earlier process with the same id is left be.
    for (int attempt = 0; d.fd < 0 && attempt < 1000; ++attempt) {
      f.temp = TempName(f.path, attempt);
      d.fd = open(f.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (d.fd < 0 && errno != EEXIST) break;
    }
    if (d.fd < 0) f.temp.clear();
    // The replacement keeps the permissions of the file it replaces.
    if (d.fd >= 0 && exists) fchmod(d.fd, st.st_mode & 07777);
  } else {
    d.fd = open(f.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  }
  if (d.fd < 0) fail("Failed to create file");
  // Listed before it is written, so that any way out removes the temporary.
  mFiles.push_back(f);

  DescriptorBuffer buffer(d.fd);
  std::ostream out(&buffer);
  fill(out);
  out.flush();
  bool ok = out.good() && !buffer.Failed();
  // The text must be on disk before a rename can make it the only copy.
  if (target == Target::Replace && mbSync) ok = ok && fsync(d.fd) == 0;
  ok = d.Close() && ok;
  if (!ok) fail("Failed to write file");
}

void FileSet::Commit() {
  // Recursive: the record is itself committed as a set of one file.
  static std::recursive_mutex commitLock;
  const std::lock_guard<std::recursive_mutex> hold(commitLock);
  std::vector<File> staged;
  for (const File& f : mFiles)
    if (!f.temp.empty()) staged.push_back(f);
  // One rename is atomic by itself; several need the record, so that a run
  // killed between two of them is completed by the next start.
  const bool record = staged.size() > 1;
  if (record) {
    try {
      FileSet r(mbSync);
      r.Write(kCommitRecord, [&](std::ostream& out) {
        for (const File& f : staged) out << f.temp << '\t' << f.path << '\n';
      });
      r.Commit();
      if (mbSync) SyncDirectory(".");
    } catch (const ProgramExit&) {
      Discard();
      throw;
    }
  }
  std::set<std::string> directories;
  for (std::size_t i = 0; i < staged.size(); ++i) {
    const File& f = staged[i];
    if (std::rename(f.temp.c_str(), f.path.c_str()) == 0) {
      directories.insert(DirectoryOf(f.path));
      continue;
    }
    if (i == 0) {
      // Nothing replaced yet: the set is dropped whole.
      if (record) unlink(kCommitRecord);
      Discard();
      Fail("Failed to replace file " + f.given);
    }
    // Part of the set is in place; the record and the remaining
    // temporaries stay for the next start to finish.
    mFiles.clear();
    Fail("Failed to replace file " + f.given +
         "; the next run in this directory completes the result set");
  }
  if (mbSync)
    for (const std::string& dir : directories) SyncDirectory(dir);
  if (record) unlink(kCommitRecord);
  mFiles.clear();
}

void AppendWhole(const std::string& name, const std::string& text) {
  Descriptor d;
  d.fd = open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (d.fd < 0) Fail("Failed to create file " + name);
  struct stat st {};
  const bool regular = fstat(d.fd, &st) == 0 && S_ISREG(st.st_mode);
  bool ok = WriteAll(d.fd, text.data(), text.size());
  if (!ok && regular && ftruncate(d.fd, st.st_size) != 0) {
    // The file keeps the part written; the line below names it all the same.
  }
  ok = d.Close() && ok;
  if (!ok) Fail("Failed to write file " + name);
}

bool CompleteInterruptedCommit() {
  std::ifstream in(kCommitRecord);
  if (!in) return false;
  std::set<std::string> directories;
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string temp = line.substr(0, tab), path = line.substr(tab + 1);
    if (!IsTempOf(temp, path)) continue;
    struct stat st {};
    // Gone: renamed before the run was killed.
    if (lstat(temp.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (std::rename(temp.c_str(), path.c_str()) != 0)
      Fail("Failed to replace file " + path + " with the result of an interrupted run");
    directories.insert(DirectoryOf(path));
  }
  for (const std::string& dir : directories) SyncDirectory(dir);
  unlink(kCommitRecord);
  return true;
}
