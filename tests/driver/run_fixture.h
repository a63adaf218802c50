// Test helpers that run the real program in the working directory: its exit
// code is seen only from outside the process, so the tests that check exit
// codes and written files share this runner.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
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

// The base job of the tables of refused inputs: one binary response and four
// X variables over six observations, short and seeded; and the text of a
// result file an earlier run left, which a refused run must not touch.
inline const std::string kData =
    "1 0 1 1 0 1\n"
    "2.1 1.9 3.2 2.8 2.2 3.0\n"
    "1.0 0.4 1.6 1.2 0.8 1.4\n"
    "5.5 4.9 6.1 5.2 5.8 6.0\n"
    "0.3 0.2 0.9 0.4 0.1 0.7\n";
inline const std::string kJob =
    "DataFile = d.txt\nNObservations = 6\nNVariables = 5\nNBinaryResponses = 1\n"
    "NLatentFactors = 1\nBurnin = 1\nnMCSamples = 2\nSeed = 1\n";
inline const std::string kEvol = "Evol = 1\nEvolVarIn = 1\n";
inline const std::string kEarlier = "left by an earlier run\n";

// A run of the program with a time limit and a 4 GB address-space limit, so a
// hang or a huge allocation fails its case instead of taking the machine.
inline constexpr int kSeconds = 30;
inline constexpr rlim_t kAddressSpace = rlim_t{4} << 30;

struct Limited {
  int code;  // -1 when the program did not exit by itself
  bool timedOut;
  std::string output;
};

// Runs the program with its standard output and error in one pipe. The
// address-space limit is set in the child; under AddressSanitizer, whose
// shadow memory needs far more address space, the sanitizer's own cap on a
// single allocation stands in for it.
// `watch`, when given, sees the process and its output so far after each
// read (to send it a signal at a chosen moment).
inline Limited RunLimited(const std::vector<std::string>& args,
                          const std::function<void(pid_t, const std::string&)>& watch = {}) {
  const std::string binary = KOVA_BINARY_DIR "/kova";
  std::vector<std::string> argv = {binary};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string asan = "allocator_may_return_null=1:max_allocation_size_mb=4096";
  if (const char* old = std::getenv("ASAN_OPTIONS")) asan = std::string(old) + ":" + asan;

  int fds[2];
  if (pipe(fds) != 0) return {-1, false, "pipe failed"};
  const pid_t pid = fork();
  if (pid < 0) return {-1, false, "fork failed"};
  if (pid == 0) {
#if !defined(__SANITIZE_ADDRESS__)
    const rlimit limit{kAddressSpace, kAddressSpace};
    setrlimit(RLIMIT_AS, &limit);
#endif
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    execv(binary.c_str(), cargv.data());
    _exit(127);
  }
  close(fds[1]);
  Limited r{-1, false, ""};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kSeconds);
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    // A message that echoes a whole input would be a fault of its own; keep
    // enough of it to show.
    if (r.output.size() < (1 << 20)) r.output.append(buffer, static_cast<std::size_t>(n));
    if (watch) watch(pid, r.output);
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!r.timedOut && WIFEXITED(status)) r.code = WEXITSTATUS(status);
  return r;
}
