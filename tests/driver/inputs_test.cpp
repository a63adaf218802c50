// Every input the program refuses, run through the real program: a table of
// hostile inputs (parameter file, command line, counts, files, values), each
// with its exit code and a fragment of its one line, and a result file left
// in the directory by an earlier run that must come through untouched. Each
// run has a time limit and a 4 GB address-space limit, so a hang or a huge
// allocation fails its case instead of taking the machine.
// KOVA_INPUT_CATALOGUE=FILE writes the table with each case's output to
// FILE as markdown.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/driver/run_fixture.h"
#include "tests/tempdir.h"

namespace {

// The same data as a table, with a hidden response and a masked X value;
// its job leaves NObservations and NVariables to the table.
const std::string kTable =
    "id\ts1\ts2\ts3\ts4\ts5\ts6\n"
    "y\t1\tNA\t1\t1\t0\t1\n"
    "x1\t2.1\t1.9\t3.2\t\t2.2\t3.0\n"
    "x2\t1.0\t0.4\t1.6\t1.2\t0.8\t1.4\n"
    "x3\t5.5\t4.9\t6.1\t5.2\t5.8\t6.0\n"
    "x4\t0.3\t0.2\t0.9\t0.4\t0.1\t0.7\n";
// NBinaryResponses = 1 makes the first table row, y, the response; one case cuts out that line,
// newline included, with Replaced(), and y then counts as an X variable. Other cases append
// settings, so the text has to end with a newline. One burn-in sweep and two kept draws keep the
// finishing runs short.
const std::string kTableJob =
    "DataFile = d.tsv\nNBinaryResponses = 1\nNLatentFactors = 1\nBurnin = 1\nnMCSamples = 2\n"
    "Seed = 1\n";

// The rows of Catalogue() fill these fields by position, so their order is part of the table's
// format. A new field goes at the end with a default value; anywhere else it shifts the values of
// the existing rows.
struct Case {
  // Labels the case in test failures and in the first column of the markdown table.
  const char* name;
  // If this is empty, no p.txt is written at all. A case that needs a p.txt of zero bytes has to
  // create it in setup.
  std::string parameters;  // the whole parameter file p.txt
  // File name to content. These are written after the default d.txt, so an entry named d.txt takes
  // the place of the default data for that case.
  std::map<std::string, std::string> files;
  // The expected exit code also picks the checks: 0 asks for a finished run with a new mA.txt, any
  // other value for a refusal that leaves the old one alone.
  int code;
  std::string fragment;  // must stand in the output
  // The command line after the program name. A row that gives {} here gets an empty list, not this
  // default; that is how the first refusal case makes the program look for parameters.txt by
  // itself.
  std::vector<std::string> args = {"p.txt"};
  // Runs inside the case's directory after its files are written, for what a text entry cannot
  // make: a FIFO, a directory or an empty p.txt. Null means there is nothing to do.
  std::function<void()> setup = nullptr;
};

// The text with the first `from` replaced by `to`.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  return text.replace(text.find(from), from.size(), to);
}

// Ends each entry with a newline, the last one too. Five copies of a row of six zeros give the
// long X mask its 30 numbers where 4 x 6 = 24 are expected.
std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Most rows append one setting to a job that already runs, so that the setting is the only reason
// for a refusal. Where the job sets the same key, as with DataFile, the expected result depends on
// the later line winning. The byte-order mark stands in a literal of its own before a digit
// because a hex escape takes in all hex digits that follow: joined up, the 0 after \xBF would
// become part of the escape.
std::vector<Case> Catalogue() {
  const std::string job = kJob;
  // Expected for the parameter file whose lines end in a bare carriage return: it holds no
  // newline, so a reader that splits at newlines sees a single line.
  const std::string dos2unix = "might come from a different platform";
  // Rows for data and weight files put the file name and a space in front of this. The parameter
  // file has a wording of its own, which its rows spell out.
  const std::string notRegular =
      "is not a regular file (a device, FIFO or socket); only regular files are read as data";
  // 40000 X variables over 2 observations: a small file, yet 40000 latent
  // factors need loadings of 40000 x 40001 doubles, 12.8 GB.
  std::string tall;
  // Each line is one X variable with its two observations: i = 8 gives "1 3". At four bytes a line
  // the file has only 160000 bytes, so the size of the input gives no hint of the memory the run
  // will ask for.
  for (int i = 0; i < 40000; ++i)
    tall += std::to_string(i % 7) + " " + std::to_string(i % 5) + "\n";
  // Returns a function instead of making the FIFO at once: the name is relative, and the case's
  // directory does not exist yet while the table is being built. The captured pointer stays valid
  // because the callers pass string literals. A plain open for reading on a FIFO without a writer
  // blocks, so a program that opened it before checking its type would run into the time limit.
  const auto fifo = [](const char* name) { return [name] { mkfifo(name, 0600); }; };
  // Delayed for the same reason as the FIFO: the directory has to appear inside the case's own
  // directory, not where the table is built.
  const auto dir = [](const char* name) {
    return [name] { std::filesystem::create_directory(name); };
  };

  // The cut positions and counts in these rows are tied to the exact text of kData and kJob.
  // substr(11) skips six one-digit codes and the five spaces between them, so the new codes
  // replace the first row up to its newline. The 27 numbers found when p.txt is read as data come
  // from the text of kJob plus one appended line and can change with it. The sweep limits sit just
  // past the largest 32-bit int, 2147483647: 2147483600 + 2 alone would fit, but with the extra 50
  // the sum is 2147483652.
  return {
      // Controls: the harness sees a run that finishes and replaces mA.txt.
      {"the base job", job, {}, 0, "done"},
      {"byte-order marks before the parameter file and every data file",
       "\xEF\xBB\xBF" + job + "ResponseMaskFile = y.txt\nweightfile = w.txt\n",
       {{"d.txt", "\xEF\xBB\xBF" + kData}, {"y.txt", "\xEF\xBB\xBF" "0 0 1 0 0 0"},
        {"w.txt", "\xEF\xBB\xBF" "1 1 1 1 1 0"}},
       0, "done"},

      // The parameter file and the command line.
      {"no parameters.txt", "", {}, 1,
       "Failed to open the model file! parameters.txt (No such file or directory)", {}},
      {"parameter file is a directory", "", {}, 1, "The parameter file pdir is a directory",
       {"pdir"}, dir("pdir")},
      {"parameter file is a FIFO without a writer", "", {}, 1,
       "The parameter file pfifo is not a regular file", {"pfifo"}, fifo("pfifo")},
      {"parameter file /dev/zero", "", {}, 1, "The parameter file /dev/zero is not a regular file",
       {"/dev/zero"}},
      {"empty parameter file", "", {}, 1, "The parameter file p.txt is empty", {"p.txt"},
       [] { WriteFile("p.txt", ""); }},
      {"no DataFile", "NObservations = 6\n", {}, 1, "The parameter file p.txt names no DataFile"},
      {"line ends of an old Mac", "NObservations = 6\rDataFile = d.txt\r", {}, 1, dos2unix},
      {"key and value without '='", job + "nMCSamples 3\n", {}, 1, "Invalid Parameter!"},
      {"key without value", job + "Burnin =\n", {}, 1, "Invalid Parameter!"},
      {"unknown key", job + "Burn in Steps = 5\n", {}, 1, "Unknown Parameter"},
      {"10 MB line of binary bytes", job + std::string(10 << 20, '\x01') + "x = 1\n", {}, 1,
       "Unknown Parameter"},
      {"integer out of range", job + "Burnin = 99999999999\n", {}, 1,
       "Value '99999999999' of Burnin in p.txt is out of range"},
      {"negative Seed", job + "Seed = -3\n", {}, 1, "Seed in p.txt is -3"},

      // Settings refused before any file is read.
      {"PriorPsia = nan", job + "PriorPsia = nan\n", {}, 1,
       "Value 'nan' of PriorPsia in p.txt is not a number"},
      {"PriorPiMean = 1", job + "PriorPiMean = 1\n", {}, 1,
       "Invalid setting PriorPiMean = 1: it must lie strictly between 0 and 1"},
      {"nMCSamples = 0", job + "nMCSamples = 0\n", {}, 1, "Invalid setting nMCSamples = 0"},
      {"InverseWishartt0 = -5", job + "InverseWishart = 1\nInverseWishartt0 = -5\n", {}, 1,
       "Invalid setting InverseWishartt0 = -5: it must lie above -1"},
      {"Burnin = -5", job + "Burnin = -5\n", {}, 1, "Burnin = -5 is negative"},
      {"Burnin = 2147483647", job + "Burnin = 2147483647\n", {}, 1,
       "Burnin + nMCSamples = 2147483647 + 2 is more sweeps than one run can count"},
      {"Burnin + nMCSamples + 50 past the counter", job + kEvol + "Burnin = 2147483600\n", {}, 1,
       "Burnin + nMCSamples + 50 = 2147483600 + 2 + 50 is more sweeps"},
      {"Burnin_Select + nMCSamples_Select + 50 past the counter",
       job + kEvol + "InclusionMethod = 2\nBurnin_Select = 2147483600\n", {}, 1,
       "Burnin_Select + nMCSamples_Select + 50 = 2147483600 + 2000 + 50 is more sweeps"},
      {"negative Burnin_Select", job + kEvol + "InclusionMethod = 2\nBurnin_Select = -1\n", {}, 1,
       "Burnin_Select = -1 is negative"},
      {"nMCSamples_Select = 0", job + kEvol + "InclusionMethod = 2\nnMCSamples_Select = 0\n", {},
       1, "nMCSamples_Select = 0: the screening chain needs at least one kept draw"},
      {"History = -2147483648", job + "History = -2147483648\n", {}, 1,
       "History = -2147483648 is negative"},
      {"ShapeOfB = 7", job + "ShapeOfB = 7\n", {}, 1, "ShapeOfB = 7 has no meaning"},
      {"EvolMaximumVariablesPerIteration = 0",
       job + kEvol + "EvolMaximumVariablesPerIteration = 0\n", {}, 1,
       "EvolMaximumVariablesPerIteration = 0 must be at least 1"},
      {"EvolMaximumVariables below EvolVarIn", job + kEvol + "EvolMaximumVariables = 0\n", {}, 1,
       "EvolMaximumVariables = 0 must be at least 1"},
      {"EvolMaximumFactors below NLatentFactors", job + kEvol + "EvolMaximumFactors = 0\n", {},
       1, "EvolMaximumFactors = 0 must be at least 1"},
      {"EvolMiniumVariablesInFactor = -1", job + kEvol + "EvolMiniumVariablesInFactor = -1\n",
       {}, 1, "EvolMiniumVariablesInFactor = -1 must be at least 0"},
      {"EvolIncludeVariableThreshold = 1", job + kEvol + "EvolIncludeVariableThreshold = 1\n",
       {}, 1, "EvolIncludeVariableThreshold = 1 must be below 1"},
      {"EvolIncludeFactorThreshold = 1.5", job + kEvol + "EvolIncludeFactorThreshold = 1.5\n",
       {}, 1, "EvolIncludeFactorThreshold = 1.5 must be below 1"},
      {"negative EvolVarIn", job + "Evol = 1\nEvolVarIn = -1\nNLatentFactors = 0\n", {}, 1,
       "EvolVarIn = -1 must be at least 0"},

      // Counts, checked before any file is read.
      {"NObservations = 1", job + "NObservations = 1\n", {}, 1,
       "NObservations must be at least 2 (found 1)"},
      {"NVariables = 0", job + "NVariables = 0\n", {}, 1,
       "NVariables must be at least 1 (found 0)"},
      {"negative response count", job + "NContinuousResponses = -1\n", {}, 1,
       "NContinuousResponses must not be negative (found -1)"},
      {"response counts above NVariables", job + "NContinuousResponses = 5\n", {}, 1,
       "exceed NVariables = 5"},
      {"negative NDesignVariables", job + "NDesignVariables = -2\n", {}, 1,
       "NDesignVariables must not be negative (found -2)"},
      {"negative NControlVariables", job + "NControlVariables = -1\n", {}, 1,
       "NControlVariables must not be negative (found -1)"},
      {"negative NLatentFactors", job + "NLatentFactors = -1\n", {}, 1,
       "NLatentFactors must not be negative (found -1)"},
      {"NLatentFactors above the X variables", job + "NLatentFactors = 5\n", {}, 1,
       "NLatentFactors = 5 exceeds the number of X variables (4)"},
      {"NObservations = 2000000000", job + "NObservations = 2000000000\n", {}, 1,
       "is too small for the NVariables x NObservations = 5 x 2000000000 = 10000000000 numbers "
       "it should hold"},
      {"NVariables = 2000000000", job + "NVariables = 2000000000\n", {}, 1,
       "is too small for the NVariables x NObservations = 2000000000 x 6"},

      // Files that are missing, not regular, or of the wrong length.
      {"missing data file", job + "DataFile = nothere.txt\n", {}, 1,
       "Failed to open the file nothere.txt"},
      {"DataFile name of 1 MB with a stray byte",
       job + "DataFile = \xff" + std::string(1 << 20, 'n') + "\n", {}, 1,
       "...Failed to open the file \\xffnnnn"},
      {"DataFile = /dev/zero", job + "DataFile = /dev/zero\n", {}, 1, "/dev/zero " + notRegular},
      {"DataFile is a FIFO without a writer", job + "DataFile = dfifo\n", {}, 1,
       "dfifo " + notRegular, {"p.txt"}, fifo("dfifo")},
      {"DataFile is a directory", job + "DataFile = ddir\n", {}, 1,
       "The file ddir is a directory; only regular files are read as data", {"p.txt"},
       dir("ddir")},
      {"DataFile is the parameter file", job + "DataFile = p.txt\n", {}, 1,
       "Not enough numbers to be read from p.txt: found 27, expected 30"},
      {"NObservations one too small (extra numbers)", job + "NObservations = 5\n", {}, 1,
       "Too many numbers in d.txt: found 30, expected 25 (5 rows x 5 columns)"},
      {"short data file", job, {{"d.txt", kData.substr(0, kData.size() - 5)}}, 1,
       "Not enough numbers to be read from d.txt: found 29, expected 30 (5 rows x 6 columns)"},
      {"token NA", job, {{"d.txt", kData + "NA\n"}}, 1, "Too many numbers in d.txt: found 31"},
      {"token NA in place", job, {{"d.txt", "NA" + kData.substr(1)}}, 1,
       "Invalid number 'NA' in file d.txt (number 1, line 1)"},
      {"number 1e300", job, {{"d.txt", "1e300" + kData.substr(1)}}, 1,
       "Number 1e300 in file d.txt (number 1, line 1) is too large"},
      {"short weight file", job + "weightfile = w.txt\n", {{"w.txt", "1 1 1 1 1"}}, 1,
       "Not enough numbers to be read from w.txt: found 5, expected 6"},
      {"long weight file", job + "weightfile = w.txt\n", {{"w.txt", "1 1 1 1 1 1 1"}}, 1,
       "Too many numbers in w.txt: found 7, expected 6"},
      {"weight file is a FIFO", job + "weightfile = wfifo\n", {}, 1, "wfifo " + notRegular,
       {"p.txt"}, fifo("wfifo")},
      {"short H file", job + "NDesignVariables = 2\nHFile = h.txt\n",
       {{"h.txt", "1 0\n1 1\n1 2\n1 3\n1 4\n1\n"}}, 1,
       "Not enough numbers to be read from h.txt: found 11, expected 12 (6 rows x 2 columns)"},
      {"H file is a directory", job + "NDesignVariables = 2\nHFile = hdir\n", {}, 1,
       "The file hdir is a directory", {"p.txt"}, dir("hdir")},
      {"short response mask", job + "ResponseMaskFile = y.txt\n", {{"y.txt", "0 0 0"}}, 1,
       "Not enough numbers to be read from y.txt: found 3, expected 6 (1 rows x 6 columns)"},
      {"long X mask", job + "XMaskFile = x.txt\n",
       {{"x.txt", Lines(std::vector<std::string>(5, "0 0 0 0 0 0"))}}, 1,
       "Too many numbers in x.txt: found 30, expected 24 (4 rows x 6 columns)"},
      {"short founder file", job + kEvol + "EvolVarIn = 2\nEvolVarInFile = f.txt\n",
       {{"f.txt", "3"}}, 1, "Failed to read the file f.txt: found 1, expected at least 2"},

      // Codes and values.
      {"binary response coded 1/2", job, {{"d.txt", "1 2 1 1 2 1" + kData.substr(11)}}, 1,
       "Binary response 1 (row 1 of the data file) holds 2 at observation 2"},
      {"categorical code 1e9",
       job + "NBinaryResponses = 0\nNCategoricalResponses = 1\n",
       {{"d.txt", "1 0 1e9 1 0 1" + kData.substr(11)}}, 1,
       "Categorical codes must be below NObservations = 6: found 1e+09 in row 1, observation 3"},
      {"categorical code 1.5", job + "NBinaryResponses = 0\nNCategoricalResponses = 1\n",
       {{"d.txt", "1 0 1.5 1 0 1" + kData.substr(11)}}, 1,
       "Categorical codes must be whole numbers: found 1.5 in row 1, observation 3"},
      {"negative categorical code", job + "NBinaryResponses = 0\nNCategoricalResponses = 1\n",
       {{"d.txt", "1 0 -1 1 0 1" + kData.substr(11)}}, 1,
       "Categorical codes must not be negative: found -1 in row 1, observation 3"},
      {"only categorical rows, all code 0",
       "DataFile = c.txt\nNObservations = 3\nNVariables = 1\nNCategoricalResponses = 1\n",
       {{"c.txt", "0 0 0"}}, 1, "The data file c.txt leaves no row to fit"},
      {"negative weight", job + "weightfile = w.txt\n", {{"w.txt", "1 1 -1 1 1 1"}}, 1,
       "Weight -1 of observation 3 in the weight file w.txt is negative"},
      {"every weight 0", job + "weightfile = w.txt\n", {{"w.txt", "0 0 0 0 0 0"}}, 1,
       "Every weight in the weight file w.txt is 0"},
      {"X mask value -1", job + "XMaskFile = x.txt\n",
       {{"x.txt", "0 0 0 0 0 0\n0 -1 0 0 0 0\n0 0 0 0 0 0\n0 0 0 0 0 0\n"}}, 1,
       "The X mask file x.txt holds -1 in row 2, observation 2"},
      {"response mask value -1", job + "ResponseMaskFile = y.txt\n", {{"y.txt", "0 0 0 -1 0 0"}},
       1, "The response mask file y.txt holds -1 in row 1, observation 4"},
      {"X variable with every value masked", job + "XMaskFile = x.txt\n",
       {{"x.txt", "0 0 0 0 0 0\n1 1 1 1 1 1\n0 0 0 0 0 0\n0 0 0 0 0 0\n"}}, 1,
       "X variable 2 (row 3 of the data file) has no observed value"},
      {"one observed value in a centred row", job + "NDesignVariables = 0\nXMaskFile = x.txt\n",
       {{"x.txt", "0 0 0 0 0 0\n1 1 1 1 1 0\n0 0 0 0 0 0\n0 0 0 0 0 0\n"}}, 1,
       "At least two observed values are required for each variable"},
      {"survival time 0", job + "NBinaryResponses = 0\nNSurvivalResponses = 1\n",
       {{"d.txt", "1 0 1 1 0 1" + kData.substr(11)}}, 1, "Loading data file failed!"},

      // A data table: its layout, names and values, and its shape against the
      // settings.
      {"the base job as a table with missing cells", kTableJob, {{"d.tsv", kTable}}, 0, "done"},
      {"a response left out of the counts, anchoring a latent factor",
       Replaced(kTableJob, "NBinaryResponses = 1\n", ""), {{"d.tsv", kTable}}, 0,
       "Warning: X variable y, the anchor of latent factor 1, has empty or NA cells; if it is a "
       "response, name it in Responses (say y:binary) or count it in the response counts"},
      {"a table with the default file's counts of 0", kTableJob + "NVariables = 0\nNObservations = 0\n",
       {{"d.tsv", kTable}}, 0, "done"},
      {"the table in the evolutionary mode", kTableJob + kEvol, {{"d.tsv", kTable}}, 0, "done"},
      {"table value that is not a number", kTableJob, {{"d.tsv", Replaced(kTable, "0.4", "low")}},
       1, "Invalid value 'low' in the data table d.tsv: variable x2, observation s2 (line 4)"},
      {"table observation name twice", kTableJob, {{"d.tsv", Replaced(kTable, "s5", "s1")}}, 1,
       "Observation name 's1' appears twice in the header of the data table d.tsv (observations 1 "
       "and 5)"},
      {"table variable name twice", kTableJob, {{"d.tsv", Replaced(kTable, "x3", "x1")}}, 1,
       "Variable name 'x1' appears twice in the data table d.tsv (lines 3 and 5)"},
      {"table row one cell short", kTableJob, {{"d.tsv", kTable + "x5\t1\t2\n"}}, 1,
       "Line 7 of the data table d.tsv has 3 cells where the rows above have 7"},
      {"table header that fits no row", kTableJob,
       {{"d.tsv", "s1\ts2\n" + kTable.substr(kTable.find('\n') + 1)}}, 1,
       "The header of the data table d.tsv (line 1) has 2 cells and its first variable row "
       "(line 2) 7"},
      {"NVariables other than the table's", kTableJob + "NVariables = 4\n", {{"d.tsv", kTable}}, 1,
       "The data table d.tsv holds 5 variables x 6 observations, but the parameter file sets "
       "NVariables = 4 (NObservations left to the table)"},
      {"table X variable with no observed value", kTableJob,
       {{"d.tsv", kTable + "x5\tNA\tNA\t\t\tNA\tNA\n"}}, 1,
       "X variable 5 (row 6 of the data file, x5) has no observed value among the included "
       "observations (empty or NA in the data table d.tsv)"},

      // The evolutionary search's founders.
      {"no founder and no response",
       "DataFile = d.txt\nNObservations = 6\nNVariables = 5\nEvol = 1\nEvolVarIn = 0\n"
       "Burnin = 1\nnMCSamples = 1\n",
       {}, 1, "EvolVarIn = 0 with no response row leaves the evolutionary search no row to fit"},
      {"fewer founders than latent factors", job + kEvol + "NLatentFactors = 2\n", {}, 1,
       "EvolVarIn = 1 is smaller than NLatentFactors = 2"},
      {"more founders than X variables",
       job + "Evol = 1\nEvolVarIn = 5\nEvolMaximumVariables = 9\n", {}, 1,
       "EvolVarIn = 5 is larger than the number of X variables (4)"},
      {"founder out of range", job + kEvol + "EvolVarInFile = f.txt\n", {{"f.txt", "7"}}, 1,
       "Founder variable 7 in the file f.txt is out of range"},

      // Checkpoints and resuming.
      {"Checkpoint = -1", job + "Checkpoint = -1\n", {}, 1, "Checkpoint = -1 is negative"},
      {"--resume in the evolutionary mode", job + kEvol, {}, 1,
       "Checkpoints are written and resumed by the plain mode only", {"--resume", "p.txt"}},
      {"--resume without a checkpoint", job, {}, 1,
       "Cannot open checkpoint file kova.checkpoint to resume from", {"--resume", "p.txt"}},
      {"--resume from a file that is no checkpoint", job, {{"kova.checkpoint", "not one"}}, 1,
       "File kova.checkpoint is not a kova checkpoint", {"--resume", "p.txt"}},

      // What the size checks cannot foresee: 40000 latent factors on 40000
      // X variables of two observations.
      {"loadings too large for memory",
       "DataFile = t.txt\nNObservations = 2\nNVariables = 40000\nNLatentFactors = 39999\n"
       "Burnin = 1\nnMCSamples = 1\n",
       {{"t.txt", tall}}, 1, "Not enough memory"},
  };
}

// Keeps empty lines, so the entries match what was printed; the markdown part of the test drops
// them itself. Empty output gives an empty list.
std::vector<std::string> SplitLines(const std::string& output) {
  std::istringstream in(output);
  std::vector<std::string> lines;
  // getline() removes the newline and adds no empty entry for a trailing one: "a\ndone\n" gives
  // "a" and "done", so the last entry is the last line printed. A last line without a newline is
  // kept as well.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

// One test walks the whole table. Failed EXPECT checks let the loop go on, so a single pass
// reports all the cases that differ, and the markdown is still written at the end.
TEST(Inputs, EveryRefusedInputEndsWithOneLineAndTouchesNoResult) {
  // Collected in memory and written once after the loop, when the working directory of the last
  // case no longer matters to it.
  std::ostringstream catalogue;
  catalogue << "| Input | Exit code | Lines printed |\n|---|---|---|\n";
  // The vector returned by Catalogue() lives until the loop ends, so the reference c and the
  // strings behind it stay valid for the whole body.
  for (const Case& c : Catalogue()) {
    // Without this, a failure would show only the line of the check, which is the same for all
    // rows.
    SCOPED_TRACE(c.name);
    // A new directory for each case, so that no FIFO, checkpoint or result of one case can change
    // the outcome of the next. The relative file names below depend on it and it has to come
    // before them.
    TempDir dir;
    // Written first so that a d.txt among the case's files can replace it.
    WriteFile("d.txt", kData);
    if (!c.parameters.empty()) WriteFile("p.txt", c.parameters);
    for (const auto& [name, text] : c.files) WriteFile(name, text);
    // Comes after the case's files, so a setup may rely on them or replace them. Calling an empty
    // std::function would throw, hence the test.
    if (c.setup) c.setup();
    // Stands for the result of an earlier run. Its known text lets the checks below tell a
    // replaced file from an untouched one.
    WriteFile("mA.txt", kEarlier);

    const Limited r = RunLimited(c.args);
    // ASSERT, not EXPECT: a run that was stopped has no exit code or output worth checking. It
    // leaves the test at once, so the remaining cases do not run and no markdown is written.
    ASSERT_FALSE(r.timedOut) << "no end after " << kSeconds << " s";
    // The printed output is cut to 2000 characters so that a program echoing a huge input does not
    // flood the test log.
    EXPECT_EQ(r.code, c.code) << r.output.substr(0, 2000);
    // Searched in the whole output and not just in its last line, because a finished run can be
    // expected to warn first: the case with y left out of the response counts looks for a warning
    // and still has to end with "done".
    EXPECT_NE(r.output.find(c.fragment), std::string::npos) << r.output.substr(0, 2000);
    const std::vector<std::string> lines = SplitLines(r.output);
    // Branches on the expected code, not the one returned. A run that finishes although it should
    // be refused is therefore still held to the checks for refusals, and fails them by its "done"
    // as well as by its code.
    if (c.code == 0) {
      EXPECT_EQ(lines.back(), "done");
      // Shows only that the run wrote its own result over the earlier one; the numbers in it are
      // not checked here.
      EXPECT_NE(ReadFile("mA.txt"), kEarlier);
    } else {
      // Short lines, however long the input they name; no "done".
      EXPECT_LT(r.output.size(), 2000u) << r.output.substr(0, 2000);
      // The rows with a 10 MB line and a 1 MB file name are the hard ones here: a message that
      // quoted either in full would break both the limit on the line and the one on the whole
      // output.
      for (const std::string& line : lines) {
        EXPECT_LT(line.size(), 600u);
        // Compares whole lines, so the word may still occur inside a longer message.
        EXPECT_NE(line, "done");
      }
      // Compares the content, which the check of file names after it cannot see: a run that
      // emptied or rewrote mA.txt would leave the same name behind.
      EXPECT_EQ(ReadFile("mA.txt"), kEarlier);
      // Finds result files that the run created before it refused. The planted mA.txt has to be
      // the only one.
      EXPECT_EQ(OutputFiles(), std::set<std::string>{"mA.txt"});
    }
    // The output as one table cell. A markdown table row cannot span lines, so the line breaks are
    // shown by a visible sign between the quoted lines.
    std::string shown;
    for (const std::string& line : lines) {
      // An empty line would give a bare pair of backticks, which markdown does not read as code.
      if (line.empty()) continue;
      // The separator goes before each line but the first: lines a and b become `a` ⏎ `b`.
      shown += (shown.empty() ? "`" : " ⏎ `") + line + "`";
    }
    // A bare pipe would start a new table cell, even inside backticks. Each replacement puts two
    // characters where one stood, so i moves on by 2; a smaller step would find the same pipe
    // again and never end. In "a|b" the pipe is at 1, the text becomes "a\|b", and the search goes
    // on at 3, the b.
    for (std::size_t i = 0; (i = shown.find('|', i)) != std::string::npos; i += 2)
      shown.replace(i, 1, "\\|");
    // Records the code the program really returned, so after a failed check the table shows what
    // happened and not what the row expected.
    catalogue << "| " << c.name << " | " << r.code << " | " << shown << " |\n";
  }
  // getenv() gives null when the variable is not set, and then nothing is written. The temporary
  // stream flushes and closes at the end of the statement, so the file is complete when the test
  // returns.
  if (const char* out = std::getenv("KOVA_INPUT_CATALOGUE")) std::ofstream(out) << catalogue.str();
}
