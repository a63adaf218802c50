#include "driver/program.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "data/anchors.h"
#include "data/datatable.h"
#include "driver/chains.h"
#include "driver/diagnose.h"
#include "driver/predict.h"
#include "driver/ranks.h"
#include "driver/rowranks.h"
#include "evo/kovaevo.h"
#include "prior/priorcheck.h"
#include "result/tables.h"
#include "settings/model.h"
#include "settings/runcheck.h"
#include "util/atomicfile.h"
#include "util/error.h"
#include "util/interrupt.h"
#include "util/random.h"
#include "util/resultfiles.h"
#include "util/runlock.h"

namespace {

const char* const kDefaultFile = "default.parameters.txt";

bool IsDefaultSwitch(const std::string& arg) {
  return arg == "-DEFAULT" || arg == "-Default" || arg == "-default";
}

const char* const kUsage =
    "Usage: kova [PARAMFILE]            fit the model PARAMFILE describes (default: parameters.txt)\n"
    "       kova --resume [PARAMFILE]   continue the run that stopped after its last checkpoint\n"
    "       kova --out DIR [...]        write the results into DIR (made when missing) instead\n"
    "                                   of the working directory\n"
    "       kova -default               write every setting at its default value to\n"
    "                                   default.parameters.txt, a start for a parameter file\n"
    "       kova predict FIT_DIR NEW_DATA [OUT_DIR]\n"
    "                                   predict new observations from a finished fit's\n"
    "                                   posterior draws (factors.tsv, responses.tsv)\n"
    "       kova --help | -h            this text\n"
    "       kova --version              the version\n"
    "       mpirun -n R kova [PARAMFILE]\n"
    "                                   share the chains of a run (Chains > 1) over R ranks\n"
    "                                   of an MPI launch (a build with MPI), or with\n"
    "                                   ShareRows = 1 the rows of one chain\n"
    "\n"
    "Run modes (the Evol setting of the parameter file):\n"
    "  Evol = 0  a plain fit of the model to every variable of the data file (the default)\n"
    "  Evol = 1  the evolutionary search, which grows the model from a few founder variables\n"
    "\n"
    "Input files named in PARAMFILE are looked for beside it first, then in the working\n"
    "directory. Results go to the working directory (or DIR), replaced together at the\n"
    "end of a run:\n"
    "  mA.txt, mBz.txt, mF.txt, mPostPib.txt, mZ.txt, ...  posterior means and inclusion\n"
    "      probabilities as bare matrices (History > 0 adds the draws, m*_Hist.txt)\n"
    "  loadings.tsv, factors.tsv, responses.tsv, variance.tsv, layout.tsv, settings.txt\n"
    "      the same with names: the loadings that matter, the factor values, the\n"
    "      predictions of hidden responses, the variance each factor explains\n"
    "  mVariablesIn.txt, mExternalProb.txt (and variables_in.tsv, external_prob.tsv)\n"
    "      the variables of the searched model and the others' chances (Evol = 1)\n"
    "  diagnostics.tsv  split R-hat and effective sample sizes of the traced draws, which\n"
    "      say whether the run mixed (a plain run, of one chain or several)\n"
    "  chain1/ .. chainC/  with Chains = C > 1: each chain's results; the top-level files\n"
    "      pool the chains\n"
    "kova-report DIR turns the results in DIR into one page, DIR/report.html.\n"
    "Progress goes to standard error when it is a terminal.\n";

// The evolutionary mode: grow a model from the founder variables.
// `drawn`: the seed drawn from the clock for a run without one (0: none
// drawn), written to settings.txt so that the file repeats the run.
void RunSearch(KovaEvo& sampler, Model& model, long drawn) {
  sampler.LoadDataEvol(model);
  sampler.GetInitialModel(model);
  sampler.RemoveDesignEffect(model);
  sampler.Evol(model);
  // The list joins the summary files and the external probabilities in one
  // result set, which Save replaces whole.
  sampler.SaveVariablesInIndex("mVariablesIn.txt");
  if (drawn > 0) model.Seed = drawn;
  sampler.Save(model);
}

// The end of a plain run of one chain: the summary files, the tables and
// the diagnostics (and the record for predictions, when there is one) in
// the one set the commit replaces whole, then the diagnostics' warning.
void CommitPlainRun(KovaEvo& sampler, Model& model, long drawn, bool placeDraws) {
  // Only now: the checkpoints of the run carry the seed as the file gave it.
  if (drawn > 0) model.Seed = drawn;
  sampler.AddResults(sampler.mOutput, model);
  const std::string warning = AddDiagnostics(
      sampler.mOutput,
      sampler.TracedNames(NameTheFit(sampler, model.NDesignVariables, sampler.FittedXNames())),
      {&sampler.mTraced});
  sampler.ClaimRun(sampler.mOutput, model.PriorPiStandard);
  if (placeDraws) sampler.PlaceDraws(sampler.mOutput);
  sampler.mOutput.Commit();
  if (!warning.empty()) std::cerr << warning << std::endl;
}

// The plain mode: one fit of the model to every variable, from its start
// or, with `resume`, from the checkpoint a stopped run left. The commit of
// the results removes the checkpoint, which could only start the run over.
void RunPlain(KovaEvo& sampler, Model& model, bool resume, long drawn) {
  sampler.Initialise(model, 0);
  std::cout << "Done init" << std::endl;
  int start = 0;
  if (resume) {
    start = sampler.LoadCheckpoint(Kova::kCheckpointFile, model);
    std::cout << "Resumed from " << Kova::kCheckpointFile << " after sweep " << start
              << std::endl;
  }
  // Traced from the first draw kept from here on: a resumed run's checkpoint
  // does not hold the draws kept before it, so its diagnostics judge the
  // draws kept since.
  sampler.StartTrace(model.nMCSamples - std::max(0, start - model.Burnin));
  // The record for predictions counts every kept draw of the run, resumed
  // or not, so that its thinning is the uninterrupted run's.
  sampler.StartDraws(model, model.nMCSamples);
  sampler.Run(start, model);
  CommitPlainRun(sampler, model, drawn, true);
}

// The plain mode with the rows shared over the ranks (ShareRows = 1): every
// rank runs the one chain on its own rows, the factors and the per-column
// draws made alike on all from sums over the rows; at the end rank 0
// gathers every rank's rows of the summary and the trace and writes the
// result set as a single process writes it.
void RunSharedRows(KovaEvo& sampler, Model& model, long drawn, Ranks& ranks, RankRows& share) {
  const bool speak = ranks.Rank() == 0;
  sampler.mShare = &share;
  // Rank 0 speaks for the run: the others' progress lines would repeat its own.
  Model own = model;
  if (!speak) own.PrintIteration = INT_MAX;
  sampler.Initialise(own, 0);
  if (speak) std::cout << "Done init" << std::endl;
  sampler.StartTrace(model.nMCSamples);
  const RankRows::Traffic before = share.Counted();
  const auto start = std::chrono::steady_clock::now();
  // A failure on one rank inside a sweep leaves the others waiting in that
  // sweep's sums: its line names the rank, and the launch ends on every rank.
  if (share.Parts() > 1) SetFailContext("Rank " + std::to_string(ranks.Rank()) + ": ");
  try {
    sampler.Run(0, own);
  } catch (const ProgramExit& e) {
    ranks.AbortOthers(e.code);
    throw;
  } catch (const std::bad_alloc&) {
    if (share.Parts() > 1) {
      std::cout << "Rank " << ranks.Rank() << ": out of memory in a sweep" << std::endl;
      ranks.AbortOthers(1);
    }
    throw;
  }
  SetFailContext("");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const RankRows::Traffic after = share.Counted();
  const double sweeps = std::max(1, model.Burnin + model.nMCSamples);
  if (speak)
    std::cout << "Rows shared over " << share.Parts() << " ranks (rank 0: rows 1 to "
              << share.OwnRows() << " of " << share.AllRows() << "): per sweep "
              << static_cast<double>(after.calls - before.calls) / sweeps << " collective calls, "
              << static_cast<double>(after.bytes - before.bytes) / sweeps
              << " bytes sent by each rank, " << 1e3 * (after.seconds - before.seconds) / sweeps
              << " ms in them of " << 1e3 * seconds / sweeps << " ms" << std::endl;

  // The gathering: each rank's head and body, their lengths words of two
  // agreements. Rank 0 reads the heads first, then each body in pieces of
  // a fixed length (sent as such), straight into the whole summary: it
  // never holds every body at once beside it.
  sampler.ReleaseSummarisedRows();
  std::vector<double> head;
  if (!speak) sampler.PackRowShareHead(head);
  const std::size_t length = speak ? 0 : sampler.RowShareBodyLength();
  const Ranks::Agreement heads = ranks.Agree(true, head.size());
  if (!heads.Ok()) throw ProgramExit{1};
  const Ranks::Agreement bodies = ranks.Agree(true, length);
  if (!bodies.Ok()) throw ProgramExit{1};
  // 64 KB a message: a rank forms, and rank 0 holds, one piece of a body at
  // a time, and the messages' count costs nothing next to their bytes.
  constexpr std::size_t kPiece = std::size_t{1} << 13;
  if (!speak) {
    ranks.Send(head, 0);
    std::vector<double> piece(kPiece);
    for (std::size_t at = 0; at < length; at += kPiece) {
      const std::size_t count = std::min(kPiece, length - at);
      sampler.RowShareBody(at, count, piece.data());
      ranks.Send(piece.data(), count, 0);
    }
    sampler.mShare = nullptr;
    return;
  }
  sampler.mShare = nullptr;
  std::vector<std::vector<double>> others(static_cast<std::size_t>(ranks.Size() - 1));
  for (int r = 1; r < ranks.Size(); ++r) {
    std::vector<double>& h = others[static_cast<std::size_t>(r - 1)];
    h.resize(heads.words[static_cast<std::size_t>(r)]);
    ranks.Receive(r, h);
  }
  std::vector<std::size_t> read(static_cast<std::size_t>(ranks.Size()), 0);
  const auto piece = [&](std::size_t p, std::vector<double>& into) {
    const std::size_t size = bodies.words[p];
    into.resize(std::min(kPiece, size - read[p]));
    ranks.Receive(static_cast<int>(p), into);
    read[p] += into.size();
  };
  // A part that does not fit the others ends the join while the ranks
  // behind it still wait to send: they end with rank 0.
  try {
    sampler.JoinRowShares(others, piece);
  } catch (const ProgramExit& e) {
    ranks.AbortOthers(e.code);
    throw;
  }
  CommitPlainRun(sampler, model, drawn, false);
}

// What the ranks cannot yet share when they share the rows: each needs
// every row in one process (or, for a data table, a reader that finds its
// rows by line). One line naming the setting; nothing is read before it.
void CheckShareRows(const Model& model, bool resume, const Ranks& ranks) {
  if (model.ShareRows == 0) return;
  const auto refuse = [](const std::string& what) {
    Fail("ShareRows = 1 cannot be combined with " + what);
  };
  if (model.Evol != 0) refuse("Evol = 1: the search refits its rows one model after another");
  if (model.Chains > 1)
    refuse("Chains = " + std::to_string(model.Chains) +
           ": the ranks share the rows of one chain; set ShareRows = 0 to share chains");
  if (model.Checkpoint > 0 || resume) refuse("checkpoints (Checkpoint > 0 or --resume)");
  if (model.History > 0) refuse("History = " + std::to_string(model.History) + " (history files)");
  if (model.GPrior != 0) refuse("GPrior = 1: its factor scale move needs every row at once");
  if (model.FactorSwaps != 0) refuse("FactorSwaps = 1: the swap's redrawn rows are not shared yet");
  if (!model.Anchors.empty())
    refuse("Anchors = " + Echo(model.Anchors) +
           ": the latent factors are anchored on the first X variables");
  if (model.NCategoricalResponses > 0)
    refuse("NCategoricalResponses = " + std::to_string(model.NCategoricalResponses) +
           ": a categorical response's levels take rows of their own, which shift the rows of "
           "every rank");
  if (!model.Responses.empty())
    refuse("Responses = " + Echo(model.Responses) +
           ": name the responses by their counts (NBinaryResponses, NSurvivalResponses, "
           "NContinuousResponses) as the first rows of a plain data file");
  if (!model.XMaskFile.empty()) refuse("an XMaskFile (missing X values)");
  if (DataTable::IsTable(model.DataFile))
    refuse("the data table " + Echo(model.DataFile) + ": give the data in the plain numeric format");
  const Eigen::Index blocks = RowShare::Blocks(model.NVariables);
  if (model.NVariables > 0 && ranks.Size() > blocks)
    Fail("ShareRows = 1 on " + std::to_string(ranks.Size()) + " ranks: the " +
         std::to_string(model.NVariables) + " rows of " + Echo(model.DataFile) + " make " +
         std::to_string(blocks) + " blocks of " + std::to_string(streams::kBlockRows) +
         " rows, one rank's least share; run on at most " + std::to_string(blocks) + " ranks");
  // Rank 0 draws the response rows as its own and the others hold copies:
  // every one must be among rank 0's rows.
  const int responses =
      model.NBinaryResponses + model.NSurvivalResponses + model.NContinuousResponses;
  const Eigen::Index first = blocks / ranks.Size() * streams::kBlockRows;
  if (ranks.Size() > 1 && responses > first)
    Fail("ShareRows = 1 on " + std::to_string(ranks.Size()) + " ranks: the " +
         std::to_string(responses) + " response rows must all be rank 0's, which holds the first " +
         std::to_string(first) + " rows of " + Echo(model.DataFile) + "; run on fewer ranks");
}

// The kind of a file, for a message.
const char* KindOf(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return "a file";
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return "a device";
}

// The result names already in `dir` ("." or a chain's) must be files the
// commit can replace or remove: a FIFO would block the run after its last
// sweep, and a directory would end it there. The directories kova writes
// into must be directories, not links that lead elsewhere.
void CheckResultNamesIn(const std::string& dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string base = entry.path().filename().string();
    const std::string path = dir == "." ? base : dir + "/" + base;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) continue;
    const bool ownDirectory =
        (dir == "." && IsChainDirectoryName(base)) || base == kDumpDirectory;
    if (ownDirectory && !S_ISDIR(st.st_mode))
      Fail(Echo(path) + " in the working directory is " + KindOf(st) +
           ", not a directory; kova writes results into a directory of that name: remove it or "
           "run kova in another directory");
    if (IsResultSetName(base) && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
      Fail("The result file " + Echo(path) + " in the working directory is not a regular file (" +
           KindOf(st) + "); kova replaces only regular files: remove it or run kova in another "
           "directory");
  }
}

// Before any file is read: every result name the run may replace or remove
// must be one it can, and no input may be one of them, or the run would
// destroy its own input (a data file named mZ.txt, the parameter file
// settings.txt).
void CheckResultDirectory(const Model& model, const std::string& parameterFile) {
  CheckResultNamesIn(".");
  for (const std::string& dir : ChainDirectoriesHere()) CheckResultNamesIn(dir);
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path here = fs::canonical(fs::current_path(ec), ec);
  const struct Input {
    const char* role;
    const char* key;
    const std::string& path;
  } inputs[] = {{"parameter file", nullptr, parameterFile},
                {"data file", "DataFile", model.DataFile},
                {"H file", "HFile", model.HFile},
                {"weight file", "WeightFile", model.WeightFile},
                {"response mask file", "ResponseMaskFile", model.ResponseMaskFile},
                {"X mask file", "XMaskFile", model.XMaskFile},
                {"founder file", "EvolVarInFile", model.EvolVarInFile}};
  for (const Input& in : inputs) {
    if (in.path.empty()) continue;
    // Through links, as the rename would replace the file a link names.
    const fs::path full = fs::weakly_canonical(fs::absolute(in.path, ec), ec);
    if (ec) continue;
    std::string relative = full.filename().string();
    for (fs::path dir = full.parent_path(); dir != here; dir = dir.parent_path()) {
      if (dir == dir.parent_path()) {
        relative.clear();
        break;
      }
      relative = dir.filename().string() + "/" + relative;
    }
    if (relative.empty() || !IsResultPath(relative)) continue;
    Fail(std::string("The ") + in.role + " " + Echo(in.path) +
         (in.key ? std::string(" (") + in.key + ")" : std::string()) +
         " is also the result file " + Echo(relative) +
         " that the run replaces or removes; rename it or run kova in another directory");
  }
}

// A response row forgotten in the counts becomes an X variable, and the
// first ones anchor the latent factors; a row of a table with empty or NA
// cells there is most likely such a response.
void WarnOfResponseLikeAnchors(const KovaEvo& data, const Model& model) {
  if (!DataTable::IsTable(model.DataFile) || !data.mbXMask || model.ShapeOfB != 2) return;
  const int responses = model.NBinaryResponses + model.NCategoricalResponses +
                        model.NSurvivalResponses + model.NContinuousResponses;
  const int anchors = std::min<int>(model.NLatentFactors, static_cast<int>(data.mXMask.rows()));
  for (int t = 0; t < anchors; ++t) {
    const int x = data.AnchorOf(t);
    if ((data.mXMask.row(x).array() == 0).all()) continue;
    std::cerr << "Warning: X variable " << Echo(data.FileRowName(responses + x))
              << ", the anchor of latent factor " << t + 1
              << ", has empty or NA cells; if it is a response, name it in Responses (say "
              << Echo(data.FileRowName(responses + x))
              << ":binary) or count it in the response counts (NBinaryResponses, ...)"
              << std::endl;
  }
}

// Sets the plain run's anchor map from the Anchors setting and names the
// anchors: a chosen set is printed, and written to settings.txt by name
// (as the setting), so that the file repeats the run. Anchors that look
// like a poor choice are warned of, the default first rows included.
void ChooseAnchors(KovaEvo& data, Model& model, bool speak) {
  const std::vector<int> anchors = ResolveAnchors(model, data);
  data.SetAnchors(anchors);
  if (!anchors.empty()) {
    std::string names, shown;
    for (const int x : anchors) {
      const std::string name = XVariableName(data, x);
      names += (names.empty() ? "" : ",") + name;
      shown += (shown.empty() ? "" : ", ") + Echo(name);
    }
    model.Anchors = names;
    if (speak) std::cout << "Anchors: " << shown << std::endl;
  }
  if (!speak || model.ShapeOfB == 0) return;
  for (const std::string& line : AnchorWarnings(data, model.NLatentFactors))
    std::cerr << line << std::endl;
}

// The line of a run asked to stop, and its exit code.
int Interrupted(const Interruption& i, const std::string& parameterFile) {
  std::cout << (i.sweep < 0 ? std::string("Interrupted while writing the results")
                            : "Interrupted at sweep " + std::to_string(i.sweep))
            << "; the previous results are unchanged";
  if (i.checkpoint > 0)
    std::cout << "; kova --resume " << Echo(parameterFile)
              << " continues from the checkpoint of sweep " << i.checkpoint;
  std::cout << std::endl;
  return 128 + i.signal;
}

// A run killed while replacing its result files left them to this one.
void FinishInterruptedCommit() {
  if (CompleteInterruptedCommit())
    std::cout << "Completed the result files of an interrupted run" << std::endl;
}

// Whether, after the settings and data are read, this rank has a part in the
// run. The ranks of a launch must have read the same settings and data, or
// a chain would not be the one a single process runs; rank 0 alone runs a
// search or a single chain.
bool TakePart(const KovaEvo& sampler, const Model& model, Ranks& ranks) {
  if (ranks.Size() == 1) return true;
  // Ranks that share the rows read different rows.
  const std::uint64_t read = Kova::SettingsFingerprint(model) * 1099511628211ull ^
                             (model.ShareRows != 0 ? 0 : sampler.DataFingerprint());
  const Ranks::Agreement a = ranks.Agree(true, read);
  if (!a.Ok()) throw ProgramExit{1};
  for (int r = 1; r < ranks.Size(); ++r) {
    if (a.words[r] == a.words[0]) continue;
    ranks.Close();
    if (ranks.Rank() != 0) throw ProgramExit{1};
    Fail("Rank " + std::to_string(r) + " read other settings or data than rank 0: every rank "
         "must read the same parameter file and data files");
  }
  if (model.ShareRows == 0 && (model.Evol != 0 || model.Chains == 1)) {
    ranks.Close();
    return ranks.Rank() == 0;
  }
  // Rank 0 has completed its working directory's interrupted commit before
  // reading the settings; a rank on another machine completes its own.
  if (ranks.Rank() != 0) FinishInterruptedCommit();
  return true;
}

// The run between the loaded parameter file and the closing "done".
void RunModel(KovaEvo& sampler, Model& model, const std::string& parameterFile, bool resume,
              long drawn, Ranks& ranks) {
  // Settings outside their distribution's domain are refused before any
  // file is read or written.
  CheckPriorSettings(model);
  CheckRunSettings(model);
  CheckAnchorSettings(model);
  if (model.Checkpoint < 0)
    Fail("Checkpoint = " + std::to_string(model.Checkpoint) +
         " is negative: it is the number of sweeps between checkpoints (0: none)");
  if (model.Evol != 0 && (model.Checkpoint > 0 || resume))
    Fail("Checkpoints are written and resumed by the plain mode only, not with Evol = 1");
  if (model.Chains > 1 && (model.Checkpoint > 0 || resume))
    Fail("Checkpoints are written and resumed with one chain only, not with Chains = " +
         std::to_string(model.Chains));
  CheckShareRows(model, resume, ranks);
  if (ranks.Rank() == 0) CheckResultDirectory(model, parameterFile);
  // The default file's 0 fits no latent factor at all, which a first run
  // rarely means; the search adds its factors itself.
  if (ranks.Rank() == 0 && model.Evol == 0 && model.NLatentFactors == 0)
    std::cout << "NLatentFactors = 0: the model has no latent factor, only the responses' own "
                 "factors and the design; set NLatentFactors to fit some"
              << std::endl;
  std::unique_ptr<RankRows> share;
  if (model.ShareRows != 0) {
    share = std::make_unique<RankRows>(ranks, model.NVariables);
    sampler.mnFirstRow = share->FirstRow();
    sampler.mnOwnRows = share->OwnRows();
  }
  sampler.LoadData(model);
  // The anchors' warnings compare them with every X variable, which a rank
  // sharing the rows does not hold.
  if (model.Evol == 0) ChooseAnchors(sampler, model, ranks.Rank() == 0 && !share);
  if (ranks.Rank() == 0 && model.Evol == 0) WarnOfResponseLikeAnchors(sampler, model);
  if (!TakePart(sampler, model, ranks)) return;
  if (share) {
    // A seed drawn from the clock is rank 0's on every rank.
    const Ranks::Agreement a = ranks.Agree(true, static_cast<std::uint64_t>(drawn));
    if (!a.Ok()) throw ProgramExit{1};
    if (drawn > 0) {
      drawn = static_cast<long>(a.words[0]);
      Random::SetFixedSeed(drawn);
    }
    RunSharedRows(sampler, model, drawn, ranks, *share);
    return;
  }
  if (model.Evol != 0)
    RunSearch(sampler, model, drawn);
  else if (model.Chains > 1)
    RunChains(sampler, model, ranks);
  else
    RunPlain(sampler, model, resume, drawn);
}

// --out DIR, taken out of the arguments wherever it stands; empty without.
std::string TakeOutDirectory(std::vector<const char*>& args) {
  std::string dir;
  for (std::size_t a = 1; a < args.size(); ++a) {
    if (std::string(args[a]) != "--out") continue;
    if (a + 1 >= args.size() || args[a + 1][0] == '\0')
      Fail("--out needs a directory: kova --out DIR [PARAMFILE]");
    dir = args[a + 1];
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(a),
               args.begin() + static_cast<std::ptrdiff_t>(a) + 2);
    --a;
  }
  return dir;
}

// The working directory for the results: DIR, made when missing, for the
// life of the object; the previous one again after it (a program run
// in-process by the tests gives its directory back).
class ResultDirectory {
 public:
  explicit ResultDirectory(const std::string& dir) {
    if (dir.empty()) return;
    std::error_code ec;
    mPrevious = std::filesystem::current_path(ec);
    std::filesystem::create_directories(dir, ec);
    std::filesystem::current_path(dir, ec);
    if (ec)
      Fail("Cannot make or enter the result directory " + Echo(dir) + " (" + ec.message() + ")");
  }
  ~ResultDirectory() {
    std::error_code ec;
    if (!mPrevious.empty()) std::filesystem::current_path(mPrevious, ec);
  }
  ResultDirectory(const ResultDirectory&) = delete;
  ResultDirectory& operator=(const ResultDirectory&) = delete;

 private:
  std::filesystem::path mPrevious;
};

// Input files named relative to the parameter file's directory, where a
// user keeps them beside it: each relative name is found there first, then
// (as before) in the working directory kova started in. Names become
// absolute when the results go elsewhere (--out), so that they still lead
// to the inputs from there.
void ResolveInputs(Model& model, const std::filesystem::path& parameterFile,
                   const std::filesystem::path& started, bool absolute) {
  namespace fs = std::filesystem;
  const fs::path dir = parameterFile.parent_path();
  for (std::string* path : {&model.DataFile, &model.HFile, &model.WeightFile,
                            &model.ResponseMaskFile, &model.XMaskFile, &model.EvolVarInFile}) {
    if (path->empty() || fs::path(*path).is_absolute()) continue;
    std::error_code ec;
    fs::path found = dir / *path;
    if (!dir.empty() && !fs::exists(started / found, ec) && fs::exists(started / *path, ec))
      found = *path;
    *path = (absolute ? (started / found).lexically_normal() : found.lexically_normal()).string();
  }
}

}  // namespace

int RunProgram(int argc, const char* const* argv) {
  Ranks one;
  return RunProgram(argc, argv, one);
}

int RunProgram(int argc, const char* const* argv, Ranks& ranks) {
  std::string name = "parameters.txt";
  try {
    std::vector<const char*> args(argv, argv + argc);
    const std::string out = TakeOutDirectory(args);
    argc = static_cast<int>(args.size());
    argv = args.data();
    // The sampler seeds the random stream when it is constructed, before
    // the parameter file can ask for a fixed seed.
    KovaEvo sampler;
    Model model;
    // kova --resume [FILE]: continue the stopped run of parameter file FILE.
    const std::string first = argc > 1 ? argv[1] : "";
    if (first == "--help" || first == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (first == "--version") {
      // Two versions, said apart: the program's, and that of the parameter
      // file format it reads and writes ("#Version 2.0" in the files).
      std::cout << "kova " << KOVA_VERSION << " (parameter file format 2.0)" << std::endl;
      return 0;
    }
    if (first == "predict") {
      if (!out.empty()) Fail("kova predict takes its result directory as OUT_DIR, not --out");
      return ranks.Rank() == 0 ? RunPredict(argc, argv) : 0;
    }
    const bool resume = first == "--resume";
    // A switch that is none of these is a mistyped one (kova params.txt
    // --resume would otherwise start afresh), unless it names the parameter
    // file that is there. Further plain arguments are ignored.
    const int fileAt = resume ? 2 : 1;
    for (int a = 1; a < argc; ++a) {
      const std::string arg = argv[a];
      if (arg.size() < 2 || arg[0] != '-' || IsDefaultSwitch(arg) || (a == 1 && resume)) continue;
      if (a == fileAt && std::filesystem::is_regular_file(arg)) continue;
      std::cout << "Unknown option " << arg << "\n" << kUsage;
      return 1;
    }
    if (resume) {
      if (argc > 2) name = argv[2];
    } else if (argc > 1) {
      name = argv[1];
    }
    std::error_code ec;
    const std::filesystem::path started = std::filesystem::current_path(ec);
    const std::filesystem::path parameterFile = started / name;
    const ResultDirectory results(out);
    if (!resume && argc > 1) {
      if (IsDefaultSwitch(name)) {
        // Save has printed the reason; a file that was not written must not
        // be confirmed.
        if (!model.Save(kDefaultFile)) return 1;
        std::cout << "Default Parameters are saved in '" << kDefaultFile << "'" << std::endl;
        return 0;
      }
    }
    // Held to the end of the run, the completion of an interrupted commit
    // included: a second kova must not complete a live run's commit.
    std::optional<RunLock> lock;
    if (ranks.Rank() == 0) lock.emplace();
    // Other ranks do it once they know they take part (TakePart).
    if (ranks.Rank() == 0) FinishInterruptedCommit();
    if (!model.Load(out.empty() ? name : parameterFile.string())) {
      std::cout << "Loading parameters file failed" << std::endl;
      // Started with no argument, kova may simply not have been told what to do.
      if (argc == 1)
        std::cout << "Give kova a parameter file (kova PARAMFILE); kova -default writes one to "
                     "start from, and kova --help says more"
                  << std::endl;
      return 1;
    }
    ResolveInputs(model, out.empty() ? std::filesystem::path(name) : parameterFile, started,
                  !out.empty());
    if (model.Seed < 0) {
      Fail("Seed in " + name + " is " + std::to_string(model.Seed) +
           "; it must be 0 (seed from the clock) or a positive integer");
    }
    long drawn = 0;
    if (model.Seed > 0) {
      Random::SetFixedSeed(model.Seed);
    } else if (model.Chains <= 1 && !resume) {
      // A seed that can be written down, so that settings.txt repeats the
      // run; chains draw theirs when they start.
      drawn = Random::ClockSeed();
      Random::SetFixedSeed(drawn);
    }
    RunModel(sampler, model, name, resume, drawn, ranks);
    if (ranks.Rank() == 0) std::cout << "done" << std::endl;
    return 0;
  } catch (const ProgramExit& e) {
    return e.code;
  } catch (const Interruption& i) {
    return Interrupted(i, name);
  } catch (const std::bad_alloc&) {
    // Sizes are checked against the input files before anything is sized
    // from them; what still does not fit in memory ends the run cleanly.
    std::cout << "Not enough memory: an array of the size that the settings and data ask for "
                 "could not be allocated"
              << std::endl;
    return 1;
  }
}
