#include "settings/model.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <vector>

#include "util/error.h"
#include "util/util.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Length of the longest leading part of s that is a decimal integer with an
// optional sign; 0 when there is none.
std::size_t IntegerPrefix(const std::string& s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::size_t digits = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  return i > digits ? i : 0;
}

// The same for a decimal floating-point number with optional fraction and
// exponent. Written out rather than left to strtod, which would also take
// "inf", "nan" and hexadecimal numbers.
std::size_t DoublePrefix(const std::string& s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    const std::size_t expDigits = j;
    while (j < s.size() && IsDigit(s[j])) ++j;
    if (j > expDigits) i = j;
  }
  return i;
}

// A value too large for the setting's type has no sensible stored value, so
// the run ends rather than going on with a clamped or infinite setting.
[[noreturn]] void OutOfRange(const std::string& key, const std::string& value,
                             const std::string& file) {
  Fail("Value '" + Echo(value) + "' of " + Echo(key) + " in " + Echo(file) + " is out of range");
}

// A value that is not the number its setting needs ("abc", "nan", "1e4" for
// a count, "2x") would otherwise be read as 0 or as its leading digits and
// the run would go on with a setting the user never gave.
[[noreturn]] void NotANumber(const std::string& key, const std::string& value,
                             const std::string& file, const char* what) {
  Fail("Value '" + Echo(value) + "' of " + Echo(key) + " in " + Echo(file) + " is not " + what);
}

// The number must be the whole value, or be followed by a comment: the line
// 'Burnin = 100 # short run' is trimmed to '100#shortrun'.
bool WholeValue(const std::string& value, std::size_t n) {
  return n > 0 && (n == value.size() || value[n] == '#');
}

// `value` is the text as trimmed; the numbers are read from its lower-cased
// copy, so that "1E3" is a number, and the messages quote it as written.
int ParseInt(const std::string& key, const std::string& value, const std::string& file) {
  const std::string lower = Model::ToLower(value);
  const std::size_t n = IntegerPrefix(lower);
  if (!WholeValue(lower, n)) NotANumber(key, value, file, "a whole number");
  errno = 0;
  const long long x = std::strtoll(lower.substr(0, n).c_str(), nullptr, 10);
  if (errno == ERANGE || x < INT_MIN || x > INT_MAX) OutOfRange(key, value, file);
  return static_cast<int>(x);
}

double ParseDouble(const std::string& key, const std::string& value, const std::string& file) {
  const std::string lower = Model::ToLower(value);
  const std::size_t n = DoublePrefix(lower);
  if (!WholeValue(lower, n)) NotANumber(key, value, file, "a number");
  const double x = std::strtod(lower.substr(0, n).c_str(), nullptr);
  if (!std::isfinite(x)) OutOfRange(key, value, file);
  return x;
}

// Why the text is UTF-16, or empty when it is not: a byte-order mark FF FE
// or FE FF, or a 0 byte beside every character of ASCII text. Its keys would
// read as letters with stray bytes between them.
std::string Utf16Sign(const std::string& text) {
  if (text.compare(0, 2, "\xFF\xFE") == 0) return "it starts with the byte-order mark FF FE";
  if (text.compare(0, 2, "\xFE\xFF") == 0) return "it starts with the byte-order mark FE FF";
  const std::size_t pairs = std::min<std::size_t>(text.size(), 512) / 2;
  std::size_t zeros[2] = {0, 0};
  for (std::size_t k = 0; k < 2 * pairs; ++k)
    if (text[k] == '\0') ++zeros[k % 2];
  if (pairs > 0 && (2 * zeros[0] > pairs || 2 * zeros[1] > pairs)) return "every other byte is 0";
  return "";
}

// Reads the whole parameter file into text, without its UTF-8 byte-order
// mark; prints the reason and returns false when there is nothing to read.
// Only a regular file is opened: a FIFO would block for ever and a device
// such as /dev/zero has no end.
bool ReadParameterFile(const std::string& name, std::string& text) {
  struct stat st;
  if (stat(name.c_str(), &st) != 0) {
    std::cout << "Failed to open the model file! " << Echo(name) << " ("
              << std::strerror(errno) << ")" << std::endl;
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    std::cout << "The parameter file " << Echo(name) << " is a directory" << std::endl;
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    std::cout << "The parameter file " << Echo(name)
              << " is not a regular file (a device, FIFO or socket)" << std::endl;
    return false;
  }
  std::ifstream in(name, std::ios::binary);
  if (!in) {
    std::cout << "Failed to open the model file! " << Echo(name) << " ("
              << std::strerror(errno) << ")" << std::endl;
    return false;
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  text = buffer.str();
  const std::string utf16 = Utf16Sign(text);
  if (!utf16.empty()) {
    std::cout << "The parameter file " << Echo(name) << " is UTF-16 text (" << utf16
              << "): save it as UTF-8 or plain text" << std::endl;
    return false;
  }
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);

  if (Model::trim(text).empty()) {
    std::cout << "The parameter file " << Echo(name) << " is empty" << std::endl;
    return false;
  }
  // A carriage return that is not part of a Windows line end (a file from
  // an old Mac) joins what were meant as lines; read as one line, they would
  // set the first key to the text of all the others.
  for (std::size_t i = text.find('\r'); i != std::string::npos; i = text.find('\r', i + 1)) {
    if (i + 1 < text.size() && text[i + 1] != '\n') {
      std::cout << std::endl
                << "Warning: Text file " << Echo(name) << " might come from a different platform"
                << std::endl
                << "Suggestion: Use dos2unix/unis2dos or similar tools to convert the file first"
                << std::endl;
      return false;
    }
  }
  return true;
}

}  // namespace

std::string Model::trim(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // Space and every control character, the whitespace ones included.
    if (c <= 0x20 || c == 0x7f) continue;
    out += ch;
  }
  return out;
}

namespace {

// The known key nearest to an unknown one, spelled as a parameter file
// writes it; empty when none is near enough to be a likely typo.
template <class Keys>
std::string NearestKey(const std::string& key, const Keys& keys) {
  // The keys as a parameter file writes them, for the suggestion's spelling:
  // those of a written file, and the few it leaves out.
  std::ostringstream written;
  Model().Write(written);
  std::vector<std::string> spelled = {"WeightFile", "Seed",       "Chains",
                                      "Threads",    "Checkpoint", "Anchors",
                                      "Responses",  "ShareRows",  "FactorSwaps"};
  std::istringstream lines(written.str());
  for (std::string line; std::getline(lines, line);) {
    const std::size_t eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    const std::size_t from = line[0] == '#' ? 1 : 0;
    spelled.push_back(Model::trim(line.substr(from, eq - from)));
  }
  std::string best;
  std::size_t bestDistance = std::max<std::size_t>(2, key.size() / 4) + 1;
  for (const auto& [lower, setter] : keys) {
    const std::size_t d = util::EditDistance(key, lower);
    if (d >= bestDistance) continue;
    bestDistance = d;
    best = lower;
    for (const std::string& s : spelled)
      if (Model::ToLower(s) == lower) best = s;
  }
  return best;
}

}  // namespace

std::string Model::ToLower(const std::string& s) {
  std::string out = s;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool Model::Load(const std::string& name) {
  std::string text;
  if (!ReadParameterFile(name, text)) return false;

  // Keys in lower case, each with the member that it sets. The value is
  // handed over as trimmed.
  using Setter = std::function<void(const std::string& key, const std::string& value)>;
  auto str = [](std::string& member) -> Setter {
    return [&member](const std::string&, const std::string& value) { member = value; };
  };
  auto integer = [&name](int& member) -> Setter {
    return [&member, &name](const std::string& key, const std::string& value) {
      member = ParseInt(key, value, name);
    };
  };
  auto real = [&name](double& member) -> Setter {
    return [&member, &name](const std::string& key, const std::string& value) {
      member = ParseDouble(key, value, name);
    };
  };
  auto atLeast = [&name](double& member) -> Setter {
    return [&member, &name](const std::string& key, const std::string& value) {
      member = ParseDouble(key, value, name);
      if (member <= 0) member = 1e-8;
    };
  };
  const std::map<std::string, Setter> keys = {
      {"datafile", str(DataFile)},
      {"hfile", str(HFile)},
      {"weightfile", str(WeightFile)},
      {"responsemaskfile", str(ResponseMaskFile)},
      {"evolvarinfile", str(EvolVarInFile)},
      {"xmaskfile", str(XMaskFile)},
      {"nobservations", integer(NObservations)},
      {"nlatentfactors", integer(NLatentFactors)},
      {"ndesignvariables", integer(NDesignVariables)},
      {"nbinaryresponses", integer(NBinaryResponses)},
      {"ncategoricalresponses", integer(NCategoricalResponses)},
      {"nsurvivalresponses", integer(NSurvivalResponses)},
      {"ncontinuousresponses", integer(NContinuousResponses)},
      {"responses", str(Responses)},
      {"burnin", integer(Burnin)},
      {"nmcsamples", integer(nMCSamples)},
      {"history", integer(History)},
      {"burnin_select", integer(Burnin_Select)},
      {"nmcsamples_select", integer(nMCSamples_Select)},
      {"printiteration", integer(PrintIteration)},
      {"shapeofb", integer(ShapeOfB)},
      {"anchors", str(Anchors)},
      {"evol", integer(Evol)},
      {"evolminiumvariablesinfactor", integer(EvolMiniumVariablesInFactor)},
      {"evolincludefactorthreshold", atLeast(EvolIncludeFactorThreshold)},
      {"evolmaximumvariables", integer(EvolMaximumVariables)},
      {"evolmaximumvariablesperiteration", integer(EvolMaximumVariablesPerIteration)},
      {"evolmaximumfactors", integer(EvolMaximumFactors)},
      {"evolincludevariablethreshold", atLeast(EvolIncludeVariableThreshold)},
      {"evolexcludevariablethreshold",
       [this, &name](const std::string& key, const std::string& value) {
         EvolExcludeVariableThreshold = ParseDouble(key, value, name);
         if (EvolExcludeVariableThreshold >= 1) EvolExcludeVariableThreshold = 1;
       }},
      {"evolvarin", integer(EvolVarIn)},
      {"priorpistandard", integer(PriorPiStandard)},
      {"ncontrolvariables", integer(NControlVariables)},
      {"inversewishart", integer(InverseWishart)},
      {"gprior", integer(GPrior)},
      {"priorrhon", real(PriorRhoN)},
      {"priorrhomean", real(PriorRhoMean)},
      {"priorpimean", real(PriorPiMean)},
      {"priorpin", real(PriorPiN)},
      {"priorga", real(PriorGa)},
      {"priorgb", real(PriorGb)},
      {"priorpsia", real(PriorPsia)},
      {"priorpsib", real(PriorPsib)},
      {"priorsurvivalpsia", real(PriorSurvivalPsia)},
      {"priorsurvivalpsib", real(PriorSurvivalPsib)},
      {"priortaudesigna", real(PriorTauDesigna)},
      {"priortaudesignb", real(PriorTauDesignb)},
      {"priortauresponsebinarya", real(PriorTauResponseBinarya)},
      {"priortauresponsebinaryb", real(PriorTauResponseBinaryb)},
      {"priortauresponsecategoricala", real(PriorTauResponseCategoricala)},
      {"priortauresponsecategoricalb", real(PriorTauResponseCategoricalb)},
      {"priortauresponsesurvivala", real(PriorTauResponseSurvivala)},
      {"priortauresponsesurvivalb", real(PriorTauResponseSurvivalb)},
      {"priortauresponsecontinuousa", real(PriorTauResponseContinuousa)},
      {"priortauresponsecontinuousb", real(PriorTauResponseContinuousb)},
      {"priortaulatenta", real(PriorTauLatenta)},
      {"priortaulatentb", real(PriorTauLatentb)},
      {"prioralphaa", real(PriorAlphaa)},
      {"prioralphab", real(PriorAlphab)},
      {"priorinterceptmean", real(PriorInterceptMean)},
      {"priorsurvivalmean", real(PriorSurvivalMean)},
      {"priorcontinuousmean", real(PriorContinuousMean)},
      {"priorinterceptvar", real(PriorInterceptVar)},
      {"priorsurvivalvar", real(PriorSurvivalVar)},
      {"priorcontinuousvar", real(PriorContinuousVar)},
      {"alpha", real(alpha)},
      {"alphax", real(alphaX)},
      {"inclusionmethod", integer(InclusionMethod)},
      {"nongaussianfactors", integer(NonGaussianFactors)},
      {"inversewishartt0", real(InverseWishartt0)},
      {"nvariables", integer(NVariables)},
      {"seed", integer(Seed)},
      {"checkpoint", integer(Checkpoint)},
      {"chains", integer(Chains)},
      {"threads", integer(Threads)},
      {"sharerows", integer(ShareRows)},
      {"factorswaps", integer(FactorSwaps)},
  };

  // getline has no length limit, so a long line is read whole.
  std::istringstream in(text);
  std::string raw;
  while (std::getline(in, raw)) {
    const std::string line = trim(raw);
    if (line.empty() || line[0] == '#') continue;
    const std::size_t eq = line.find('=');
    // A line without "=" ("nMCSamples 3") would otherwise leave its setting
    // at the default without a word.
    if (eq == std::string::npos) {
      std::cout << "Invalid Parameter!" << std::endl << Echo(raw) << std::endl;
      return false;
    }
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (key.empty() && value.empty()) continue;
    if (key.empty() || value.empty()) {
      std::cout << "Invalid Parameter!" << std::endl << Echo(raw) << std::endl;
      return false;
    }
    const auto entry = keys.find(ToLower(key));
    if (entry == keys.end()) {
      std::cout << "Unknown Parameter" << std::endl << Echo(raw) << std::endl;
      const std::string nearest = NearestKey(key, keys);
      if (!nearest.empty()) std::cout << "Did you mean " << nearest << "?" << std::endl;
      return false;
    }
    entry->second(key, value);
    mWritten[ToLower(key)] = value;
  }

  const long long nH = static_cast<long long>(NDesignVariables) + NControlVariables;
  if (nH < INT_MIN || nH > INT_MAX) {
    Fail("NDesignVariables plus NControlVariables in " + name + " is out of range");
  }
  NDesignVariables = static_cast<int>(nH);

  if (DataFile.empty()) {
    std::cout << "The parameter file " << Echo(name) << " names no DataFile" << std::endl;
    return false;
  }
  return true;
}

std::string Model::Written(const std::string& key) const {
  const auto entry = mWritten.find(ToLower(key));
  return entry == mWritten.end() ? std::string() : entry->second;
}

bool Model::Save(const std::string& name) const {
  // A link in its place is replaced, never written through: the file it
  // names may be anyone's.
  struct stat st {};
  if (lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) unlink(name.c_str());
  std::ofstream out(name, std::ios::trunc);
  if (!out) {
    std::cout << "Failed to create file!" << std::endl;
    return false;
  }
  Write(out);
  // A full disk shows only when the buffered text is written out; a file cut
  // short must not be reported as written.
  out.close();
  if (!out) {
    std::cout << "Failed to write file " << name << std::endl;
    return false;
  }
  return true;
}

void Model::Write(std::ostream& out) const {
  auto file = [&out](const char* key, const std::string& value) {
    if (value.empty()) {
      out << '#' << key << " = \n";
    } else {
      out << key << " = " << value << '\n';
    }
  };

  out << "#Version 2.0\n"
      << "\n"
      << "#data section\n"
      << "NObservations = " << NObservations << '\n'
      << "NVariables = " << NVariables << '\n'
      << "NBinaryResponses = " << NBinaryResponses << '\n'
      << "NCategoricalResponses = " << NCategoricalResponses << '\n'
      << "NSurvivalResponses = " << NSurvivalResponses << '\n'
      << "NContinuousResponses = " << NContinuousResponses << '\n';
  if (!Responses.empty()) out << "Responses = " << Responses << '\n';
  out
      // The member holds the design columns; the file holds the design
      // variables without the control variables.
      << "NDesignVariables = "
      << static_cast<long long>(NDesignVariables) - NControlVariables << '\n'
      << "NControlVariables = " << NControlVariables << '\n'
      << "NLatentFactors = " << NLatentFactors << '\n';
  file("DataFile", DataFile);
  file("HFile", HFile);
  file("ResponseMaskFile", ResponseMaskFile);
  file("XMaskFile", XMaskFile);
  out << "\n"
      << "#prior section\n"
      << "#model specification\n"
      << "ShapeOfB = " << ShapeOfB << '\n';
  if (!Anchors.empty()) out << "Anchors = " << Anchors << '\n';
  out << "\n"
      << "NonGaussianFactors = " << NonGaussianFactors << '\n'
      << "PriorPiStandard = " << PriorPiStandard << '\n'
      << "InverseWishart = " << InverseWishart << '\n'
      << "GPrior = " << GPrior << '\n';
  if (FactorSwaps != 0) out << "FactorSwaps = " << FactorSwaps << '\n';
  out
      << "InverseWishartt0 = " << InverseWishartt0 << '\n'
      << "#prior Psi\n"
      << "PriorPsia = " << PriorPsia << '\n'
      << "PriorPsib = " << PriorPsib << '\n'
      << "PriorSurvivalPsia = " << PriorSurvivalPsia << '\n'
      << "PriorSurvivalPsib = " << PriorSurvivalPsib << '\n'
      << "\n"
      << "#prior Rho\n"
      << "PriorRhoMean = " << PriorRhoMean << '\n'
      << "PriorRhoN = " << PriorRhoN << '\n'
      << "\n"
      << "#prior g\n"
      << "PriorGa = " << PriorGa << '\n'
      << "PriorGb = " << PriorGb << '\n'
      << "\n"
      << "#prior Pi\n"
      << "PriorPiMean = " << PriorPiMean << '\n'
      << "PriorPiN = " << PriorPiN << '\n'
      << "\n"
      << "#prior Tau\n"
      << "PriorTauDesigna = " << PriorTauDesigna << '\n'
      << "PriorTauDesignb = " << PriorTauDesignb << '\n'
      << "\n"
      << "PriorTauResponseBinarya = " << PriorTauResponseBinarya << '\n'
      << "PriorTauResponseBinaryb = " << PriorTauResponseBinaryb << '\n'
      << "\n"
      << "PriorTauResponseCategoricala = " << PriorTauResponseCategoricala << '\n'
      << "PriorTauResponseCategoricalb = " << PriorTauResponseCategoricalb << '\n'
      << "\n"
      << "PriorTauResponseSurvivala = " << PriorTauResponseSurvivala << '\n'
      << "PriorTauResponseSurvivalb = " << PriorTauResponseSurvivalb << '\n'
      << "\n"
      << "PriorTauResponseContinuousa = " << PriorTauResponseContinuousa << '\n'
      << "PriorTauResponseContinuousb = " << PriorTauResponseContinuousb << '\n'
      << "\n"
      << "PriorTauLatenta = " << PriorTauLatenta << '\n'
      << "PriorTauLatentb = " << PriorTauLatentb << '\n'
      << "\n"
      << "#priors on Intercept\n"
      << "PriorInterceptMean = " << PriorInterceptMean << '\n'
      << "PriorSurvivalMean = " << PriorSurvivalMean << '\n'
      << "PriorContinuousMean = " << PriorContinuousMean << '\n'
      << "PriorInterceptVar = " << PriorInterceptVar << '\n'
      << "PriorSurvivalVar = " << PriorSurvivalVar << '\n'
      << "PriorContinuousVar = " << PriorContinuousVar << '\n'
      << "\n"
      << "#evolving mode section\n"
      << "Evol = " << Evol << '\n'
      << "EvolVarIn = " << EvolVarIn << '\n';
  file("EvolVarInFile", EvolVarInFile);
  out << "EvolIncludeVariableThreshold = " << EvolIncludeVariableThreshold << '\n'
      << "EvolExcludeVariableThreshold = " << EvolExcludeVariableThreshold << '\n'
      << "EvolIncludeFactorThreshold = " << EvolIncludeFactorThreshold << '\n'
      << "EvolMiniumVariablesInFactor = " << EvolMiniumVariablesInFactor << '\n'
      << "EvolMaximumFactors = " << EvolMaximumFactors << '\n'
      << "EvolMaximumVariables = " << EvolMaximumVariables << '\n'
      << "EvolMaximumVariablesPerIteration = " << EvolMaximumVariablesPerIteration << '\n'
      << "InclusionMethod = " << InclusionMethod << '\n'
      << "\n"
      << "#mcmc section\n"
      << "Burnin = " << Burnin << '\n'
      << "Burnin_Select = " << Burnin_Select << '\n'
      << "nMCSamples = " << nMCSamples << '\n'
      << "nMCSamples_Select = " << nMCSamples_Select << '\n'
      << "History = " << History << '\n'
      << "\n"
      << "#monitoring section\n"
      << "PrintIteration = " << PrintIteration << '\n'
      << "\n"
      << "#DP parameters\n"
      << "alpha = " << alpha << '\n'
      << "alphaX = " << alphaX << '\n'
      << "PriorAlphaa = " << PriorAlphaa << '\n'
      << "PriorAlphab = " << PriorAlphab << '\n';
}
