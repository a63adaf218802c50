// TEMPORARY: placeholder definitions so that the library links until the
// screening sampler is merged; delete at merge.
#include "evo/kovascreener.h"

void KovaScreener::LoadData(Model&) {}
bool KovaScreener::SetData(const Array2D<double>&, const Array2D<double>&, const Array1D<int>&,
                           const Array2D<double>&, const Array1D<double>&, int,
                           const Array1D<int>&, int, bool) {
  return true;
}
int KovaScreener::InitResponse(int, int, int, int, int) { return 1; }
void KovaScreener::Initialise(Model&, Kova&) {}
void KovaScreener::Run(Model&) {}
