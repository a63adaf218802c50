#include "driver/program.h"

#include <iostream>
#include <string>

#include "driver/model.h"
#include "util/error.h"
#include "util/random.h"

namespace {

const char* const kDefaultFile = "default.parameters.txt";

bool IsDefaultSwitch(const std::string& arg) {
  return arg == "-DEFAULT" || arg == "-Default" || arg == "-default";
}

// The run between the loaded parameter file and the closing "done".
void RunModel(Model& model) { static_cast<void>(model); }

}  // namespace

int RunProgram(int argc, const char* const* argv) {
  try {

    Model model;
    std::string name = "parameters.txt";
    if (argc > 1) {
      name = argv[1];
      if (IsDefaultSwitch(name)) {
        // Save has printed the reason; a file that was not written must not
        // be confirmed.
        if (!model.Save(kDefaultFile)) return 1;
        std::cout << "Default Parameters are saved in '" << kDefaultFile << "'" << std::endl;
        return 0;
      }
    }
    if (!model.Load(name)) {
      std::cout << "Loading parameters file failed" << std::endl;
      return 1;
    }
    if (model.Seed < 0) {
      Fail("Seed in " + name + " is " + std::to_string(model.Seed) +
           "; it must be 0 (seed from the clock) or a positive integer");
    }
    if (model.Seed > 0) Random::SetFixedSeed(model.Seed);
    RunModel(model);
    std::cout << "done" << std::endl;
    return 0;
  } catch (const ProgramExit& e) {
    return e.code;
  }
}
