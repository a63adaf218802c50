// kova predict FIT_DIR NEW_DATA [OUT_DIR]: predictions for new observations
// from the posterior draws a finished fit kept, written as the fit's
// factors.tsv and responses.tsv for them.
#pragma once

// argv[1] is "predict". Returns the exit code.
int RunPredict(int argc, const char* const* argv);
