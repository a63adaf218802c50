// Runs f, which must end the run with exit code 1, and returns what it
// printed.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "util/error.h"

template <class F>
std::string Failure(F f) {
  testing::internal::CaptureStdout();
  try {
    f();
  } catch (const ProgramExit& e) {
    EXPECT_EQ(e.code, 1);
    return testing::internal::GetCapturedStdout();
  }
  ADD_FAILURE() << "the run did not end";
  return testing::internal::GetCapturedStdout();
}
