// The program entry as a function, so that tests can run the whole command
// line in-process. Returns the exit code.
#pragma once

int RunProgram(int argc, const char* const* argv);
