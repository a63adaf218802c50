// Test helpers that run the real program in the working directory: its exit
// code is seen only from outside the process, so the tests that check exit
// codes and written files share this runner.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

struct Outcome {
  int code;
  std::string output;  // standard output and standard error, interleaved
};

// Runs a shell command line and collects what it prints.
inline Outcome RunCommand(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// Each argument is quoted, so the shell passes it on unchanged.
inline Outcome RunBinary(const std::vector<std::string>& args = {}) {
  std::string command = KOVA_BINARY_DIR "/kova";
  for (const std::string& arg : args) command += " '" + arg + "'";
  return RunCommand(command + " 2>&1");
}

// The result files of a run in the working directory: m<Name>.txt.
inline std::set<std::string> OutputFiles() {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(".")) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 5 && name[0] == 'm' && name.substr(name.size() - 4) == ".txt")
      names.insert(name);
  }
  return names;
}
