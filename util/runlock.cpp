#include "util/runlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "util/error.h"

const char* const kRunLockFile = ".kova-lock";

RunLock::RunLock() {
  std::error_code ec;
  const std::string dir = Echo(std::filesystem::current_path(ec).string());
  // The lock is on the directory itself, so no file has to outlive a run
  // for it to work; the file beside it only names the holder for the
  // message of a second run.
  mFd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (mFd < 0) Fail("Cannot open the working directory " + dir + " (" + std::strerror(errno) + ")");
  if (flock(mFd, LOCK_EX | LOCK_NB) != 0) {
    std::ifstream note(kRunLockFile);
    std::string pid((std::istreambuf_iterator<char>(note)), std::istreambuf_iterator<char>());
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    close(mFd);
    mFd = -1;
    Fail("Another kova" + (pid.empty() ? std::string() : " (process " + Echo(pid) + ")") +
         " is running in " + dir + "; wait for it to end, or run this one in another directory");
  }
  // Replaced, not written through: a link in its place leads nowhere.
  unlink(kRunLockFile);
  std::ofstream(kRunLockFile) << getpid() << '\n';
}

RunLock::~RunLock() {
  if (mFd < 0) return;
  unlink(kRunLockFile);
  close(mFd);
}
