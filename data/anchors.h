// The X variables that anchor the latent factors: the Anchors setting read
// against the data's variable names, or chosen from the data by a varimax-
// rotated principal component fit ("auto"), and the anchors a user should
// be warned of. The map only marks rows; the data keep the file's order.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

class KovaRawData;
class Model;

// Ends the run when the Anchors setting cannot apply to the run: the
// evolutionary search anchors its factors on its founders, and ShapeOfB = 0
// fixes no loading. Needs no data, so it comes before any file is read.
void CheckAnchorSettings(const Model& model);

// The anchor map (latent factor t -> X variable, 0-based among the X rows)
// that the Anchors setting asks for on the loaded data: empty for the
// default (the first X variables); for a list of names, the variables named,
// ending the run with one line on a name that is not exactly one X
// variable of its own; for "auto", AutoAnchors.
std::vector<int> ResolveAnchors(const Model& model, const KovaRawData& data);

// The k anchors "auto" chooses: the leading k principal components of the X
// rows, each row centred over its observed values among the included
// observations (a missing value counts as the row mean), rotated by
// varimax; component t, in decreasing order of the variance it carries,
// goes to the X variable with the largest absolute loading on it that an
// earlier component did not take.
std::vector<int> AutoAnchors(const KovaRawData& data, int k);

// The name of X variable x (0-based among the X rows).
std::string XVariableName(const KovaRawData& data, int x);

// One "Warning: ..." line for each of the k anchors of the map that is
// nearly constant (its standard deviation below kFlatAnchor times the
// median of the X variables') or whose name starts with a control probe's
// prefix that other X variables share (AFFX, ERCC-, control, ctrl); after
// kShownAnchorWarnings of them, one line counts the rest.
std::vector<std::string> AnchorWarnings(const KovaRawData& data, int k);
constexpr std::size_t kShownAnchorWarnings = 3;

// The standard deviation of each X variable over its observed values among
// the included observations, and their median: an X variable is nearly
// constant (Flat) when its deviation is below kFlatAnchor times the median.
// Anchors and the evolutionary search's default founders are checked so.
struct FlatCheck {
  std::vector<double> sd;
  double median = 0;
  bool Flat(int x) const;
};
FlatCheck NearlyConstantX(const KovaRawData& data);

// Below this fraction of the typical X variable's standard deviation (a
// ten-thousandth of its variance) an anchor's values are rounding noise
// at the two or three decimals expression files carry.
constexpr double kFlatAnchor = 0.01;
