/*
 * Predicts new observations by replaying the posterior draws a fit left on disk. RunPredict finds
 * the record files and reads them all once to check that they belong together, then matches the
 * new table's rows to the fit's variables. A second reading feeds each draw to the sampler, whose
 * summary is written as one file set. The checks come before the output directory is made or
 * entered, so a refused request leaves no results behind.
 */
#include "driver/predict.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "data/datatable.h"
#include "result/tables.h"
#include "sampler/kova.h"
#include "util/atomicfile.h"
#include "util/error.h"
#include "util/hash.h"
#include "util/random.h"
#include "util/runlock.h"

namespace fs = std::filesystem;

namespace {

const char* const kPredictUsage =
    "Usage: kova predict FIT_DIR NEW_DATA [OUT_DIR]\n"
    "  FIT_DIR   the directory of a finished fit (its posterior.draws, or its chains')\n"
    "  NEW_DATA  a data table (.tsv or .csv) of new observations holding the fit's X\n"
    "            variables by name, in any order\n"
    "  OUT_DIR   where factors.tsv and responses.tsv go (default: the working directory)\n";

// The number of chains of the fit in `fit`, as its settings.txt gives it
// (a run of one chain writes no Chains line); 0 without settings.txt.
int ChainsOfFit(const fs::path& fit) {
  std::ifstream in(fit / "settings.txt");
  if (!in) return 0;
  // A settings file without a Chains line means one chain, whereas 0 is kept for a missing file
  // and makes FindRecords count directories instead.
  int chains = 1;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, equals;
    int value = 0;
    // The words must be separated by spaces, as in "Chains = 4". Lines whose third word is not a
    // number fail the extraction and are passed over; if several lines match, the last one counts.
    if (words >> key >> equals >> value && key == "Chains" && equals == "=" && value > 0)
      chains = value;
  }
  return chains;
}

// The records of a fit: its own, or one per chain in its chain directories.
std::vector<std::string> FindRecords(const fs::path& fit) {
  std::error_code ec;
  if (!fs::is_directory(fit, ec))
    Fail("kova predict: " + Echo(fit.string()) + " is not the directory of a fit");
  auto record = [&](int c) { return fit / ("chain" + std::to_string(c)) / draws::kFile; };
  const fs::path own = fit / draws::kFile;
  // The fit's own record wins over any chain directories beside it.
  if (fs::exists(own, ec)) return {own.string()};
  if (!fs::exists(record(1), ec))
    Fail("kova predict: " + Echo(fit.string()) + " holds no posterior draws (" + draws::kFile +
         "): it was fitted before kova kept them, or by the evolutionary search; fit it again "
         "to predict from it");
  // Every chain of the fit: its settings say how many there were.
  int chains = ChainsOfFit(fit);
  // Counts upwards until a record is missing. With chain1, chain2 and chain4 present this gives 2,
  // since nothing here tells that a chain is absent.
  if (chains == 0)
    while (fs::exists(record(chains + 1), ec)) ++chains;
  std::vector<std::string> records;
  for (int c = 1; c <= chains; ++c) {
    // A chain missing from the known number ends the run, as the remaining ones would give
    // predictions from only part of the fit.
    if (!fs::exists(record(c), ec))
      Fail("kova predict: " + Echo(fit.string()) + " holds the posterior draws of chain 1 but "
           "not those of chain " + std::to_string(c) + " of its " + std::to_string(chains));
    records.push_back(record(c).string());
  }
  return records;
}

// Reads every record through once, so that a damaged or foreign one is
// refused before anything is drawn; gives the first layout and the draws.
std::pair<DrawsLayout, long> CheckRecords(const std::vector<std::string>& records) {
  DrawsLayout first;
  long total = 0;
  for (std::size_t c = 0; c < records.size(); ++c) {
    draws::Reader in(records[c]);
    const DrawsLayout& l = in.Layout();
    if (c == 0) first = l;
    // Chains are numbered from 0 inside the records but from 1 in the directory names, so chain1
    // must hold chain 0. A lone record must hold chain 0 as well.
    const int chain = records.size() == 1 ? 0 : static_cast<int>(c);
    // The first record is the reference: all others must carry its settings and data values, or
    // draws of different models would be mixed.
    if (l.chain != chain || l.settings != first.settings || l.data != first.data)
      Fail("kova predict: the posterior draws file " + Echo(records[c]) +
           " belongs to another fit than " + Echo(records[0]));
    PosteriorDraw d;
    while (in.Next(d)) ++total;
  }
  if (total == 0) Fail("kova predict: the posterior draws file " + Echo(records[0]) +
                       " holds no draw");
  return {first, total};
}

// The new observations' values of the fit's X variables, in the fit's order.
Array2D<double> MatchVariables(const DataTable& table, const DrawsLayout& l,
                               const std::string& file) {
  std::unordered_map<std::string, Eigen::Index> rows;
  // With a repeated row name, emplace keeps the first row; the later one stays unused and is
  // reported as ignored unless it bears a response's name.
  for (std::size_t r = 0; r < table.mRowNames.size(); ++r)
    rows.emplace(table.mRowNames[r], static_cast<Eigen::Index>(r));
  const Eigen::Index n = table.mValues.cols();
  Array2D<double> x(static_cast<Eigen::Index>(l.xNames.size()), n);
  // Maps a table row to its place among the fit's variables, -1 for a row the fit does not use.
  // The checks for missing values and ignored rows below both read it.
  std::vector<Eigen::Index> used(table.mRowNames.size(), -1);
  for (std::size_t t = 0; t < l.xNames.size(); ++t) {
    const auto found = rows.find(l.xNames[t]);
    if (found == rows.end())
      Fail("kova predict: the new data " + Echo(file) + " has no variable " +
           Echo(l.xNames[t]) + ", which the fit uses");
    x.row(static_cast<Eigen::Index>(t)) = table.mValues.row(found->second);
    used[static_cast<std::size_t>(found->second)] = static_cast<Eigen::Index>(t);
  }
  for (const auto& [r, j] : table.mMissing) {
    const Eigen::Index t = used[static_cast<std::size_t>(r)];
    // Gaps in rows the fit does not use do no harm, so only a used row with a missing value ends
    // the run.
    if (t < 0) continue;
    Fail("kova predict: the new data " + Echo(file) + " has no value of " +
         Echo(table.mRowNames[static_cast<std::size_t>(r)]) + " for observation " +
         Echo(table.mObservationNames[static_cast<std::size_t>(j)]) +
         "; every X variable the fit uses needs a value");
  }
  // Responses given in the new data are left out: the predictions are of
  // them. Anything else the fit does not know is said, not used.
  std::unordered_map<std::string, bool> responses;
  for (const std::string& name : l.responseNames) responses[name] = true;
  std::string ignored;
  int count = 0;
  for (std::size_t r = 0; r < table.mRowNames.size(); ++r) {
    if (used[r] >= 0 || responses.count(table.mRowNames[r])) continue;
    // Every unused variable is counted but only the first five are named, so a wide table does not
    // flood the output.
    if (++count <= 5) ignored += (ignored.empty() ? "" : ", ") + Echo(table.mRowNames[r]);
  }
  if (count > 5) ignored += ", ...";
  if (count > 0)
    std::cout << "Ignored " << count << " variable" << (count > 1 ? "s" : "")
              << " of the new data that the fit does not use: " << ignored << std::endl;
  return x;
}

}  // namespace

int RunPredict(int argc, const char* const* argv) {
  // The program name and "predict" count as arguments, so 4 means no OUT_DIR and 5 means one was
  // given.
  if (argc < 4 || argc > 5) {
    std::cout << kPredictUsage;
    return 1;
  }
  std::error_code ec;
  // Paths are made absolute now because the working directory changes before the results are
  // written.
  const fs::path fit = fs::absolute(argv[2], ec), data = fs::absolute(argv[3], ec);
  const fs::path out = argc > 4 ? fs::absolute(argv[4], ec) : fs::current_path(ec);
  const std::vector<std::string> records = FindRecords(fit);
  const auto [layout, total] = CheckRecords(records);
  // The intercept is itself a design variable, so 0 and 1 are accepted and 2 or more are not.
  if (layout.design > 1)
    Fail("kova predict: the fit has design variables besides the intercept (NDesignVariables = " +
         std::to_string(layout.design) + "), whose values for new observations it cannot take; "
         "predict needs a fit with the intercept alone, or none");
  // Compares the directories themselves rather than their spelling, so a link or a relative path
  // to the fit is caught too. An OUT_DIR yet to be made cannot be the fit's.
  if (fs::exists(out, ec) && fs::equivalent(out, fit, ec))
    Fail("kova predict: the results would replace the fit's own factors.tsv and responses.tsv "
         "in " + Echo(fit.string()) + "; give another OUT_DIR");
  if (!DataTable::IsTable(data.string()))
    Fail("kova predict: the new data " + Echo(argv[3]) +
         " must be a data table (.tsv or .csv) with its variables named");
  DataTable table;
  table.Read(data.string());
  const Array2D<double> x = MatchVariables(table, layout, argv[3]);

  // The same fit and new data give the same predictions: the stream is
  // keyed by them, not by the clock, and is not one of the fit's own.
  std::string keyed = std::to_string(layout.settings) + ' ' + std::to_string(layout.data) + ' ' +
                      std::to_string(total) + ' ';
  // The values enter byte for byte in the fit's variable order, so reordering the rows of the new
  // table keeps the stream while changing a value used alters the key.
  keyed.append(reinterpret_cast<const char*>(x.data()),
               static_cast<std::size_t>(x.size()) * sizeof(double));
  Random::SetFixedStream(Fnv1a(keyed));
  Kova sampler;
  sampler.SetUpPrediction(layout, x, table.mObservationNames, static_cast<int>(total));
  // Runs on across the records instead of restarting: with two chains of 50 draws, the second
  // chain's first draw is number 51.
  std::uint32_t index = 0;
  for (const std::string& record : records) {
    // This second reading takes the records in the same order as the check, and the sampler was
    // set up for the total counted there.
    draws::Reader in(record);
    PosteriorDraw d;
    while (in.Next(d)) sampler.PredictFromDraw(in.Layout(), d, ++index);
  }
  sampler.Summarise(layout.latent, layout.design, static_cast<int>(total), 0, 1);

  fs::create_directories(out, ec);
  // This call resets the error code, so the test below sees only its outcome; a directory that
  // could not be made fails here as well.
  fs::current_path(out, ec);
  if (ec)
    Fail("kova predict: cannot make or enter the result directory " + Echo(out.string()) + " (" +
         ec.message() + ")");
  // Held until the function returns, so that finishing an earlier commit and making this one both
  // happen under the lock.
  const RunLock lock;
  if (CompleteInterruptedCommit())
    std::cout << "Completed the result files of an interrupted run" << std::endl;
  FileSet set;
  AddPredictionTables(set, sampler, sampler.mPosterior,
                      NameTheFit(sampler, layout.design, layout.xNames));
  set.Commit();
  std::cout << "Predicted " << x.cols() << " observation" << (x.cols() == 1 ? "" : "s")
            << " from " << total << " posterior draws of " << records.size() << " chain"
            << (records.size() == 1 ? "" : "s") << " into " << Echo(out.string()) << std::endl;
  std::cout << "done" << std::endl;
  return 0;
}
