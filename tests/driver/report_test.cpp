// tools/kova-report: the page it writes from the result files of a run, the
// runs with little in them that must still give a page, and the inputs it
// refuses with one line naming the file, leaving no page or half a page.
// Runs the real script on a hand-made run in tests/fixtures/report-run.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <map>
#include <string>
#include <vector>

#include "tests/driver/run_fixture.h"
#include "tests/tempdir.h"

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kHeadings = {
    "Settings",
    "Responses and their factors",
    "Top variables per factor",
    "Inclusion probabilities",
    "Observations on the strongest factors",
    "Predictions for hidden and held-out values",
    "Variance explained",
    "Traces",
    "Convergence diagnostics"};

// The interpreter that has Debian's numpy and matplotlib: the system one
// first, since a python3 earlier on the PATH (a virtual environment) may
// lack them. Empty when there is none.
std::string Python() {
  for (const std::string python : {"/usr/bin/python3", "python3"}) {
    if (RunCommand(python + " -c 'import numpy, matplotlib' >/dev/null 2>&1").code == 0)
      return python;
  }
  return "";
}

const char kNoPython[] =
    "kova-report needs python3 with numpy and matplotlib (scripts/setup-deps installs "
    "python3-numpy and python3-matplotlib)";

// Standard error alone, so that a failure can be seen to be one line.
Outcome Report(const std::string& python, const std::string& dir) {
  return RunCommand(python + " " KOVA_SOURCE_DIR "/tools/kova-report '" + dir +
                    "' 2>&1 >/dev/null");
}

void CopyFixture(const std::string& dir) {
  fs::copy(KOVA_FIXTURE_DIR "/report-run", dir, fs::copy_options::recursive);
}

void Replace(const std::string& name, const std::string& from, const std::string& to) {
  std::string text = ReadFile(name);
  const std::size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from << " not in " << name;
  WriteFile(name, text.replace(at, from.size(), to));
}

// The part of the page from the heading `title` to the next section.
std::string Section(const std::string& page, const std::string& title) {
  const std::size_t start = page.find("<h2>" + title + "</h2>");
  if (start == std::string::npos) return "";
  return page.substr(start, page.find("</section>", start) - start);
}

bool HasImage(const std::string& text) {
  return text.find("<img alt=") != std::string::npos &&
         text.find("src=\"data:image/png;base64,") != std::string::npos;
}

// The entries of the run's directory with report.html in their name: the
// page and any temporary of it.
std::vector<std::string> ReportFiles(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.find("report.html") != std::string::npos) found.push_back(name);
  }
  return found;
}

}  // namespace

TEST(Report, WritesOneSelfContainedPageOfTheRun) {
  const std::string python = Python();
  if (python.empty()) GTEST_SKIP() << kNoPython;
  TempDir tmp;
  CopyFixture("run");
  const Outcome out = Report(python, "run");
  ASSERT_EQ(out.code, 0) << out.output;
  EXPECT_EQ(ReportFiles("run"), std::vector<std::string>{"report.html"});
  const std::string page = ReadFile("run/report.html");

  for (const std::string& title : kHeadings)
    EXPECT_NE(Section(page, title), "") << "no section " << title;
  for (const std::string title :
       {"Inclusion probabilities", "Observations on the strongest factors", "Variance explained",
        "Traces"})
    EXPECT_TRUE(HasImage(Section(page, title))) << "no image in " << title;
  // Nothing the page needs lies outside it.
  for (const std::string outside : {"src=\"http", "href=\"http", "<script", "<link", "url("})
    EXPECT_EQ(page.find(outside), std::string::npos) << outside;

  // Settings as the run had them, with the settings left empty marked.
  const std::string settings = Section(page, "Settings");
  EXPECT_NE(settings.find("<th>ResponseMaskFile</th><td>responsemask.txt</td>"),
            std::string::npos);
  EXPECT_NE(settings.find("<th>HFile</th><td><span class=\"unset\">"), std::string::npos);
  // The binary response's loadings, its own factor first, and none of the
  // pairs below 0.5 that loadings.tsv leaves out.
  const std::string responses = Section(page, "Responses and their factors");
  EXPECT_LT(responses.find("factor_relapse"), responses.find("latent3"));
  EXPECT_EQ(responses.find("latent2"), std::string::npos);
  // latent3's variables in order of probability: the anchor, then COL1A1;
  // CDH1 (negative loading) is among them.
  const std::string factors = Section(page, "Top variables per factor");
  const std::size_t latent3 = factors.find("latent3 <span");
  ASSERT_NE(latent3, std::string::npos);
  EXPECT_LT(factors.find("VIM", latent3), factors.find("COL1A1", latent3));
  EXPECT_NE(factors.find("CDH1", latent3), std::string::npos);
  // Every value that was not observed, and no observed one.
  const std::string predictions = Section(page, "Predictions for hidden and held-out values");
  for (const std::string obs : {"S04", "S09", "S11"})
    EXPECT_NE(predictions.find("<td>" + obs + "</td>"), std::string::npos) << obs;
  EXPECT_EQ(predictions.find("<td>S01</td>"), std::string::npos);
  EXPECT_NE(predictions.find("<td>held out</td>"), std::string::npos);
}

// Runs with little in them: no responses, one factor, no loading at 0.5 or
// more, no history; a categorical and a censored survival response with the
// level probabilities. Each still gives the whole page.
TEST(Report, RunsWithLittleInThemStillGiveTheWholePage) {
  const std::string python = Python();
  if (python.empty()) GTEST_SKIP() << kNoPython;
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::vector<std::string> shown;  // in the page
  };
  const std::vector<Case> cases = {
      {"one factor, no response, no loading, no history",
       {{"settings.txt", "#data section\nNObservations = 3\nNVariables = 2\nNLatentFactors = 1\n"},
        {"layout.tsv",
         "axis\tindex\tname\tkind\nrow\t0\tg1\tX\nrow\t1\tg2\tX\n"
         "factor\t0\tdesign1\tdesign\nfactor\t1\tlatent1\tlatent\n"},
        {"loadings.tsv", "variable\tfactor\tinclusion_probability\tloading\n"},
        {"factors.tsv", "observation\tlatent1\no1\t0.5\no2\t-1\no3\t0.25\n"},
        {"variance.tsv", "factor\tX variables\nlatent1\t0.3\nnoise\t0.7\n"}},
       {"The run has no response.", "No loading has an inclusion probability",
        "No history files"}},
      {"categorical and survival responses",
       {{"settings.txt",
         "NObservations = 4\nNVariables = 4\nNCategoricalResponses = 1\n"
         "NSurvivalResponses = 1\nNLatentFactors = 1\nHistory = 2\n"},
        {"layout.tsv",
         "axis\tindex\tname\tkind\nrow\t0\tstage=0\tresponse\nrow\t1\tstage=1\tresponse\n"
         "row\t2\tos\tresponse\nrow\t3\tg1\tX\nrow\t4\tg2\tX\n"
         "factor\t0\tdesign1\tdesign\nfactor\t1\tfactor_stage=0\tresponse\n"
         "factor\t2\tfactor_stage=1\tresponse\nfactor\t3\tfactor_os\tresponse\n"
         "factor\t4\tlatent1\tlatent\n"},
        {"loadings.tsv",
         "variable\tfactor\tinclusion_probability\tloading\n"
         "stage=1\tfactor_stage=1\t1\t1\nos\tfactor_os\t1\t1\n"
         "g1\tlatent1\t1\t0.9\nos\tlatent1\t0.7\t-0.5\n"},
        {"factors.tsv",
         "observation\tfactor_stage=0\tfactor_stage=1\tfactor_os\tlatent1\n"
         "o1\t0.1\t0.2\t0.3\t0.4\no2\t-0.1\t1\t0.5\t-0.4\n"
         "o3\t0.7\t-0.2\t-0.3\t1.4\no4\t-1\t0\t0.1\t-2\n"},
        {"responses.tsv",
         "response\tobservation\tstatus\tobserved\tlatent\tprediction\tp0\tp1\tp2\n"
         "stage\to1\tobserved\t2\t0.5,1.2\t2\t0.1\t0.2\t0.7\n"
         "stage\to2\thidden\t\t-0.3,0.1\t0\t0.6\t0.3\t0.1\n"
         "stage\to3\tobserved\t0\t-1,-1\t0\t0.8\t0.1\t0.1\n"
         "stage\to4\theld out\t1\t0.2,-0.4\t1\t0.3\t0.5\t0.2\n"
         "os\to1\tcensored\t5.2\t1.9\t1.9\t\t\t\n"
         "os\to2\tobserved\t3.1\t1.1\t1.2\t\t\t\n"
         "os\to3\thidden\t\t2.2\t2.2\t\t\t\n"
         "os\to4\tobserved\t8\t2.1\t2\t\t\t\n"},
        {"variance.tsv",
         "factor\tstage\tos\tX variables\nfactor_stage=0\t0.1\t0\t0\n"
         "factor_stage=1\t0.4\t0\t0\nfactor_os\t0\t0.6\t0.1\nlatent1\t0.2\t0.2\t0.5\n"
         "noise\t0.3\t0.2\t0.4\n"},
        // Two sweeps of the 5 x 5 loadings, of psi and of alpha.
        {"mA_Hist.txt",
         "1\t0\t0\t0\t0\t\n0\t0\t1\t0\t0\t\n0\t0\t0\t1\t-0.5\t\n0\t0\t0\t0\t0.9\t\n"
         "0\t0\t0\t0\t0\t\n\n"
         "1\t0\t0\t0\t0\t\n0\t0\t1\t0\t0\t\n0\t0\t0\t1\t-0.4\t\n0\t0\t0\t0\t0.8\t\n"
         "0\t0\t0\t0\t0\t\n\n"},
        {"mPsi_Hist.txt", "1\t1\t0.5\t0.3\t0.4\t\n1\t1\t0.6\t0.2\t0.5\t\n"},
        {"mAlpha_Hist.txt", "1.5\t\n0.9\t\n"}},
       {"stage=1", "P(level 2)", "<td>censored</td>", "<h3>Response loadings</h3>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fs::create_directory("run");
    for (const auto& [name, text] : c.files) WriteFile("run/" + name, text);
    const Outcome out = Report(python, "run");
    ASSERT_EQ(out.code, 0) << out.output;
    const std::string page = ReadFile("run/report.html");
    for (const std::string& title : kHeadings)
      EXPECT_NE(Section(page, title), "") << "no section " << title;
    for (const std::string& text : c.shown)
      EXPECT_NE(page.find(text), std::string::npos) << text;
  }
}

TEST(Report, BadInputEndsWithOneLineNamingTheFileAndNoPage) {
  const std::string python = Python();
  if (python.empty()) GTEST_SKIP() << kNoPython;
  struct Case {
    const char* file;  // named by the message
    std::function<void()> spoil;
  };
  const std::vector<Case> cases = {
      {"loadings.tsv", [] { fs::remove("run/loadings.tsv"); }},
      {"layout.tsv", [] { fs::remove("run/layout.tsv"); }},
      {"settings.txt",
       [] { WriteFile("run/settings.txt", ReadFile("run/settings.txt") + "Burnin 100\n"); }},
      {"settings.txt",
       [] { Replace("run/settings.txt", "NBinaryResponses = 1", "NBinaryResponses = one"); }},
      {"factors.tsv", [] { Replace("run/factors.tsv", "-0.688905", "NA"); }},
      {"loadings.tsv", [] { Replace("run/loadings.tsv", "\nCCNB1\t", "\nCCNB2\t"); }},
      {"responses.tsv", [] { Replace("run/responses.tsv", "\thidden\t", "\tunknown\t"); }},
      // Three responses counted, two in the file.
      {"responses.tsv",
       [] {
         Replace("run/settings.txt", "NContinuousResponses = 1", "NContinuousResponses = 2");
       }},
      {"variance.tsv", [] { Replace("run/variance.tsv", "latent3\t", "latent9\t"); }},
      // Read after the plots have begun: the page must still not appear.
      {"mA_Hist.txt",
       [] {
         const std::string text = ReadFile("run/mA_Hist.txt");
         WriteFile("run/mA_Hist.txt", text.substr(0, text.size() / 2));
       }},
      {"mPsi_Hist.txt",
       [] { WriteFile("run/mPsi_Hist.txt", ReadFile("run/mPsi_Hist.txt") + "1\t2\t\n"); }},
      {"diagnostics.tsv",
       [] {
         WriteFile("run/diagnostics.tsv",
                   "parameter\trhat_bulk\trhat_tail\tess_bulk\tess_tail\tstatus\n"
                   "alpha\t1.0\tlow\t300\t280\tok\n");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir tmp;
    CopyFixture("run");
    c.spoil();
    const Outcome out = Report(python, "run");
    EXPECT_EQ(out.code, 1);
    ASSERT_FALSE(out.output.empty());
    EXPECT_EQ(out.output.find('\n'), out.output.size() - 1) << out.output;
    EXPECT_NE(out.output.find(std::string("run/") + c.file), std::string::npos) << out.output;
    EXPECT_EQ(ReportFiles("run"), std::vector<std::string>{});
  }
}

// A plain run's diagnostics, of one chain or several, the least converged
// first, with what its R-hat compares; a run without them says why.
TEST(Report, ShowsTheConvergenceDiagnosticsOfOneChainOrSeveral) {
  const std::string python = Python();
  if (python.empty()) GTEST_SKIP() << kNoPython;
  struct Case {
    const char* name;
    std::string settings;  // added to the fixture's settings.txt
    bool diagnostics;      // whether the run wrote diagnostics.tsv
    std::string says;
  };
  const std::vector<Case> cases = {
      {"one chain", "", true, "R-hat compares the first half of the chain with the second"},
      {"four chains", "Chains = 4\n", true,
       "a bulk ESS of 100 or more per chain mean the chains agree"},
      {"a search", "Evol = 1\n", false, "The evolutionary search (Evol = 1) keeps no trace"},
      {"a plain run of an earlier kova", "", false,
       "Every plain run of this kova writes diagnostics.tsv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    CopyFixture("run");
    WriteFile("run/settings.txt", ReadFile("run/settings.txt") + c.settings);
    if (c.diagnostics)
      WriteFile("run/diagnostics.tsv",
                "parameter\trhat_bulk\trhat_tail\tess_bulk\tess_tail\tstatus\n"
                "alpha\t1.0012\t1.0031\t3650\t3410\tok\n"
                "psi[y1]\tNA\tNA\tNA\tNA\tconstant\n"
                "psi[VIM]\t1.2500\t1.0100\t14\t40\tnot converged\n"
                "pib[latent1]\tinf\tinf\t2\t2\tnot converged\n");
    const Outcome out = Report(python, "run");
    ASSERT_EQ(out.code, 0) << out.output;
    const std::string section = Section(ReadFile("run/report.html"), "Convergence diagnostics");
    EXPECT_NE(section.find(c.says), std::string::npos) << section;
    if (!c.diagnostics) {
      EXPECT_EQ(section.find("<table"), std::string::npos) << section;
      continue;
    }
    EXPECT_NE(section.find("4 scalars: 1 constant, 2 not converged, 1 ok"), std::string::npos)
        << section;
    const std::size_t inf = section.find("pib[latent1]"), vim = section.find("psi[VIM]"),
                      alpha = section.find("<td>alpha</td>");
    ASSERT_NE(alpha, std::string::npos);
    EXPECT_LT(inf, vim);
    EXPECT_LT(vim, alpha);
    EXPECT_NE(section.find("<td class=\"num\">1.250</td>"), std::string::npos);
  }
}

namespace {

// Appends `cells(line)` to every row of table `name` and `header` to its header.
void AddColumns(const std::string& name, const std::string& header,
                const std::function<std::string(const std::string&)>& cells) {
  std::istringstream in(ReadFile(name));
  std::string line, out;
  std::getline(in, line);
  out = line + header + "\n";
  while (std::getline(in, line))
    if (!line.empty()) out += line + cells(line) + "\n";
  WriteFile(name, out);
}

// The fixture as a run of two chains whose pooled tables compare them; with
// `disagree`, the chains disagree on relapse's loading on TP53, on GATA3's
// on latent3 (which pools below 0.5), on relapse at S04, and on how much of
// relapse latent1 explains.
void TwoChains(bool disagree) {
  WriteFile("run/settings.txt", ReadFile("run/settings.txt") + "Chains = 2\n");
  // Each loading's spread comes before the chains' columns, as a run writes it.
  AddColumns("run/loadings.tsv", "\tsd\tq05\tq95",
             [](const std::string&) -> std::string { return "\t0.1\t-0.2\t0.4"; });
  AddColumns("run/loadings.tsv", "\tchains_agree\trhat\tchain_probabilities\tchain_loadings",
             [&](const std::string& line) -> std::string {
               if (disagree && line.rfind("TP53\t", 0) == 0)
                 return "\tno\t1.8\t0.95,0.15\t-0.3,-0.25";
               return "\tyes\t1.002\t0.5,0.5\t1,1";
             });
  if (disagree)
    WriteFile("run/loadings.tsv",
              ReadFile("run/loadings.tsv") +
                  "GATA3\tlatent3\t0.45\t0.6\t0.1\t0.4\t0.8\tno\tinf\t0.9,0\t0.6,0\n");
  AddColumns("run/responses.tsv", "\tchains_agree\trhat\tchain_predictions",
             [&](const std::string& line) -> std::string {
               if (disagree && line.rfind("relapse\tS04\t", 0) == 0)
                 return "\tno\t1.4\t0.0123,0.567";
               return "\tyes\t1\t0,0";
             });
  const std::string plain = ReadFile("run/variance.tsv");
  AddColumns("run/variance.tsv", "\tchains_agree\tchain_spread",
             [&](const std::string& line) -> std::string {
               if (disagree && line.rfind("latent1\t", 0) == 0) return "\tno\t0.52";
               return "\tyes\t0.01";
             });
  // Each chain's own shares: latent1 explains 58% of relapse in one, 6% in the other.
  for (const std::string share : {"0.58", "0.06"}) {
    const std::string dir = share == "0.58" ? "run/chain1" : "run/chain2";
    fs::create_directory(dir);
    WriteFile(dir + "/variance.tsv", plain);
    if (disagree) Replace(dir + "/variance.tsv", "latent1\t0.32\t", "latent1\t" + share + "\t");
  }
}

}  // namespace

// A run of several chains: each pooled value the chains disagree on is
// shown with every chain's value beside it and a caveat in plain words, the
// sections that show pooled values warn of it, and chains that agree say so.
TEST(Report, ShowsEachChainBesideThePooledValuesTheChainsDisagreeOn) {
  const std::string python = Python();
  if (python.empty()) GTEST_SKIP() << kNoPython;
  struct Case {
    const char* name;
    bool disagree;
    std::vector<std::string> agreement, variance;  // in those sections
    std::vector<std::pair<std::string, std::string>> absent;  // section, text
  };
  const std::vector<Case> cases = {
      {"two chains that disagree",
       true,
       {"The chains disagree on the values below", "Do not read these pooled values",
        // TP53's pooled probability and loading, then each chain's.
        "<td>TP53</td><td>factor_relapse</td><td class=\"num\">0.55</td>"
        "<td class=\"num\">-0.29</td><td class=\"num\">1.8</td>"
        "<td class=\"num\">0.95 / -0.3</td><td class=\"num\">0.15 / -0.25</td>",
        "<td>GATA3</td><td>latent3</td>",
        "<td>relapse</td><td>S04</td><td>hidden</td><td class=\"num\">0.289918</td>"
        "<td class=\"num\">1.4</td><td class=\"num\">0.0123</td><td class=\"num\">0.567</td>",
        "<td>latent1</td><td>relapse</td><td class=\"num\">32.0%</td><td class=\"num\">58.0%</td>"
        "<td class=\"num\">6.0%</td>"},
       {"<b>Caution:</b> the chains disagree on the shares of latent1"},
       {{"Chain agreement", "ERBB2"}, {"Chain agreement", "<td>latent1</td><td>tumour_size</td>"}}},
      {"two chains that agree",
       false,
       {"The 2 chains agree on every pooled value"},
       {},
       {{"Chain agreement", "<table"}, {"Variance explained", "Caution"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    CopyFixture("run");
    TwoChains(c.disagree);
    const Outcome out = Report(python, "run");
    ASSERT_EQ(out.code, 0) << out.output;
    const std::string page = ReadFile("run/report.html");
    const std::string agreement = Section(page, "Chain agreement");
    for (const std::string& text : c.agreement)
      EXPECT_NE(agreement.find(text), std::string::npos) << text << "\n" << agreement;
    const std::string variance = Section(page, "Variance explained");
    for (const std::string& text : c.variance)
      EXPECT_NE(variance.find(text), std::string::npos) << text;
    for (const auto& [title, text] : c.absent)
      EXPECT_EQ(Section(page, title).find(text), std::string::npos) << title << ": " << text;
    // GATA3 pools below 0.5 on latent3: not among latent3's variables.
    const std::string factors = Section(page, "Top variables per factor");
    EXPECT_EQ(factors.find("GATA3", factors.find("latent3 <span")), std::string::npos);
  }
}

TEST(Report, FailureKeepsThePreviousPageWhole) {
  const std::string python = Python();
  if (python.empty()) GTEST_SKIP() << kNoPython;
  TempDir tmp;
  CopyFixture("run");
  ASSERT_EQ(Report(python, "run").code, 0);
  const std::string before = ReadFile("run/report.html");
  WriteFile("run/mAlpha_Hist.txt", ReadFile("run/mAlpha_Hist.txt") + "nan\n");
  EXPECT_EQ(Report(python, "run").code, 1);
  EXPECT_EQ(ReadFile("run/report.html"), before);
  EXPECT_EQ(ReportFiles("run"), std::vector<std::string>{"report.html"});
}

TEST(Report, CommandLine) {
  const std::string python = Python();
  if (python.empty()) GTEST_SKIP() << kNoPython;
  TempDir tmp;
  const std::string script = python + " " KOVA_SOURCE_DIR "/tools/kova-report";
  const Outcome help = RunCommand(script + " --help 2>&1");
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.output.rfind("usage: kova-report DIR", 0), 0u) << help.output;
  EXPECT_EQ(RunCommand(script + " 2>/dev/null").code, 1);
  const Outcome missing = RunCommand(script + " no-such-dir 2>&1");
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.output.find("no-such-dir"), std::string::npos) << missing.output;
}

namespace {

// The fixture's data as a named table, rows in layout.tsv's order, so the
// report can draw the data of each factor's top variables.
void WriteDataTable(const std::string& path) {
  std::istringstream layout(ReadFile("run/layout.tsv"));
  std::string line, table = "gene";
  for (int j = 1; j <= 12; ++j) table += "\tS" + std::string(j < 10 ? "0" : "") + std::to_string(j);
  table += "\n";
  int row = 0;
  while (std::getline(layout, line)) {
    if (line.rfind("row\t", 0) != 0) continue;
    const std::string name = line.substr(line.find('\t', 4) + 1, line.rfind('\t') -
                                                                    line.find('\t', 4) - 1);
    table += name;
    for (int j = 0; j < 12; ++j) table += "\t" + std::to_string((row * 7 + j * 3) % 11 - 5);
    table += "\n";
    ++row;
  }
  WriteFile(path, table);
}

}  // namespace

// The page opens on a summary: the verdict from diagnostics.tsv, the hidden
// values' predictions (with intervals when responses.tsv has their quantiles),
// and each factor's size; the settings come last, folded away.
TEST(Report, SummaryFirstWithVerdictPredictionsAndFactorSizes) {
  const std::string python = Python();
  if (python.empty()) GTEST_SKIP() << kNoPython;
  struct Case {
    const char* name;
    std::string diagnostics;  // rows of diagnostics.tsv; empty: none written
    bool intervals;           // the spread columns in responses.tsv
    std::vector<std::string> shown;
  };
  const std::vector<Case> cases = {
      {"no diagnostics, no intervals", "", false,
       {"No convergence diagnostics (no diagnostics.tsv)", "<th>Prediction</th></tr>"}},
      {"converged", "alpha\t1.001\t1.002\t900\t800\tok\npsi[y1]\tNA\tNA\tNA\tNA\tconstant\n",
       true,
       {"<b>Converged.</b> 1 of 2 traced scalars converged", "the others: 1 constant",
        "<th>90% interval</th>", "<td class=\"num\">0.1 to 0.5</td>"}},
      {"not converged", "alpha\t1.001\t1.002\t900\t800\tok\npsi[VIM]\t1.25\t1.01\t14\t40\tnot converged\n",
       false, {"<b>Not converged.</b>", "the largest R-hat is 1.250 (psi[VIM])"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    CopyFixture("run");
    if (!c.diagnostics.empty())
      WriteFile("run/diagnostics.tsv",
                "parameter\trhat_bulk\trhat_tail\tess_bulk\tess_tail\tstatus\n" + c.diagnostics);
    if (c.intervals)
      AddColumns("run/responses.tsv",
                 "\tlatent_sd\tlatent_q05\tlatent_q95\tprediction_sd\tprediction_q05"
                 "\tprediction_q95",
                 [](const std::string&) -> std::string { return "\t0.3\t-1\t1\t0.2\t0.1\t0.5"; });
    const Outcome out = Report(python, "run");
    ASSERT_EQ(out.code, 0) << out.output;
    const std::string page = ReadFile("run/report.html");
    EXPECT_LT(page.find("<h2>Summary</h2>"), page.find("<h2>Chain agreement</h2>"));
    EXPECT_LT(page.find("<h2>Convergence diagnostics</h2>"), page.find("<h2>Settings</h2>"));
    EXPECT_NE(Section(page, "Settings").find("<details>"), std::string::npos);
    const std::string summary = Section(page, "Summary");
    for (const std::string& text : c.shown)
      EXPECT_NE(summary.find(text), std::string::npos) << text << "\n" << summary;
    // The hidden values only: S04 and S09 are hidden, S11 held out.
    for (const std::string obs : {"S04", "S09"})
      EXPECT_NE(summary.find("<td>" + obs + "</td>"), std::string::npos) << obs;
    EXPECT_EQ(summary.find("<td>S11</td>"), std::string::npos);
    // latent3 holds 9 X variables at 0.5 or more (relapse, a response row,
    // loads on it too and is not counted) and explains 10% of relapse.
    EXPECT_NE(summary.find("<td>latent3</td><td>latent</td><td class=\"num\">9</td>"
                           "<td class=\"num\">10.0%</td>"),
              std::string::npos)
        << summary;
    // The intervals reach the full table of predictions too.
    EXPECT_EQ(Section(page, "Predictions for hidden and held-out values").find("<th>5%</th>") !=
                  std::string::npos,
              c.intervals);
  }
}

// The new sections read what the run left: the data file named in
// settings.txt (or say why not), each chain's draws when the run's own
// directory keeps none, and a search's files.
TEST(Report, ReadsTheDataTheChainsDrawsAndTheSearch) {
  const std::string python = Python();
  if (python.empty()) GTEST_SKIP() << kNoPython;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::pair<std::string, std::string>> shown, absent;  // section, text
  };
  const std::vector<Case> cases = {
      {"the data file is missing",
       [] {},
       {{"Data of each factor's top variables", "The data file could not be read ("},
        {"Data of each factor's top variables", "data.txt: missing"}},
       {{"Data of each factor's top variables", "<img"}}},
      {"a named table beside the results",
       [] {
         WriteDataTable("run/data.tsv");
         Replace("run/settings.txt", "DataFile = data.txt", "DataFile = data.tsv");
       },
       {{"Data of each factor's top variables", "alt=\"data of the top variables of latent3\""},
        {"Factor correlations", "alt=\"factor correlations\""},
        {"Top weights per factor", "alt=\"top loadings per factor\""}},
       {{"Data of each factor's top variables", "could not be read"}}},
      {"two chains' draws, none in the run's own directory",
       [] {
         WriteFile("run/settings.txt", ReadFile("run/settings.txt") + "Chains = 2\n");
         WriteFile("run/diagnostics.tsv",
                   "parameter\trhat_bulk\trhat_tail\tess_bulk\tess_tail\tstatus\n"
                   "psi[VIM]\t1.25\t1.01\t14\t40\tnot converged\n");
         for (const std::string chain : {"run/chain1", "run/chain2"}) {
           fs::create_directory(chain);
           for (const std::string file : {"mA_Hist.txt", "mPsi_Hist.txt", "mAlpha_Hist.txt"})
             fs::copy_file("run/" + file, chain + "/" + file);
         }
         for (const std::string file : {"mA_Hist.txt", "mPsi_Hist.txt", "mAlpha_Hist.txt"})
           fs::remove("run/" + file);
       },
       {{"Traces", "alt=\"psi traces\""}, {"Traces", "chain 2"},
        {"Traces", "alt=\"response loading traces\""}, {"Rank plots", "alt=\"rank plots\""}},
       {{"Traces", "No history files"}}},
      {"a search, with its messages in kova.log",
       [] {
         WriteFile("run/variables_in.tsv", "index\tvariable\n3\tVIM\n19\tCOL1A1\n");
         WriteFile("run/kova.log",
                   "Refitting the model...\nCycle 1 adds 1 variable above "
                   "EvolIncludeVariableThreshold = 0.95: COL1A1 (0.99)\n"
                   "Cycle 2 adds no variable: the best candidate, CDH1, has inclusion "
                   "probability 0.5, not above EvolIncludeVariableThreshold = 0.95\n");
       },
       {{"Evolutionary search", "kept 2 X variables"},
        {"Evolutionary search", "<li>Cycle 1 adds 1 variable above"},
        {"Evolutionary search", "<li>Cycle 2 adds no variable: the best candidate, CDH1"},
        {"Evolutionary search", "<td>COL1A1</td>"}},
       {{"Evolutionary search", "Refitting"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    CopyFixture("run");
    c.arrange();
    const Outcome out = Report(python, "run");
    ASSERT_EQ(out.code, 0) << out.output;
    const std::string page = ReadFile("run/report.html");
    for (const auto& [title, text] : c.shown)
      EXPECT_NE(Section(page, title).find(text), std::string::npos) << title << ": " << text;
    for (const auto& [title, text] : c.absent)
      EXPECT_EQ(Section(page, title).find(text), std::string::npos) << title << ": " << text;
  }
  // A run that is no search has no such section.
  TempDir tmp;
  CopyFixture("run");
  ASSERT_EQ(Report(python, "run").code, 0);
  EXPECT_EQ(ReadFile("run/report.html").find("<h2>Evolutionary search</h2>"), std::string::npos);
}
