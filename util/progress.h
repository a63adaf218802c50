// One self-updating line on standard error while the sampler runs: phase,
// sweep i of N, elapsed time and time left. Only when standard error is a
// terminal: a log file would fill with carriage returns.
#pragma once

#include <chrono>
#include <ostream>
#include <string>

class Progress {
 public:
  // Sweeps start+1..total are to run, the first `burnin` of all of them
  // burn-in; `out` is null when no line is wanted.
  Progress(int start, int burnin, int total, std::ostream* out);
  // A progress line for standard error when it is a terminal, or none.
  static Progress ForTerminal(int start, int burnin, int total);
  ~Progress();
  // Sweep `sweep` is done; redraws the line at most a few times a second.
  void Update(int sweep);
  // The line after `sweep` sweeps, `seconds` seconds after the start.
  std::string Line(int sweep, double seconds) const;
  // Clears the line, so that what is printed next starts on a clean one.
  void Finish();
  // Clears the line before a line is printed on standard output, which
  // may reach the same terminal even when it is not one itself (through a
  // pipe to tee, say); the next Update draws it again at once.
  void GiveWay();

 private:
  int mStart, mBurnin, mTotal;
  std::ostream* mOut;
  std::chrono::steady_clock::time_point mBegin, mLastDrawn;
  bool mbDrawn = false;
};
