// The working files of a fuzz target's process, in a directory of its own
// that is removed when the process ends.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

inline std::string Path(const char* name) {
  // In memory where the machine has it: the files are rewritten every run.
  // Never destroyed: the exit handler that removes the directory, registered
  // before the name is complete, runs after the destructors of statics.
  static const std::string& dir = *new std::string([] {
    std::string pattern = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    pattern += "/kova-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    std::atexit([] { std::filesystem::remove_all(Path("")); });
    return pattern;
  }());
  return dir + "/" + name;
}
