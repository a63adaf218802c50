// Kills a run of kova partway, as a crash or a power cut would.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

// Starts kova in the working directory, kills it with SIGKILL `delay` after
// every file of `files` has appeared there, and returns whether it was
// still running then (a run that ended first cannot show anything).
inline bool KillOnceFilesAppear(const std::vector<std::string>& files,
                                std::chrono::milliseconds delay) {
  const pid_t child = fork();
  if (child == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(KOVA_BINARY_DIR "/kova", "kova", static_cast<char*>(nullptr));
    _exit(127);
  }
  auto appeared = [&] {
    for (const std::string& f : files)
      if (!std::filesystem::exists(f)) return false;
    return true;
  };
  int status = 0;
  while (!appeared()) {
    if (waitpid(child, &status, WNOHANG) == child) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  std::this_thread::sleep_for(delay);
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return WIFSIGNALED(status);
}
