// The small simulated job that the tests of runs of several chains fit, and
// a snapshot of every file a run leaves, chain directories included.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "sim/simulate.h"
#include "tests/tempdir.h"

// A tiny job with a binary and a continuous response and a fixed Seed.
inline SimulationSettings ChainJob() {
  SimulationSettings s;
  s.mnObservations = 20;
  s.mnX = 12;
  s.mnFactors = 2;
  s.mnBinary = 1;
  s.mnContinuous = 1;
  s.mBurnin = 20;
  s.mnSamples = 60;
  s.mNonGaussian = 1;
  s.mSeed = 6;
  s.mbSeedGiven = true;
  return s;
}

// Writes the job's data and parameter file into the working directory, the
// parameter file ending in `extra`.
inline void Prepare(const SimulationSettings& s, const std::string& extra) {
  WriteSimulation(Simulate(s), s, ".");
  std::ofstream("parameters.txt", std::ios::app) << extra;
}

// Every file below the working directory, by relative path, with its text.
inline std::map<std::string, std::string> AllFiles() {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator("."))
    if (e.is_regular_file()) files[fs::relative(e.path(), ".").string()] = ReadFile(e.path());
  return files;
}
