// libFuzzer target of the data-table reader. The first byte picks the file
// ending (.tsv or .csv); the rest is the file. A read may fail with its
// message, never crash; a table that reads has the shape its layout pass
// gave, a name for every row and observation, no name twice, finite values
// within the accepted range, and 0 in every missing cell.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <string>

#include "data/datatable.h"
#include "data/kovadata.h"
#include "fuzz/workdir.h"
#include "util/error.h"

namespace {

template <class F>
bool Succeeds(F read) {
  try {
    read();
    return true;
  } catch (const ProgramExit&) {
    return false;
  }
}

void CheckNames(const std::vector<std::string>& names, Eigen::Index count) {
  if (static_cast<Eigen::Index>(names.size()) != count) std::abort();
  const std::set<std::string> distinct(names.begin(), names.end());
  if (distinct.size() != names.size() || distinct.count("") != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::cout.setstate(std::ios::badbit);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string file = Path(data[0] % 2 == 0 ? "table.tsv" : "table.csv");
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  if (!DataTable::IsTable(file)) std::abort();

  std::pair<Eigen::Index, Eigen::Index> shape;
  if (!Succeeds([&] { shape = DataTable::ReadShape(file); })) return 0;
  DataTable table;
  if (!Succeeds([&] { table.Read(file); })) return 0;
  if (table.mValues.rows() != shape.first || table.mValues.cols() != shape.second) std::abort();
  CheckNames(table.mRowNames, shape.first);
  CheckNames(table.mObservationNames, shape.second);
  for (Eigen::Index i = 0; i < table.mValues.size(); ++i) {
    const double x = table.mValues.data()[i];
    if (!std::isfinite(x) || std::fabs(x) > kLargestInput) std::abort();
  }
  for (const auto& [r, j] : table.mMissing) {
    if (r < 0 || r >= shape.first || j < 0 || j >= shape.second) std::abort();
    if (table.mValues(r, j) != 0) std::abort();
  }
  return 0;
}
