// A second sampler built for one scoring call: its data block holds the
// response rows, the working model's variables and every candidate; its
// factors are held at the main fit's posterior means (entered as design
// columns), so each candidate is regressed, under the sparsity prior, on
// the current model's factors. Only loadings, variances and masked X values
// are drawn.
#pragma once

#include "sampler/kova.h"

class KovaScreener : public Kova {
 public:
  KovaScreener() = default;
  virtual ~KovaScreener() = default;

  // The screener's data come from SetData; reading files is an error.
  void LoadData(Model& model) override;
  bool SetData(const Array2D<double>& allData, const Array2D<double>& allXMask,
               const Array1D<int>& candidate, const Array2D<double>& F,
               const Array1D<double>& weights, int q, const Array1D<int>& variablesIn, int p,
               bool xMask);
  int InitResponse(int nB, int nC, int nS, int nT, int nExtra);
  using Kova::Initialise;
  // Starts from the main sampler's posterior summary.
  virtual void Initialise(Model& model, Kova& main);
  // The short screening chain and its summary.
  void Run(Model& model);
};
