// The data file as a table with names: a header row of observation names, a
// first column of variable names, tab- or comma-separated values, and empty
// or NA cells for missing values. The reader knows nothing of responses:
// it hands back names, values and where the missing cells are.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "util/arrays.h"

class DataTable {
 public:
  // A data file whose name ends in .tsv or .csv (in any case) is a table.
  static bool IsTable(const std::string& name);

  // Variable rows and observations of the table, from its layout alone (no
  // value is read): cheap enough to run before the settings are checked,
  // and the layout errors (rows of unequal length, a header that fits no
  // row) end the run here.
  static std::pair<Eigen::Index, Eigen::Index> ReadShape(const std::string& name);

  // Reads the whole table. Missing cells hold 0 in mValues.
  void Read(const std::string& name);

  // Keeps the rows `order` lists (table row indices), in that order: names,
  // values and missing cells move together, and a row left out is dropped.
  void KeepRows(const std::vector<Eigen::Index>& order);

  std::vector<std::string> mRowNames;
  std::vector<std::string> mObservationNames;
  Array2D<double> mValues;
  // (row, observation) of every empty or NA cell, in row order.
  std::vector<std::pair<Eigen::Index, Eigen::Index>> mMissing;
};
