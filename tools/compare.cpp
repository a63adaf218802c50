// kova-compare: reads a run's summary files next to the truth written by
// kova-simulate and reports how well the fit recovered it: how well the
// posterior inclusion probabilities separate the true non-zero X loadings
// from the zeros (ROC AUC), and how well the masked responses are predicted,
// beside a simple baseline (a regression on the top principal components of
// the X data) so that the figures have something to be measured against.
#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "settings/model.h"
#include "util/error.h"
#include "util/varimax.h"

namespace {

using Table = std::vector<std::vector<double>>;

// One row per non-empty line, as the summary and truth files are written.
Table ReadTable(const std::string& name) {
  std::ifstream in(name);
  if (!in) Fail("Failed to open the file " + name);
  Table t;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<double> row;
    double x;
    while (fields >> x) row.push_back(x);
    if (!row.empty()) t.push_back(row);
  }
  return t;
}

double Auc(const std::vector<double>& pos, const std::vector<double>& neg) {
  double wins = 0;
  for (double a : pos)
    for (double b : neg) wins += a > b ? 1.0 : (a == b ? 0.5 : 0.0);
  return wins / (static_cast<double>(pos.size()) * static_cast<double>(neg.size()));
}

double Correlation(const std::vector<double>& x, const std::vector<double>& y) {
  const double n = static_cast<double>(x.size());
  double mx = 0, my = 0;
  for (std::size_t i = 0; i < x.size(); ++i) mx += x[i] / n, my += y[i] / n;
  double sxy = 0, sxx = 0, syy = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    sxy += (x[i] - mx) * (y[i] - my);
    sxx += (x[i] - mx) * (x[i] - mx);
    syy += (y[i] - my) * (y[i] - my);
  }
  return sxy / std::sqrt(sxx * syy);
}

// The baseline's inputs: the scores of the observations on the top `k`
// principal components of the centred X rows, with a leading column of ones.
Eigen::MatrixXd PrincipalScores(const Table& data, int q, int k) {
  const Eigen::Index p = static_cast<Eigen::Index>(data.size()) - q;
  const Eigen::Index n = data.empty() ? 0 : static_cast<Eigen::Index>(data[0].size());
  Eigen::MatrixXd X(n, p);
  for (Eigen::Index i = 0; i < p; ++i)
    for (Eigen::Index j = 0; j < n; ++j) X(j, i) = data[static_cast<std::size_t>(q + i)][j];
  X.rowwise() -= X.colwise().mean();
  // The left singular vectors of X: its principal loadings U S with each
  // column brought to unit length (a component beyond the rank stays zero).
  const Eigen::Index use = std::min<Eigen::Index>(k, std::min(n, p));
  const Matrix L = PrincipalLoadings(X, static_cast<int>(use));
  Eigen::MatrixXd S(n, use + 1);
  S.col(0).setOnes();
  for (Eigen::Index c = 0; c < use; ++c) {
    const double norm = L.col(c).norm();
    S.col(c + 1) = norm > 0 ? Eigen::VectorXd(L.col(c) / norm) : Eigen::VectorXd::Zero(n);
  }
  return S;
}

// Logistic regression of the labels `y` (0/1) of the rows `train` of S, by
// Newton's method with a small ridge that keeps separable labels finite.
Eigen::VectorXd Logistic(const Eigen::MatrixXd& S, const std::vector<Eigen::Index>& train,
                         const std::vector<double>& y) {
  Eigen::VectorXd beta = Eigen::VectorXd::Zero(S.cols());
  for (int step = 0; step < 50; ++step) {
    Eigen::MatrixXd H = 1e-3 * Eigen::MatrixXd::Identity(S.cols(), S.cols());
    Eigen::VectorXd g = -1e-3 * beta;
    for (std::size_t t = 0; t < train.size(); ++t) {
      const auto x = S.row(train[t]).transpose();
      const double mu = 1 / (1 + std::exp(-x.dot(beta)));
      g += (y[t] - mu) * x;
      H += mu * (1 - mu) * x * x.transpose();
    }
    beta += H.ldlt().solve(g);
  }
  return beta;
}

int Run(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]) == "--help") {
    std::cout << "Usage: kova-compare DIR\n"
                 "Compares the summary files of a kova run in DIR with the truth that\n"
                 "kova-simulate wrote there.\n";
    return argc == 2 ? 0 : 1;
  }
  const std::string dir = std::string(argv[1]) + "/";
  Model model;
  if (!model.Load(dir + "parameters.txt")) Fail("Loading parameters file failed");
  const Table truth = ReadTable(dir + "true_loadings.txt");
  const Table bz = ReadTable(dir + "mBz.txt");
  const int p = static_cast<int>(truth.size());
  const int k = truth.empty() ? 0 : static_cast<int>(truth[0].size());
  const int m = static_cast<int>(bz.size());
  const int q = m - p;
  const int nH = model.NDesignVariables;

  std::vector<double> pos, neg;
  for (int i = 0; i < p; ++i)
    for (int t = 0; t < k && t < i; ++t)  // free loadings only: below the anchoring diagonal
      (truth[i][t] != 0 ? pos : neg).push_back(bz[q + i][nH + q + t]);
  std::cout << std::fixed << std::setprecision(3);
  if (!pos.empty() && !neg.empty())
    std::cout << "X loadings: ROC AUC of the inclusion probabilities = " << Auc(pos, neg) << " ("
              << pos.size() << " true non-zero, " << neg.size() << " true zero)\n";

  if (model.ResponseMaskFile.empty() || q == 0) return 0;
  const Table mask = ReadTable(dir + model.ResponseMaskFile);
  const int components = std::max(1, model.NLatentFactors);
  const Eigen::MatrixXd scores = PrincipalScores(ReadTable(dir + model.DataFile), q, components);
  const std::string baseline = "  baseline (" + std::string(components == 1 ? "a regression on the top principal component" : "a regression on the top " + std::to_string(components) + " principal components") + " of the X data): ";
  const Table responses = ReadTable(dir + "true_responses.txt");
  const Table z = ReadTable(dir + "mZ.txt");
  int zRow = 0;
  for (int r = 0; r < static_cast<int>(responses.size()); ++r) {
    const bool binary = r < model.NBinaryResponses;
    const bool categorical = !binary && r < model.NBinaryResponses + model.NCategoricalResponses;
    const bool survival = !binary && !categorical &&
                          r < model.NBinaryResponses + model.NCategoricalResponses +
                                  model.NSurvivalResponses;
    int levels = 1;
    if (categorical) {
      int top = 0;
      for (double v : responses[r]) top = std::max(top, static_cast<int>(v));
      levels = top;  // indicator rows of this response
    }
    std::vector<double> predicted, actual, trainY;
    std::vector<Eigen::Index> train, hidden;
    int correct = 0, count = 0;
    for (std::size_t j = 0; j < responses[r].size(); ++j) {
      const double seen = survival ? std::log(responses[r][j]) : responses[r][j];
      if (mask[r][j] != 1) {
        train.push_back(static_cast<Eigen::Index>(j));
        trainY.push_back(seen);
        continue;
      }
      hidden.push_back(static_cast<Eigen::Index>(j));  // only values that were hidden from the fit
      ++count;
      const double y = responses[r][j];
      if (binary) {
        correct += (z[zRow][j] > 0) == (y > 0.5);
      } else if (categorical) {
        int label = levels;
        for (int t = 0; t < levels; ++t)
          if (z[zRow + t][j] < 0) {
            label = t;
            break;
          }
        correct += label == static_cast<int>(y);
      } else {
        predicted.push_back(z[zRow][j]);
        actual.push_back(survival ? std::log(y) : y);
      }
    }
    const char* kind = binary ? "binary" : categorical ? "categorical" : survival ? "survival" : "continuous";
    if (count == 0) {
      std::cout << "Response " << r + 1 << " (" << kind << "): no masked value\n";
    } else if (binary || categorical) {
      std::cout << "Response " << r + 1 << " (" << kind << "): " << correct << " of " << count
                << " masked values predicted correctly (accuracy "
                << static_cast<double>(correct) / count << ")\n";
      if (binary && !train.empty()) {
        const Eigen::VectorXd beta = Logistic(scores, train, trainY);
        int right = 0;
        for (const Eigen::Index j : hidden)
          right += (scores.row(j).dot(beta) > 0) == (responses[r][static_cast<std::size_t>(j)] > 0.5);
        std::cout << baseline << right << " of " << count << " (accuracy "
                  << static_cast<double>(right) / count << ")\n";
      }
    } else {
      std::cout << "Response " << r + 1 << " (" << kind << "): correlation of predicted and true "
                << (survival ? "log times" : "values") << " over " << count
                << " masked values = " << Correlation(predicted, actual) << "\n";
      if (!survival && train.size() > static_cast<std::size_t>(scores.cols())) {
        Eigen::MatrixXd St(train.size(), scores.cols());
        Eigen::VectorXd yt(train.size());
        for (std::size_t t = 0; t < train.size(); ++t) {
          St.row(static_cast<Eigen::Index>(t)) = scores.row(train[t]);
          yt(static_cast<Eigen::Index>(t)) = trainY[t];
        }
        const Eigen::VectorXd beta = St.colPivHouseholderQr().solve(yt);
        std::vector<double> fitted;
        for (const Eigen::Index j : hidden) fitted.push_back(scores.row(j).dot(beta));
        std::cout << baseline << "correlation " << Correlation(fitted, actual) << "\n";
      }
    }
    zRow += categorical ? levels : 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const ProgramExit& e) {
    return e.code;
  }
}
