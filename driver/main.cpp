#include "driver/program.h"
#include "driver/ranks.h"
#include "util/error.h"

int main(int argc, char** argv) {
  try {
    Ranks ranks(argc, argv);
    return ranks.Finish(RunProgram(argc, argv, ranks));
  } catch (const ProgramExit& e) {
    return e.code;
  }
}
