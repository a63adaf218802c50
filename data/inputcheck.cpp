#include "data/inputcheck.h"

#include <climits>
#include <sstream>
#include <string>

#include "data/datatable.h"
#include "data/kovadata.h"
#include "settings/responses.h"
#include "util/error.h"

namespace {

void CheckAtLeast(const char* key, int value, int least) {
  if (value >= least) return;
  std::ostringstream line;
  line << key << " must be at least " << least << " (found " << value << ")";
  Fail(line.str());
}

void CheckNotNegative(const char* key, int value) {
  if (value >= 0) return;
  std::ostringstream line;
  line << key << " must not be negative (found " << value << ")";
  Fail(line.str());
}

// The design matrix H has NDesignVariables + NControlVariables columns,
// the control variables last, and its first column is the intercept. One
// column is made here as a column of 1s; more are all read from the HFile,
// the intercept's included. Settings that leave the HFile unread, or a
// control variable in the intercept's place, would fit another model than
// the one written.
void CheckDesignSettings(const Model& model) {
  const int control = model.NControlVariables;
  const int nH = model.NDesignVariables;
  const int design = nH - control;
  std::ostringstream line;
  if (control > 0 && design == 0) {
    line << "NControlVariables = " << control
         << " with NDesignVariables = 0: control variables follow the design variables in the "
            "design matrix, whose first column is the intercept; set NDesignVariables to at "
            "least 1";
  } else if (nH > 1 && model.HFile.empty()) {
    line << "NDesignVariables = " << design;
    if (control > 0)
      line << " and NControlVariables = " << control
           << " need an HFile holding the design matrix (NObservations rows x " << nH
           << " columns: the design variables, the first a column of 1s for the intercept, then "
              "the control variables)";
    else
      line << " needs an HFile holding the design variables (NObservations rows x " << nH
           << " columns, the first a column of 1s for the intercept)";
    line << "; none is named";
  } else if (nH <= 1 && !model.HFile.empty()) {
    line << "HFile = " << Echo(model.HFile) << " is never read with NDesignVariables = " << design
         << ": "
         << (nH == 0 ? "without a design column the data are centred"
                     : "the one design column is the intercept, a column of 1s")
         << "; remove the HFile line, or set NDesignVariables to the number of columns of "
         << Echo(model.HFile) << " (the first a column of 1s for the intercept)";
  } else {
    return;
  }
  Fail(line.str());
}

}  // namespace

void CheckDataSettings(const Model& model) {
  CheckAtLeast("NObservations", model.NObservations, 2);
  CheckAtLeast("NVariables", model.NVariables, 1);
  CheckNotNegative("NBinaryResponses", model.NBinaryResponses);
  CheckNotNegative("NCategoricalResponses", model.NCategoricalResponses);
  CheckNotNegative("NSurvivalResponses", model.NSurvivalResponses);
  CheckNotNegative("NContinuousResponses", model.NContinuousResponses);
  const long long responses = static_cast<long long>(model.NBinaryResponses) +
                              model.NCategoricalResponses + model.NSurvivalResponses +
                              model.NContinuousResponses;
  if (responses > model.NVariables) {
    std::ostringstream line;
    line << "The response counts (NBinaryResponses + NCategoricalResponses + "
            "NSurvivalResponses + NContinuousResponses = "
         << responses << ") exceed NVariables = " << model.NVariables;
    Fail(line.str());
  }
  // The member holds design plus control columns; the file held the design
  // count alone.
  CheckNotNegative("NDesignVariables", model.NDesignVariables - model.NControlVariables);
  CheckNotNegative("NControlVariables", model.NControlVariables);
  CheckDesignSettings(model);
  CheckNotNegative("NLatentFactors", model.NLatentFactors);
  const long long p = model.NVariables - responses;
  if (model.NLatentFactors > p) {
    Fail("NLatentFactors = " + std::to_string(model.NLatentFactors) +
         " exceeds the number of X variables (" + std::to_string(p) +
         "): each latent factor needs its own anchoring X variable");
  }

  // Everything sized by the observations (the design column, the weights)
  // is allocated before the data file is read, so a file far too small for
  // NObservations must be caught here, not by its reader. A table's shape
  // was read from the table itself, and its empty cells take a byte each.
  if (DataTable::IsTable(model.DataFile)) return;
  const long long numbers = static_cast<long long>(model.NVariables) * model.NObservations;
  std::ostringstream what;
  what << "NVariables x NObservations = " << model.NVariables << " x " << model.NObservations
       << " = " << numbers;
  KovaData::CheckRoom(model.DataFile, numbers, what.str());
}

void TakeShapeFromTable(Model& model) {
  const bool named = !model.Responses.empty();
  if (named && !DataTable::IsTable(model.DataFile))
    Fail("Responses names rows of a data table, but the data file " + Echo(model.DataFile) +
         " is not one (a .tsv or .csv file with row names); count the responses with "
         "NBinaryResponses, ... instead");
  if (!DataTable::IsTable(model.DataFile)) return;
  auto shape = DataTable::ReadShape(model.DataFile);
  if (named) {
    // The censoring rows are read into the responses' masks, not modelled.
    shape.first -= CountStatusRows(ParseResponses(model.Responses));
    TakeCountsFromResponses(model);
  }
  // A count left out or 0 (the default file's value) is the table's.
  const std::string rows = model.NVariables == 0 ? "" : model.Written("NVariables");
  const std::string cols = model.NObservations == 0 ? "" : model.Written("NObservations");
  const bool rowsDiffer = !rows.empty() && model.NVariables != shape.first;
  const bool colsDiffer = !cols.empty() && model.NObservations != shape.second;
  if (rowsDiffer || colsDiffer) {
    std::ostringstream line;
    line << "The data table " << Echo(model.DataFile) << " holds " << shape.first << " variables x "
         << shape.second << " observations, but the parameter file sets ";
    if (rows.empty())
      line << "NObservations = " << Echo(cols) << " (NVariables left to the table)";
    else if (cols.empty())
      line << "NVariables = " << Echo(rows) << " (NObservations left to the table)";
    else
      line << "NVariables = " << Echo(rows) << " and NObservations = " << Echo(cols);
    Fail(line.str());
  }
  // The settings are ints; a table too large for them would wrap.
  if (shape.first > INT_MAX || shape.second > INT_MAX) {
    Fail("The data table " + Echo(model.DataFile) +
         " has more rows or columns than one run can count");
  }
  model.NVariables = static_cast<int>(shape.first);
  model.NObservations = static_cast<int>(shape.second);
}
