// Test helpers for code that reads and writes files in the working
// directory: a fresh temporary directory that is the working directory for
// the lifetime of the object, and small file helpers.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

class TempDir {
 public:
  TempDir() : mOld(std::filesystem::current_path()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kova-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    mPath = pattern;
    std::filesystem::current_path(mPath);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::current_path(mOld, ec);
    std::filesystem::remove_all(mPath, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return mPath; }

 private:
  std::filesystem::path mOld;
  std::filesystem::path mPath;
};

inline void WriteFile(const std::string& name, const std::string& text) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string ReadFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The numbers of each line of a written file that holds any: a matrix row
// per line, the empty line after a block skipped.
inline std::vector<std::vector<double>> NumberRows(const std::string& name) {
  std::vector<std::vector<double>> rows;
  std::istringstream in(ReadFile(name));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream tokens(line);
    std::vector<double> row;
    double x;
    while (tokens >> x) row.push_back(x);
    if (!row.empty()) rows.push_back(row);
  }
  return rows;
}

// Every entry of the working directory, hidden ones included, with the text
// of each file: two snapshots are equal when nothing was added, removed or
// changed.
inline std::map<std::string, std::string> Snapshot() {
  std::map<std::string, std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(".")) {
    const std::string name = entry.path().filename().string();
    entries[name] = entry.is_regular_file() ? ReadFile(name) : "(not a file)";
  }
  return entries;
}

// While it lives, a write that would make a file longer than `bytes` fails
// as on a full disk (with EFBIG rather than ENOSPC): the one way to fill a
// disk that works for root too.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &mOld);
    // Ignored, the signal leaves the failure to the write's return value.
    mOldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = mOld;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &mOld);
    signal(SIGXFSZ, mOldHandler);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit mOld{};
  void (*mOldHandler)(int) = nullptr;
};
