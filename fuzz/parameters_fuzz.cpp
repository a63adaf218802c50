// libFuzzer target of the parameter-file reader: any bytes as a parameter
// file. Loading may fail with its message, never crash; a file that loads
// must come through the writer unchanged: saved, loaded again and saved
// again, it gives the same text.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "settings/model.h"
#include "fuzz/workdir.h"
#include "util/error.h"

namespace {

std::string Read(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Load, with the run-ending failures (a value out of range) as a failed load.
bool Load(Model& model, const std::string& name) {
  try {
    return model.Load(name);
  } catch (const ProgramExit&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The reader's messages are not under test; a stream in a failed state
  // drops them.
  std::cout.setstate(std::ios::badbit);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input = Path("parameters.txt");
  std::ofstream(input, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  Model model;
  if (!Load(model, input)) return 0;

  const std::string first = Path("saved.txt"), second = Path("again.txt");
  Model again;
  if (!model.Save(first) || !Load(again, first) || !again.Save(second)) std::abort();
  if (Read(first) != Read(second)) std::abort();
  return 0;
}
