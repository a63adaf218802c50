/*
 * Recognises result names and paths by spelling alone; the disk is read only when the working
 * directory is scanned for chain directories. IsResultPath splits a path at its slashes and passes
 * the parts to the predicates for single names, which rest on exact lists or on a prefix, digits
 * and a suffix. No state is kept between calls.
 */
#include "util/resultfiles.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <initializer_list>

const char* const kDumpDirectory = "covariance-failure";

namespace {

bool IsOneOf(const std::string& name, std::initializer_list<const char*> names) {
  return std::any_of(names.begin(), names.end(), [&](const char* n) { return name == n; });
}

// "PREFIX<digits>SUFFIX" with at least one digit.
bool IsNumbered(const std::string& name, const std::string& prefix, const std::string& suffix) {
  // The length test comes first: it leaves room for a digit, so "A.txt" fails for prefix "A", and
  // keeps the subtraction in the suffix test from wrapping below zero.
  if (name.size() <= prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  const auto first = name.begin() + static_cast<std::ptrdiff_t>(prefix.size());
  const auto last = name.end() - static_cast<std::ptrdiff_t>(suffix.size());
  return std::all_of(first, last, [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

}  // namespace

bool IsResultSetName(const std::string& base) {
  static const std::initializer_list<const char*> kSummaries = {
      "mA", "mBz", "mF", "mPsi", "mTau", "mAlpha", "mG", "mPib", "mPostPib", "mZ", "mPib2", "mX", "mT"};
  static const std::initializer_list<const char*> kHistories = {
      "mA", "mF", "mPsi", "mTau", "mAlpha", "mPib", "mPostPib", "mZ", "mPib2", "mX"};
  for (const char* s : kSummaries)
    if (base == std::string(s) + ".txt") return true;
  // A shorter list than the summaries: "mG.txt" is accepted but "mG_Hist.txt" is not.
  for (const char* s : kHistories)
    if (base == std::string(s) + "_Hist.txt") return true;
  return IsOneOf(base, {"mVariablesIn.txt", "mExternalProb.txt", "loadings.tsv", "factors.tsv",
                        "responses.tsv", "variance.tsv", "layout.tsv", "settings.txt",
                        "external_prob.tsv", "variables_in.tsv", "diagnostics.tsv",
                        "kova.checkpoint", "posterior.draws"});
}

std::string ChainDirectoryName(int c) { return "chain" + std::to_string(c + 1); }

bool IsChainDirectoryName(const std::string& base) {
  // IsNumbered has already shown that a digit follows the five letters, so index 5 exists;
  // "chain0" and "chain01" are refused.
  return IsNumbered(base, "chain", "") && base[5] != '0';
}

std::vector<std::string> ChainDirectoriesHere() {
  std::vector<std::string> found;
  DIR* d = opendir(".");
  if (d == nullptr) return found;
  while (const dirent* e = readdir(d)) {
    struct stat st {};
    // lstat does not follow a link, so a link to a directory fails S_ISDIR.
    if (IsChainDirectoryName(e->d_name) && lstat(e->d_name, &st) == 0 && S_ISDIR(st.st_mode))
      found.push_back(e->d_name);
  }
  closedir(d);
  // The order is by characters, not by number: "chain10" comes before "chain2".
  std::sort(found.begin(), found.end());
  return found;
}

bool IsDumpName(const std::string& base) {
  // "T" cannot claim "Tau3.txt", since "au3" is not all digits.
  for (const char* prefix : {"A", "F", "Psi", "Tau", "T"})
    if (IsNumbered(base, prefix, ".txt")) return true;
  return IsOneOf(base, {"Pib.txt", "PostPib.txt", "X.txt"});
}

bool IsResultPath(const std::string& path) {
  // At most "chainN/DUMP/NAME": split into its parts, none empty, none a
  // step up or a repeat of "." that could lead elsewhere.
  std::string parts[4];
  int count = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    // Tested before the store, so a fourth part ends the split.
    if (count == 3) return false;
    parts[count++] = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // Refuses an absolute path, a doubled slash and a trailing one.
    if (parts[count - 1].empty()) return false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  const std::string& base = parts[count - 1];
  switch (count) {
    case 1:
      return IsResultSetName(base);
    case 2:
      if (parts[0] == kDumpDirectory) return IsDumpName(base);
      return IsChainDirectoryName(parts[0]) && IsResultSetName(base);
    default:
      return IsChainDirectoryName(parts[0]) && parts[1] == kDumpDirectory && IsDumpName(base);
  }
}
