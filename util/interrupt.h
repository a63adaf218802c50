// Ending a run asked to stop (SIGINT, SIGTERM) at a point where it can end
// cleanly: the handlers only note the signal; the run loop and the result
// writer look at the note and unwind, so temporaries are removed and the
// previous results stay whole.
#pragma once

// What unwinds a run that was asked to stop. `sweep` is the last sweep the
// run completed (-1 when it stopped while writing its results) and
// `checkpoint` the sweep of its latest checkpoint (0: none).
struct Interruption {
  int signal;
  int sweep;
  int checkpoint;
};

// Notes SIGINT and SIGTERM (a second one ends the process at once), and
// ignores SIGPIPE and SIGXFSZ, so that a closed standard output or a file
// size limit shows as a failed write rather than killing the run silently.
void InstallSignalHandlers();

// The signal that asked the run to stop, or 0.
int InterruptSignal();

// Throws an Interruption when a stop was asked for.
void StopIfInterrupted(int sweep, int checkpoint);

// For tests: notes `signal` as if it had arrived, or (0) forgets it.
void SetInterruptSignal(int signal);
