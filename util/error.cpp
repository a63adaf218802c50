#include "util/error.h"

#include <iostream>

void Fail(const std::string& line) {
  std::cout << line << std::endl;
  throw ProgramExit{1};
}
