// The data of one run: the data matrix (response rows first, categorical
// responses expanded into indicator rows, survival times as logarithms), the
// masks, the observation weights, the design matrix and the structure masks
// of the loadings.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "data/kovadata.h"
#include "settings/responses.h"
#include "util/arrays.h"

class DataTable;
class Model;

class KovaRawData : public KovaData {
 public:
  KovaRawData() = default;
  virtual ~KovaRawData() = default;

  // Reads the data file (rows x n) and reformats its responses; false when a
  // survival time of an included observation is not positive. A data table
  // (DataFile ending in .tsv or .csv) brings its names and its missing
  // cells, which the two mask readers below add to their masks.
  bool LoadDataXY(const std::string& name, int rows, int n, int nB, int nC, int nS, int nT);
  bool ReformatData(int nB, int nC, int nS, int nT);
  // Names y1.., x1.. and o1.. for a file of `rows` rows, nResponses of them
  // responses, and n observations.
  void SetDefaultNames(int rows, int nResponses, int n);
  // Name of data-file row r (responses first) and of observation j; a data
  // set built without names gets the default ones.
  std::string FileRowName(int r) const;
  std::string ObservationName(int j) const;

  bool InitialiseH(const std::string& name, int n, int nH, int control);
  bool InitialiseWeight(const std::string& name, int n);
  // Reads the response mask (all 0 without a file), hides the responses the
  // data table left missing, and checks that every observed binary response
  // of an included observation is 0 or 1.
  bool InitialiseYMask(const std::string& name);
  void CheckObservedBinary() const;
  // Expands a mask with one row per data-file response to the q rows.
  void ReformatYMask(const Array2D<double>& mask);
  // Reads the X mask and masks the X values the data table left missing;
  // without either there is no X mask.
  bool InitialiseXMask(const std::string& name);
  // Centres the data when there is no design column. A response row's mean
  // leaves out its hidden values, which are placeholders.
  void SubtractSampleMeans();
  // Weighted row means of mData over the included observations (m x 1);
  // hidden response values are left out here too.
  Array2D<double> RowMeanXY() const;
  // Fills masked X values of included observations with the row's mean.
  void InitiliseX();
  // Ends the run, before any sweep, when the evolutionary search would
  // find a row with fewer than two observed values for its regression on
  // the design columns; names the row.
  void CheckObservedForSearch(const Model& model) const;

  void SetBMasks(int shape, int newFactor);
  // Structure code of a loading: 2 free, 1 diagonal, 0 structural zero,
  // -1 frozen (flag set, response rows). On the latent columns the X rows
  // follow the anchor map: the anchor of latent factor t has its diagonal
  // on column t, is free on the latent columns before it and zero on those
  // after it; every other X row is free on every latent column.
  int GetBMask(int row, int col, int first, int flag) const;
  // Number of structurally zero rows in a column.
  int GetBMaskAddjust(int col, int first) const;

  // The anchor map: anchors[t] is the X variable (0-based among the X rows)
  // that anchors latent factor t. Empty, the default, X variable t anchors
  // latent factor t. The rows stay in file order either way, so the output
  // files keep the input's row order.
  void SetAnchors(const std::vector<int>& anchors);
  // The X variable that anchors latent factor t.
  int AnchorOf(int t) const;

  // The rows this process reads of a data file whose rows several processes
  // share: from data-file row mnFirstRow, mnOwnRows of them (0: all); the
  // X rows' structure follows their place in the file.
  Eigen::Index mnFirstRow = 0;
  Eigen::Index mnOwnRows = 0;
  // A process whose rows start after the response rows holds those too, as
  // its first mnLeadRows rows: copies of the first process's, which draws
  // them; its own rows follow (0 for the first process or a whole fit).
  Eigen::Index mnLeadRows = 0;

  Array2D<double> mData;
  Array2D<double> mCategories;
  Array2D<double> mYMask;
  Array2D<double> mXMask;
  bool mbXMask = false;
  int mnObservations = 0;
  int mnRows = 0;
  int mnResponses = 0;
  int mnBinary = 0;
  int mnCategorical = 0;
  int mnSurvival = 0;
  int mnContinuous = 0;
  Array2D<int> mCategoryRows;
  int mnExtraRows = 0;
  Array1D<double> mWeights;
  int mnExcluded = 0;
  Array2D<double> mH;
  int mnControl = 0;
  // Names of the data file's rows (responses first, one per response as the
  // file holds it, then the X variables) and of its observations: the
  // table's own when it has them, otherwise y1.., x1.. and o1...
  std::vector<std::string> mRowNames;
  std::vector<std::string> mObservationNames;
  // What centring subtracted from each modelled row (0 where nothing was):
  // the tables report responses on the scale of the data file.
  Array1D<double> mRowMeans;
  // The response rows as the data file holds them, before survival times
  // become log times and categorical codes indicator rows.
  Array2D<double> mRawResponses;
  // The cells the data table left empty or NA, as (data-file row,
  // observation): hidden or masked whatever the mask files say. Their
  // values in mData are placeholders that pass every check (1 for a
  // survival time, 0 elsewhere). Empty for a file in the plain format.
  std::vector<std::pair<Eigen::Index, Eigen::Index>> mTableMissing;
  // The data file when it was read as a table (messages name it), else empty.
  std::string mTableName;
  // The data file, for messages.
  std::string mDataFile;
  int mBShape = 0;
  int mbNewFactor = 0;
  // Latent factor -> anchoring X variable; empty for the first X variables.
  std::vector<int> mAnchors;
  // The responses the Responses setting names, in the model's order; set
  // before LoadDataXY, which then moves their rows to the front of a data
  // table and drops their censoring rows. Empty: the counts' first rows.
  std::vector<NamedResponse> mNamedResponses;
  // The data file's row (0-based) of each row as modelled; empty when the
  // rows keep the file's order. Messages quote the file's row numbers.
  std::vector<Eigen::Index> mFileRows;
  // (response row, observation) of each survival time its censoring row
  // marks as censored: the response mask holds 2 there.
  std::vector<std::pair<Eigen::Index, Eigen::Index>> mCensoredCells;

 private:
  // Moves the named responses' rows of `table` to its front, in the model's
  // order, reads and drops their censoring rows; the other rows keep their
  // order. Ends the run naming a row the table lacks or a bad status value.
  void ArrangeNamedRows(DataTable& table, const std::string& name);
  // The data file's row (0-based) of file row r as modelled.
  Eigen::Index FileRow(Eigen::Index r) const;
  // X variable -> the latent factor it anchors, or -1; empty with mAnchors.
  std::vector<int> mAnchoring;
  // Observations whose value of modelled row i enters its mean: the
  // included ones, less those whose response is hidden (missing; a censored
  // survival time is a recorded value and counts) or whose X value is masked.
  Eigen::Array<bool, 1, Eigen::Dynamic> Counted(Eigen::Index i) const;
  // Row i of mData as the data file holds it, for messages.
  std::string RowLabel(Eigen::Index i) const;
  // Data-file row r and observation j, with their names when the data file
  // was a table, for messages.
  std::string CellLabel(Eigen::Index r, Eigen::Index j) const;
  // The rows' names when the data file was a table (messages quote them),
  // else null: the default names y1.., x1.. would only repeat the number.
  const std::vector<std::string>* TableRowNames() const;
};

// In the header: the loadings pass asks it once for every loading.
inline int KovaRawData::GetBMask(int row, int col, int first, int flag) const {
  const int q = mnResponses;
  const int d = col - first;
  if (flag != 0 && row < q) return -1;
  if (mBShape == 0) return 2;
  if (row >= q && d >= q) {
    // An X row on a latent column: only an anchor has structure there.
    const int x = row - q + static_cast<int>(mnFirstRow - mnLeadRows);
    int t = x;
    if (!mAnchoring.empty()) t = x < static_cast<int>(mAnchoring.size()) ? mAnchoring[x] : -1;
    if (t < 0) return 2;
    const int column = d - q;
    return column == t ? 1 : column < t ? 2 : 0;
  }
  if (d == row) return 1;
  if (d < row) {
    const bool controlColumn = first - mnControl <= col && col < first;
    return (mBShape == 2 && mnControl > 0 && row < q && controlColumn) ? 0 : 2;
  }
  return (mBShape == 2 && row < q && d >= q) ? 2 : 0;
}
