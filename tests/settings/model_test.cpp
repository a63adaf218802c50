// The parameter file: how lines are cleaned and split, how values are read,
// the failure messages, and the exact layout of the written file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "settings/model.h"
#include "tests/tempdir.h"
#include "util/error.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// The tests exercise Model through real files and compare exact text rather than parser internals.
// LoadText writes a parameter file, loads it into the caller's Model and returns Load's result
// with whatever was printed; SaveText runs the other way, from model to text. Both use fixed
// relative names, so a test creates a TempDir before it calls them. Three outcomes are told apart:
// true with nothing printed, false with a printed reason, and a ProgramExit exception for a value
// that cannot be used. Tests of the third kind write and load the file themselves.
struct Loaded {
  bool ok;
  std::string output;
};

// The model comes in by reference so that a test can inspect its members even after a failed load.
// Output is collected only when Load returns: if it threw, the capture would stay open and the
// next CaptureStdout would abort the test program.
Loaded LoadText(Model& model, const std::string& text) {
  WriteFile("p.txt", text);
  CaptureStdout();
  const bool ok = model.Load("p.txt");
  return {ok, GetCapturedStdout()};
}

// EXPECT_TRUE, not ASSERT_TRUE, because the fatal form needs a function returning void. After a
// failed save the failure is recorded and the read still goes ahead.
std::string SaveText(const Model& model) {
  EXPECT_TRUE(model.Save("saved.txt"));
  return ReadFile("saved.txt");
}

const std::string kGolden = KOVA_FIXTURE_DIR "/default.parameters.txt";

}  // namespace

TEST(Model, SaveOfDefaultsMatchesTheReferenceFileByteForByte) {
  TempDir dir;
  const std::string expected = ReadFile(kGolden);
  // Pins the fixture itself first, so that an absent or shortened reference file is reported as
  // such and not as a long text difference.
  ASSERT_EQ(std::count(expected.begin(), expected.end(), '\n'), 99);
  EXPECT_EQ(SaveText(Model()), expected);
}

TEST(Model, DefaultFileNamesNoDataFileAndDoesNotLoad) {
  TempDir dir;
  Model().Save("default.parameters.txt");
  Model model;
  CaptureStdout();
  EXPECT_FALSE(model.Load("default.parameters.txt"));
  // Comparing the whole output also shows that no key line of the default file was refused as
  // unknown or invalid before the check for DataFile was reached.
  EXPECT_EQ(GetCapturedStdout(), "The parameter file default.parameters.txt names no DataFile\n");
  EXPECT_EQ(model.NDesignVariables, 1);
}

// Every written key set to a distinct value: loading and saving again must
// give back the same text, so each key reaches its own member and line.
TEST(Model, EveryWrittenKeyRoundTrips) {
  TempDir dir;
  std::istringstream golden(ReadFile(kGolden));
  std::string line, text;
  int n = 0;
  while (std::getline(golden, line)) {
    ++n;
    const std::size_t eq = line.find(" = ");
    if (eq != std::string::npos) {
      std::string key = line.substr(0, eq);
      std::string value = std::to_string(n);
      // A commented key is one the default file leaves unset. Dropping the '#' turns it into a
      // live setting, and a name is used because a bare number would not look like a file.
      if (key[0] == '#') {
        key = key.substr(1);
        value = "Name" + std::to_string(n) + ".txt";
      }
      // A line number would not survive here: Load lowers an exclusion threshold above 1 to 1, so
      // the saved text would differ from the loaded one.
      if (key == "EvolExcludeVariableThreshold") value = "0.25";
      // Checks that a small double is written back in the same exponent form, with its two-digit
      // exponent.
      if (key == "PriorRhoMean") value = "1.5e-07";
      line = key + " = " + value;
    }
    text += line + "\n";
  }
  Model model;
  const Loaded r = LoadText(model, text + "weightfile = w.txt\nSeed = 9\n");
  ASSERT_TRUE(r.ok) << r.output;
  EXPECT_EQ(r.output, "");
  // The comparison is with text alone, without the two lines appended for the load. WeightFile and
  // Seed are therefore accepted when read but not written by Save.
  EXPECT_EQ(SaveText(model), text);
  EXPECT_EQ(model.WeightFile, "w.txt");
  EXPECT_EQ(model.Seed, 9);
}

TEST(Model, LoadReadsKeysAndValues) {
  struct Case {
    std::string text;
    std::function<void(const Model&)> check;
  };
  // Load refuses a file without a DataFile, so cases about other keys put this line in front.
  const std::string data = "DataFile = d.txt\n";
  const std::vector<Case> cases = {
      {data + "nlatentfactors=3\n", [](const Model& m) { EXPECT_EQ(m.NLatentFactors, 3); }},
      {data + "NLATENTFACTORS = 3\n", [](const Model& m) { EXPECT_EQ(m.NLatentFactors, 3); }},
      {data + "N Latent\tFactors = 3\n", [](const Model& m) { EXPECT_EQ(m.NLatentFactors, 3); }},
      {"DataFile = My Data.txt\n", [](const Model& m) { EXPECT_EQ(m.DataFile, "MyData.txt"); }},
      {"DataFile = a=b.txt\n", [](const Model& m) { EXPECT_EQ(m.DataFile, "a=b.txt"); }},
      {"DataFile = D.txt # mine\n", [](const Model& m) { EXPECT_EQ(m.DataFile, "D.txt#mine"); }},
      {data + "Weight File = W.txt\n", [](const Model& m) { EXPECT_EQ(m.WeightFile, "W.txt"); }},
      {data + "SEED = 12\n", [](const Model& m) { EXPECT_EQ(m.Seed, 12); }},
      {data, [](const Model& m) { EXPECT_EQ(m.Chains, 1); EXPECT_EQ(m.Threads, 0); }},
      {data + "Chains = 4\nthreads = 2\n", [](const Model& m) {
         EXPECT_EQ(m.Chains, 4);
         EXPECT_EQ(m.Threads, 2);
       }},
      // A number, whole or followed by a comment; signs, fractions and
      // exponents where the setting is a double.
      {data + "Burnin = 100 # short run\n", [](const Model& m) { EXPECT_EQ(m.Burnin, 100); }},
      {data + "Burnin = +7\n", [](const Model& m) { EXPECT_EQ(m.Burnin, 7); }},
      {data + "Burnin = -12\n", [](const Model& m) { EXPECT_EQ(m.Burnin, -12); }},
      {data + "PriorPsia = 2.5E-3\n", [](const Model& m) { EXPECT_EQ(m.PriorPsia, 2.5e-3); }},
      {data + "PriorPsia = -.5\n", [](const Model& m) { EXPECT_EQ(m.PriorPsia, -0.5); }},
      {data + "PriorPsia = 3.#three\n", [](const Model& m) { EXPECT_EQ(m.PriorPsia, 3); }},
      {data + "PriorPsia = 4e+0\n", [](const Model& m) { EXPECT_EQ(m.PriorPsia, 4); }},
      // Below the smallest double: read as 0, which the prior check refuses
      // quoting what was written.
      {data + "PriorPsia = 1e-400\n", [](const Model& m) { EXPECT_EQ(m.PriorPsia, 0); }},
      // Threshold adjustments.
      {data + "EvolIncludeVariableThreshold = 0\n",
       [](const Model& m) { EXPECT_EQ(m.EvolIncludeVariableThreshold, 1e-8); }},
      {data + "EvolIncludeVariableThreshold = -1\n",
       [](const Model& m) { EXPECT_EQ(m.EvolIncludeVariableThreshold, 1e-8); }},
      {data + "EvolIncludeFactorThreshold = 0\n",
       [](const Model& m) { EXPECT_EQ(m.EvolIncludeFactorThreshold, 1e-8); }},
      {data + "EvolIncludeFactorThreshold = 0.5\n",
       [](const Model& m) { EXPECT_EQ(m.EvolIncludeFactorThreshold, 0.5); }},
      {data + "EvolExcludeVariableThreshold = 2\n",
       [](const Model& m) { EXPECT_EQ(m.EvolExcludeVariableThreshold, 1); }},
      {data + "EvolExcludeVariableThreshold = 0.999\n",
       [](const Model& m) { EXPECT_EQ(m.EvolExcludeVariableThreshold, 0.999); }},
      // Design columns.
      {data + "NDesignVariables = 2\nNControlVariables = 1\n",
       [](const Model& m) { EXPECT_EQ(m.NDesignVariables, 3); }},
      {data + "NControlVariables = 2\n", [](const Model& m) { EXPECT_EQ(m.NDesignVariables, 3); }},
      // Later lines win; comments, blank lines and a bare "=" are skipped.
      {data + "Burnin = 5\nburnin = 7\n", [](const Model& m) { EXPECT_EQ(m.Burnin, 7); }},
      {data + "  # Burnin = 5\n\n \t\n=\n", [](const Model& m) { EXPECT_EQ(m.Burnin, 2000); }},
      {"#DataFile = x.txt\nDataFile = d.txt", [](const Model& m) { EXPECT_EQ(m.DataFile, "d.txt"); }},
      // A byte-order mark before the first key, and a carriage return at the
      // very end, which breaks no line.
      {"\xEF\xBB\xBF" + data + "Burnin = 3\r",
       [](const Model& m) {
         EXPECT_EQ(m.DataFile, "d.txt");
         EXPECT_EQ(m.Burnin, 3);
       }},
      // The text as written, for messages that quote it.
      {data + "Prior Psia = 1 . 00\nPriorPsib = 2.50\n",
       [](const Model& m) {
         // Written finds a key whatever its case and returns the value with blanks removed but
         // digits untouched: "1 . 00" gives "1.00", not "1". A key the file did not set gives an
         // empty string.
         EXPECT_EQ(m.Written("PriorPsia"), "1.00");
         EXPECT_EQ(m.Written("priorpsib"), "2.50");
         EXPECT_EQ(m.Written("PriorGa"), "");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A new directory and a new Model per case, so that a value read in one case cannot satisfy
    // the check of the next.
    TempDir dir;
    Model model;
    const Loaded r = LoadText(model, c.text);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.output, "");
    c.check(model);
  }
}

TEST(Model, LoadFailuresPrintTheReasonAndTheRawLine) {
  // In the first table text is the content of the file; in the second, further down, it is the
  // path handed to Load.
  struct Case {
    std::string text;
    std::string output;
  };
  const std::string dos2unix =
      "\nWarning: Text file p.txt might come from a different platform\n"
      "Suggestion: Use dos2unix/unis2dos or similar tools to convert the file first\n";
  // The first bad line ends the load and is echoed as written, with its leading blanks. Control
  // bytes and bytes that are not valid UTF-8 come out as \x escapes, while the two bytes of an
  // accented letter pass through. A long line is cut after 200 bytes and its full length given:
  // 100000 letters plus the 4 bytes of " = 1" make 100004. A carriage return is accepted before a
  // newline or at the very end, but not between two settings.
  const std::vector<Case> cases = {
      {"DataFile = d.txt\n  Burnin =\n", "Invalid Parameter!\n  Burnin =\n"},
      {"DataFile = d.txt\n=5\n", "Invalid Parameter!\n=5\n"},
      {"DataFile = d.txt\nnMCSamples 3\n", "Invalid Parameter!\nnMCSamples 3\n"},
      {"DataFile = d.txt\nBurnin\n", "Invalid Parameter!\nBurnin\n"},
      {"DataFile = d.txt\nBurn in Steps = 5 \n", "Unknown Parameter\nBurn in Steps = 5 \n"},
      // The echoed line stays one short line whatever it held.
      {"DataFile = d.txt\nBogus\x01\xff\x1b[2J = caf\xc3\xa9\n",
       "Unknown Parameter\nBogus\\x01\\xff\\x1b[2J = caf\xc3\xa9\n"},
      {"DataFile = d.txt\n" + std::string(100000, 'k') + " = 1\n",
       "Unknown Parameter\n" + std::string(200, 'k') + "... (100004 bytes in all)\n"},
      {"Burnin = 5\n", "The parameter file p.txt names no DataFile\n"},
      {"# only a comment\n", "The parameter file p.txt names no DataFile\n"},
      {"", "The parameter file p.txt is empty\n"},
      {"\xEF\xBB\xBF \n\t\n", "The parameter file p.txt is empty\n"},
      // Line ends of an old Mac: read as one line, the first key would take
      // the rest of the file as its value.
      {"NObservations = 4\rDataFile = d.txt\r", dos2unix},
      {"#Version 2.0\rDataFile = d.txt\rBurnin = 5\r", dos2unix},
      {"DataFile = d.txt\r\nBurnin = 5\rnMCSamples = 2\r\n", dos2unix},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    Model model;
    const Loaded r = LoadText(model, c.text);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.output, c.output);
  }

  // Only a regular file is read: a FIFO without a writer would block for
  // ever, /dev/zero has no end.
  TempDir dir;
  std::filesystem::create_directory("dir.txt");
  ASSERT_EQ(mkfifo("fifo.txt", 0600), 0);
  const std::vector<Case> files = {
      {"missing.txt", "Failed to open the model file! missing.txt (No such file or directory)\n"},
      {"dir.txt", "The parameter file dir.txt is a directory\n"},
      {"fifo.txt",
       "The parameter file fifo.txt is not a regular file (a device, FIFO or socket)\n"},
      {"/dev/zero",
       "The parameter file /dev/zero is not a regular file (a device, FIFO or socket)\n"},
  };
  // LoadText would create a regular p.txt, so these paths go straight to Load. The file
  // missing.txt is deliberately never created.
  for (const Case& c : files) {
    SCOPED_TRACE(c.text);
    Model model;
    CaptureStdout();
    EXPECT_FALSE(model.Load(c.text));
    EXPECT_EQ(GetCapturedStdout(), c.output);
  }
}

TEST(Model, FailedLoadKeepsEarlierValuesAndSkipsTheDesignSum) {
  TempDir dir;
  Model model;
  // Lines take effect one at a time until Bogus stops the load. The two settings above it are
  // stored and the one below is never reached, so NLatentFactors stays 0. Control columns are
  // added to the design columns only after the last line, hence NDesignVariables is still 1 and
  // not 1 + 2 = 3.
  const Loaded r = LoadText(model, "NControlVariables = 2\nBurnin = 3\nBogus = 1\nNLatentFactors = 4\n");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(model.Burnin, 3);
  EXPECT_EQ(model.NControlVariables, 2);
  EXPECT_EQ(model.NDesignVariables, 1);
  EXPECT_EQ(model.NLatentFactors, 0);
}

TEST(Model, ValuesOutOfRangeOfTheirTypeEndTheRun) {
  // The first value is one above the largest int, the second does not even fit 64 bits, and the
  // third exceeds the largest double, about 1.8e308.
  const std::vector<std::string> lines = {"Burnin = 2147483648", "Burnin = -99999999999999999999",
                                          "PriorPsia = 1e400"};
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    TempDir dir;
    WriteFile("p.txt", "DataFile = d.txt\n" + line + "\n");
    Model model;
    CaptureStdout();
    EXPECT_THROW(model.Load("p.txt"), ProgramExit);
    const std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("out of range"), std::string::npos) << out;
    EXPECT_NE(out.find("p.txt"), std::string::npos) << out;
  }
  TempDir dir;
  Model model;
  const Loaded r = LoadText(model, "DataFile = d.txt\nBurnin = -2147483648\n");
  EXPECT_TRUE(r.ok);
  // The smallest int must still load. It is spelled as a difference because 2147483648 does not
  // fit an int, so the negated literal would have a wider type.
  EXPECT_EQ(model.Burnin, -2147483647 - 1);
}

// A value that is not a number of its setting's kind would be read as 0 or
// as its leading digits, a setting the user never gave.
TEST(Model, ValuesThatAreNotNumbersEndTheRun) {
  struct Case {
    std::string line, message;
  };
  // The messages quote the value after blanks are removed, so "3 0 0 x" appears as 300x. The
  // number must fill the whole value: "3." and "4e+0" load elsewhere in these tests, but "3.e" and
  // "4e+" lack the digits of their exponent. Spellings the C library would convert, such as inf,
  // NaN and hexadecimal, are refused too.
  const std::vector<Case> cases = {
      {"Burnin = abc", "Value 'abc' of Burnin in p.txt is not a whole number"},
      {"Burnin = +7.9", "Value '+7.9' of Burnin in p.txt is not a whole number"},
      {"Burnin = -12e3", "Value '-12e3' of Burnin in p.txt is not a whole number"},
      {"Burnin = -", "Value '-' of Burnin in p.txt is not a whole number"},
      {"n MC Samples = 3 0 0 x", "Value '300x' of nMCSamples in p.txt is not a whole number"},
      {"Seed = 0x10", "Value '0x10' of Seed in p.txt is not a whole number"},
      {"PriorPsia = 2.5E-3x", "Value '2.5E-3x' of PriorPsia in p.txt is not a number"},
      {"PriorPsia = 3.e", "Value '3.e' of PriorPsia in p.txt is not a number"},
      {"PriorPsia = 4e+", "Value '4e+' of PriorPsia in p.txt is not a number"},
      {"PriorPsia = inf", "Value 'inf' of PriorPsia in p.txt is not a number"},
      {"PriorPsia = NaN", "Value 'NaN' of PriorPsia in p.txt is not a number"},
      {"PriorPsia = .", "Value '.' of PriorPsia in p.txt is not a number"},
      {"EvolIncludeVariableThreshold = none",
       "Value 'none' of EvolIncludeVariableThreshold in p.txt is not a number"},
      {"EvolExcludeVariableThreshold = 1,5",
       "Value '1,5' of EvolExcludeVariableThreshold in p.txt is not a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TempDir dir;
    WriteFile("p.txt", "DataFile = d.txt\n" + c.line + "\n");
    Model model;
    CaptureStdout();
    EXPECT_THROW(model.Load("p.txt"), ProgramExit);
    // Reached even though Load threw, because EXPECT_THROW catches the exception. Reading the
    // output here also closes the capture before the next case opens one.
    EXPECT_EQ(GetCapturedStdout(), c.message + "\n");
  }
}

TEST(Model, WindowsLineEndsLoadLikeUnixLineEnds) {
  const std::string unix =
      "# comment\nDataFile = d.txt\nHFile = h.txt\nBurnin = 10\nPriorPsia = 0.25\n"
      "NDesignVariables = 2\nNControlVariables = 1\n";
  std::string windows;
  // Both branches build a std::string, since the conditional operator needs one common type for
  // the two-character and the one-character result.
  for (char c : unix) windows += c == '\n' ? std::string("\r\n") : std::string(1, c);
  TempDir dir;
  Model a, b;
  ASSERT_TRUE(LoadText(a, unix).ok);
  ASSERT_TRUE(LoadText(b, windows).ok);
  EXPECT_EQ(b.DataFile, "d.txt");
  // Each call finishes writing and reading saved.txt before the other starts, so sharing the name
  // is harmless in whichever order they are evaluated.
  EXPECT_EQ(SaveText(a), SaveText(b));
}

TEST(Model, DesignAndControlVariablesAreWrittenBackAsRead) {
  TempDir dir;
  Model model;
  // After loading, NDesignVariables holds 2 + 1 = 3. Save has to take the control columns off
  // again; otherwise a saved file would gain one design column with each load and save.
  ASSERT_TRUE(LoadText(model, "DataFile = d.txt\nNDesignVariables = 2\nNControlVariables = 1\n").ok);
  const std::string saved = SaveText(model);
  // The newline at the start ties the match to the beginning of a line, so a commented key would
  // not count.
  EXPECT_NE(saved.find("\nNDesignVariables = 2\nNControlVariables = 1\n"), std::string::npos);
  EXPECT_NE(saved.find("\nDataFile = d.txt\n"), std::string::npos);
}

TEST(Model, LongLinesAreReadWhole) {
  TempDir dir;
  Model model;
  const std::string name(5000, 'a');
  // A reader with a fixed line buffer would see the tail of the comment as a
  // line of its own and set Burnin.
  const std::string comment = "#" + std::string(4094, 'x') + "Burnin=5";
  const Loaded r = LoadText(model, comment + "\nDataFile = " + name + "\n");
  ASSERT_TRUE(r.ok) << r.output;
  EXPECT_EQ(model.DataFile, name);
  EXPECT_EQ(model.Burnin, 2000);
}

TEST(Model, TrimAndToLower) {
  // Blanks go from the middle as well as the ends, together with control bytes such as \x01 and
  // \x7f. Bytes above 0x7f stay, which keeps UTF-8 names whole; ToLower likewise changes ASCII
  // letters only.
  EXPECT_EQ(Model::trim(" \tData File\r\n\v\f=\x01my\x7f file.txt "), "DataFile=myfile.txt");
  EXPECT_EQ(Model::trim("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(Model::ToLower("NMCSamples_Select9\xc3\x89"), "nmcsamples_select9\xc3\x89");
}

TEST(Model, SaveReportsAFileThatCannotBeWritten) {
  TempDir dir;
  // A directory under the target name makes the open itself fail, which is a different path from
  // the failed write tested below.
  std::filesystem::create_directory("taken");
  CaptureStdout();
  EXPECT_FALSE(Model().Save("taken"));
  EXPECT_EQ(GetCapturedStdout(), "Failed to create file!\n");

  // The skip leaves the test at once, so it comes after the part that runs anywhere. On Linux
  // /dev/full opens normally and refuses the data, so Save must check the stream after writing,
  // not just after opening.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  CaptureStdout();
  EXPECT_FALSE(Model().Save("/dev/full"));
  EXPECT_EQ(GetCapturedStdout(), "Failed to write file /dev/full\n");
}
