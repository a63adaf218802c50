// The settings that shape the data (counts of rows, responses, design
// columns and factors), checked against each other and against the data
// file's size before any file is read or any array is sized from them.
#pragma once

#include "settings/model.h"

// Ends the run with one line naming the first bad count.
void CheckDataSettings(const Model& model);

// A data table carries its own shape: NVariables and NObservations are
// taken from it when the parameter file leaves them out, and must match it
// when it gives them. Does nothing for a data file in the plain format.
void TakeShapeFromTable(Model& model);
