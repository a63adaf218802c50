/*
 * Turns the Responses setting, a comma-separated list of NAME:KIND entries, into response records
 * grouped by kind, and derives the four response counts of the Model from it. The text is split at
 * commas, then at colons, and each kind word is looked up in one table that also supplies the
 * names used in messages. Malformed or contradictory input ends in Fail with a message quoting the
 * entry. Blanks are not stripped here, so the text must arrive trimmed, as Model::Load stores it.
 */
#include "settings/responses.h"

#include <algorithm>
#include <set>
#include <sstream>

#include "settings/model.h"
#include "util/error.h"
#include "util/util.h"

namespace {

// A name as a message quotes it.
std::string Quoted(const std::string& text) { return "'" + Echo(text) + "'"; }

struct KindName {
  const char* name;
  ResponseKind kind;
  const char* count;
};

// TakeCountsFromResponses pairs these entries by position with its array of counts, so both must
// keep the same order.
constexpr KindName kKinds[] = {
    {"binary", ResponseKind::kBinary, "NBinaryResponses"},
    {"categorical", ResponseKind::kCategorical, "NCategoricalResponses"},
    {"survival", ResponseKind::kSurvival, "NSurvivalResponses"},
    {"continuous", ResponseKind::kContinuous, "NContinuousResponses"}};

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, sep)) parts.push_back(part);
  // getline reports no empty part after a final separator: "a:" would give just "a", and the
  // missing kind would go unnoticed. Empty text still gives no parts.
  if (!text.empty() && text.back() == sep) parts.emplace_back();
  return parts;
}

const char* kHowTo =
    "write NAME:KIND, ... with KIND binary, categorical, survival or continuous (a survival "
    "response may add :CENSORING_ROW)";

ResponseKind KindOf(const std::string& entry, const std::string& kind) {
  const std::string lower = Model::ToLower(kind);
  std::string nearest;
  // Only a distance of 1 or 2 earns a suggestion: "binry" is 1 away from binary. On a tie the
  // earlier table entry stays.
  std::size_t best = 3;
  for (const KindName& k : kKinds) {
    if (lower == k.name) return k.kind;
    const std::size_t d = util::EditDistance(lower, k.name);
    if (d < best) {
      best = d;
      nearest = k.name;
    }
  }
  Fail("Responses: " + Quoted(entry) + " has the kind " + Quoted(kind) +
       (nearest.empty() ? std::string() : " (did you mean " + nearest + "?)") +
       "; the kinds are binary, categorical, survival and continuous");
}

}  // namespace

std::vector<NamedResponse> ParseResponses(const std::string& text) {
  std::vector<NamedResponse> named;
  // Names and censoring rows share one set, so "os:survival:event,event:binary" is refused, as is
  // a response that is its own censoring row. The comparison is case-sensitive, unlike that of
  // kinds.
  std::set<std::string> rows;
  for (const std::string& entry : Split(text, ',')) {
    const std::vector<std::string> parts = Split(entry, ':');
    if (entry.empty()) Fail("Responses = " + Quoted(text) + " has an empty entry: " + kHowTo);
    if (parts.size() < 2 || parts.size() > 3 || parts[0].empty() || parts[1].empty() ||
        (parts.size() == 3 && parts[2].empty()))
      Fail("Responses: " + Quoted(entry) + " is not NAME:KIND; " + kHowTo);
    NamedResponse r;
    r.name = parts[0];
    r.kind = KindOf(entry, parts[1]);
    if (parts.size() == 3) {
      if (r.kind != ResponseKind::kSurvival)
        Fail("Responses: " + Quoted(entry) +
             " names a censoring row, which only a survival response has");
      r.status = parts[2];
    }
    for (const std::string* row : {&r.name, &r.status}) {
      if (row->empty()) continue;
      if (!rows.insert(*row).second)
        Fail("Responses names the row " + Quoted(*row) +
             " twice: each row of the table is one response, or one response's censoring row");
    }
    named.push_back(r);
  }
  // Groups the responses by the numeric value of their kind; being stable, the sort keeps the
  // written order within a kind.
  std::stable_sort(named.begin(), named.end(), [](const NamedResponse& a, const NamedResponse& b) {
    return static_cast<int>(a.kind) < static_cast<int>(b.kind);
  });
  return named;
}

int CountStatusRows(const std::vector<NamedResponse>& responses) {
  return static_cast<int>(std::count_if(responses.begin(), responses.end(),
                                        [](const NamedResponse& r) { return !r.status.empty(); }));
}

void TakeCountsFromResponses(Model& model) {
  if (model.Responses.empty()) return;
  const std::vector<NamedResponse> named = ParseResponses(model.Responses);
  int* counts[] = {&model.NBinaryResponses, &model.NCategoricalResponses,
                   &model.NSurvivalResponses, &model.NContinuousResponses};
  for (std::size_t k = 0; k < 4; ++k) {
    const int n = static_cast<int>(std::count_if(named.begin(), named.end(),
                                                 [&](const NamedResponse& r) {
                                                   return r.kind == kKinds[k].kind;
                                                 }));
    // A count of 0 passes as not given, and one that agrees is accepted, so a second call changes
    // nothing. "AML:binary,os:survival:event" gives 1, 0, 1, 0; with NBinaryResponses = 2 it
    // fails.
    if (*counts[k] != 0 && *counts[k] != n) {
      std::ostringstream line;
      line << "Responses names " << n << " " << kKinds[k].name << " response"
           << (n == 1 ? "" : "s") << ", but the parameter file sets " << kKinds[k].count << " = "
           << *counts[k] << ": leave the response counts out (or at 0) when Responses names the "
           << "rows";
      Fail(line.str());
    }
    *counts[k] = n;
  }
}
