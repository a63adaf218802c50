// Rejects, before any file is read, settings that make no run: sweep counts
// that overflow the sweep counter, a negative History, more chains than one
// run can hold, a ShapeOfB with no meaning, and limits of the evolutionary
// search that cannot hold.
#pragma once

#include "settings/model.h"

// The most chains one run holds at once.
constexpr int kMostChains = 1000;

// Ends the run with one line naming the first bad key and its value.
void CheckRunSettings(const Model& model);
