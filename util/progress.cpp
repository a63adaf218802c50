/*
 * Redraws one status line in place on a stream, with the phase, sweep, elapsed time and estimated
 * time left. Update draws it, and Finish, which GiveWay and the destructor also run, erases it.
 * With a null stream both do nothing.
 */
#include "util/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <sstream>

namespace {

// h:mm:ss, or m:ss under an hour.
std::string Clock(double seconds) {
  const long s = std::lround(std::max(0.0, seconds));
  char text[32];
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}

}  // namespace

Progress::Progress(int start, int burnin, int total, std::ostream* out)
    : mStart(start), mBurnin(burnin), mTotal(total), mOut(out),
      mBegin(std::chrono::steady_clock::now()), mLastDrawn(mBegin) {}

Progress Progress::ForTerminal(int start, int burnin, int total) {
  return Progress(start, burnin, total, isatty(STDERR_FILENO) ? &std::cerr : nullptr);
}

void Progress::GiveWay() { Finish(); }

Progress::~Progress() { Finish(); }

std::string Progress::Line(int sweep, double seconds) const {
  std::ostringstream line;
  line << (sweep <= mBurnin ? "burn-in" : "sampling") << ": sweep " << sweep << " of " << mTotal
       << ", " << Clock(seconds) << " elapsed";
  const int done = sweep - mStart;
  // The pace counts only sweeps since mStart: started at 100 and at sweep 150 of 300 after 60 s,
  // 60 / 50 * 150 gives "3:00 left".
  if (done > 0) line << ", " << Clock(seconds / done * (mTotal - sweep)) << " left";
  return line.str();
}

void Progress::Update(int sweep) {
  if (mOut == nullptr) return;
  const auto now = std::chrono::steady_clock::now();
  // Skips redraws within 250 ms of the last, but a first draw, one after Finish, or the final
  // sweep always goes through.
  if (mbDrawn && now - mLastDrawn < std::chrono::milliseconds(250) && sweep < mTotal) return;
  mLastDrawn = now;
  mbDrawn = true;
  const double seconds = std::chrono::duration<double>(now - mBegin).count();
  // Back to the start of the line, and clear what a longer line left.
  *mOut << '\r' << Line(sweep, seconds) << "\033[K" << std::flush;
}

void Progress::Finish() {
  // Clearing mbDrawn below makes a repeated call write nothing.
  if (mOut == nullptr || !mbDrawn) return;
  *mOut << "\r\033[K" << std::flush;
  mbDrawn = false;
}
