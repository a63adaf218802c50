// Responses named by the data table's row names instead of counted from
// its first rows: "Responses = AML:binary, os_months:survival:os_event".
// A survival response may name a second row that says which of its times
// are censored (1 an event, 0 censored); that row is read into the
// response's mask and is not modelled.
#pragma once

#include <string>
#include <vector>

class Model;

enum class ResponseKind { kBinary, kCategorical, kSurvival, kContinuous };

struct NamedResponse {
  std::string name;
  ResponseKind kind = ResponseKind::kBinary;
  // The censoring row of a survival response; empty when it has none.
  std::string status;
};

// The entries of the Responses setting in the order the model takes its
// response rows: binary, categorical, survival, continuous, each kind in
// the order written. Ends the run with one line on a malformed entry, an
// unknown kind or a row named twice.
std::vector<NamedResponse> ParseResponses(const std::string& text);

// With Responses set, the response counts are the named rows'; a count the
// parameter file gives must agree (settings.txt writes both). Does nothing
// without Responses.
void TakeCountsFromResponses(Model& model);

// The number of censoring rows the setting names: rows of the table that
// are neither responses nor X variables.
int CountStatusRows(const std::vector<NamedResponse>& responses);
