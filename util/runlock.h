// One kova at a time in a directory. Two runs in one directory would append
// to the same history files, and one could "complete" the other's commit
// while it is still running; the lock, held for the whole run, refuses the
// second with one line. It is released when the holder ends, however it ends.
#pragma once

#include <string>

class RunLock {
 public:
  // Takes the lock of the working directory, or ends the run with a line
  // naming the directory and the process that holds it (from the note
  // ".kova-lock" that the holder keeps there while it runs).
  RunLock();
  ~RunLock();
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

 private:
  int mFd = -1;
};

extern const char* const kRunLockFile;
