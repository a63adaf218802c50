// The program entry as a function, so that tests can run the whole command
// line in-process. Returns the exit code.
#pragma once

class Ranks;

// The run of a single process.
int RunProgram(int argc, const char* const* argv);
// The run as one of the ranks of an MPI launch: rank 0 prints what a single
// process prints; the others take part in a run of several chains only.
int RunProgram(int argc, const char* const* argv, Ranks& ranks);
