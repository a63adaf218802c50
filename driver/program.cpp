#include "driver/program.h"

#include <iostream>

#include "driver/model.h"
#include "util/error.h"

int RunProgram(int argc, const char* const* argv) {
  try {
    Model model;
    std::string name = "parameters.txt";
    if (argc > 1) name = argv[1];
    if (!model.Load(name)) {
      std::cout << "Loading parameters file failed" << std::endl;
      return 1;
    }
    std::cout << "done" << std::endl;
    return 0;
  } catch (const ProgramExit& e) {
    return e.code;
  }
}
