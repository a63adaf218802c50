/*
 * Runs the program under signal handlers and turns its result or a ProgramExit into the exit code.
 */
#include "driver/program.h"
#include "driver/ranks.h"
#include "util/error.h"
#include "util/interrupt.h"

int main(int argc, char** argv) {
  InstallSignalHandlers();
  try {
    Ranks ranks(argc, argv);
    return ranks.Finish(RunProgram(argc, argv, ranks));
  } catch (const ProgramExit& e) {
    return e.code;
  }
}
