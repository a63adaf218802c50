#include "util/interrupt.h"

#include <signal.h>

#include <atomic>

namespace {

// Lock-free, so that the handler may store into it.
std::atomic<int> gSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void NoteSignal(int signal) { gSignal.store(signal); }

}  // namespace

void InstallSignalHandlers() {
  struct sigaction note {};
  note.sa_handler = NoteSignal;
  sigemptyset(&note.sa_mask);
  // A second signal takes the default action: a user who presses Ctrl-C
  // twice wants the process gone.
  note.sa_flags = SA_RESTART | SA_RESETHAND;
  sigaction(SIGINT, &note, nullptr);
  sigaction(SIGTERM, &note, nullptr);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
}

int InterruptSignal() { return gSignal.load(); }

void StopIfInterrupted(int sweep, int checkpoint) {
  const int s = gSignal.load();
  if (s != 0) throw Interruption{s, sweep, checkpoint};
}

void SetInterruptSignal(int signal) { gSignal.store(signal); }
