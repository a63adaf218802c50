// tools/kova-report as a browser draws it: the report of a small run and of
// a run shaped like an expression table (3,000 X variables with 50-character
// probe names, 38 observations, four chains that kept their draws) must show
// no two table cells or card texts on top of each other, at a wide and a
// narrow window. tests/report/render-check measures the page in headless
// Chromium; without Chromium (scripts/setup-deps report) the test is skipped.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/driver/run_fixture.h"
#include "tests/tempdir.h"

namespace {

const char kChromium[] = "/usr/bin/chromium";

bool HasReportTools() {
  return RunCommand("/usr/bin/python3 -c 'import numpy, matplotlib' >/dev/null 2>&1").code == 0;
}

Outcome Shell(const std::string& command) { return RunCommand(command + " 2>&1"); }

// A 50-character probe name, as expression tables carry them.
std::string ProbeName(int i) {
  std::string name = "AFFX-HUMISGF3A/M97935_MA_at_probe_" + std::to_string(100000 + i) + "_";
  while (name.size() < 50) name += static_cast<char>('a' + (i + name.size()) % 26);
  return name;
}

// The simulator's data file, rewritten as a named table: long probe names
// for the X rows, sample names for the observations.
void NameTheTable(const std::string& dir, int responses) {
  const std::vector<std::vector<double>> rows = NumberRows(dir + "/data.txt");
  std::ostringstream out;
  out << "probe";
  for (std::size_t j = 0; j < rows.at(0).size(); ++j) out << "\tGSM10" << 4000 + j << "_sample";
  out << '\n';
  for (std::size_t r = 0; r < rows.size(); ++r) {
    out << (static_cast<int>(r) < responses ? "response_" + std::to_string(r + 1)
                                            : ProbeName(static_cast<int>(r) - responses));
    for (const double v : rows[r]) out << '\t' << v;
    out << '\n';
  }
  WriteFile(dir + "/data.tsv", out.str());
}

void Render(const std::string& dir) {
  // Standard output alone: matplotlib may say on standard error that it
  // builds its font cache, the first time on a machine.
  const Outcome report = RunCommand("/usr/bin/python3 " KOVA_SOURCE_DIR "/tools/kova-report " +
                                    dir + " 2>" + dir + ".err");
  ASSERT_EQ(report.code, 0) << report.output << ReadFile(dir + ".err");
  EXPECT_EQ(report.output, "Report written to " + dir + "/report.html\n");
  for (const char* width : {"1400", "900"}) {
    const Outcome check =
        Shell(KOVA_SOURCE_DIR "/tests/report/render-check " + dir + "/report.html " + width);
    EXPECT_EQ(check.code, 0) << dir << " at " << width << " px:\n" << check.output;
  }
}

}  // namespace

TEST(ReportRendering, NoTextsOverlapOnASmallRunOrAnExpressionTable) {
  if (access(kChromium, X_OK) != 0)
    GTEST_SKIP() << "the rendering test needs " << kChromium
                 << ": scripts/setup-deps report installs it";
  if (!HasReportTools()) GTEST_SKIP() << "kova-report needs /usr/bin/python3 with numpy and "
                                         "matplotlib (scripts/setup-deps installs them)";
  TempDir tmp;
  const std::string here = tmp.Path().string();
  const std::string simulate = KOVA_BINARY_DIR "/kova-simulate";
  const std::string kova = KOVA_BINARY_DIR "/kova";

  // A small run: two responses, some of them hidden, one chain.
  Outcome sim = Shell(simulate + " --out small --n 60 --p 80 --k 2 --binary 1 --continuous 1 "
                                 "--response-mask 0.2 --seed 11 --burnin 200 --samples 300");
  ASSERT_EQ(sim.code, 0) << sim.output;
  Outcome run = Shell("cd small && " + kova + " parameters.txt > kova.log");
  ASSERT_EQ(run.code, 0) << run.output << ReadFile("small/kova.log");
  Render(here + "/small");

  // An expression table: 3,000 probes, 38 samples, a binary label partly
  // hidden, four chains that keep their draws.
  sim = Shell(simulate + " --out wide --n 38 --p 3000 --k 4 --binary 1 --response-mask 0.2 "
                         "--seed 12 --burnin 150 --samples 150");
  ASSERT_EQ(sim.code, 0) << sim.output;
  NameTheTable("wide", 1);
  WriteFile("wide/parameters.txt", ReadFile("wide/parameters.txt") +
                                       "DataFile = data.tsv\nChains = 4\nHistory = 100\n");
  run = Shell("cd wide && " + kova + " parameters.txt > kova.log");
  ASSERT_EQ(run.code, 0) << run.output << ReadFile("wide/kova.log");
  Render(here + "/wide");
  const std::string page = ReadFile("wide/report.html");
  // The page read the table and each chain's draws.
  EXPECT_NE(page.find("alt=\"data of the top variables of"), std::string::npos);
  EXPECT_NE(page.find("alt=\"rank plots\""), std::string::npos);
  EXPECT_EQ(page.find("No history files"), std::string::npos);
}
