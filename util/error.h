// Ending the run on a user-visible failure. Every failure a user can cause is
// one line on standard output and exit code 1; the line is printed here and
// the unwinding to the program entry is done by an exception, so that tests
// can drive the program in-process and destructors still run.
#pragma once

#include <string>
#include <utility>

struct ProgramExit {
  int code;
};

// Prints `line` (followed by a line end) to standard output and ends the run
// with exit code 1.
[[noreturn]] void Fail(const std::string& line);

// Starts every later Fail line of the calling thread with `context`, so that
// a failure in one of several chains says which chain ("Chain 2: "); empty
// by default.
void SetFailContext(const std::string& context);
// The calling thread's context, for a thread that works for it to take over.
const std::string& FailContext();

// Ends the next Fail line of the calling thread with where a sweep was,
// " (at sweep 12, in the factor update)", so that a numerical failure deep
// in an update names the sweep and the update it happened in. `update` is a
// string literal: nothing is copied, so a sweep can mark every update
// without allocating. A null `update` clears the mark; the line that
// carries it clears it too.
void SetFailSweep(int sweep, const char* update);
// The calling thread's mark, as SetFailSweep last left it.
std::pair<int, const char*> FailSweep();

// Text taken from an input (a line of the parameter file, a token of a data
// file, a file name) as it may stand in a message: a message stays one
// readable line whatever the input held, so every byte that is neither
// printable ASCII, a tab nor part of a well-formed UTF-8 character is
// written as \xHH, and the text is cut once about kEchoLength bytes are
// printed.
std::string Echo(const std::string& text);
constexpr std::size_t kEchoLength = 200;

// The largest magnitude accepted for any number a user gives (data, weights,
// prior settings): beyond it, squares and sums of squares overflow and a run
// could only end in inf or NaN.
constexpr double kLargestInput = 1e100;
