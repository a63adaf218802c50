// Rejects, before a run starts, settings that put a prior distribution
// outside its domain (a shape, rate or variance that is not positive, a prior
// mean of a probability at 0 or 1), make it degenerate (a shape, rate or
// variance outside 1e-10 .. 1e10) or leave nothing to summarise.
#pragma once

#include "settings/model.h"

// Ends the run with one line naming the first bad key and its value.
void CheckPriorSettings(const Model& model);
