// Temporary definitions until the sampler's updates land.
#include "sampler/kova.h"

void Kova::Initialise(Model&, int) {}
void Kova::Iterate(int, int, int, int, double, int, int, int, int) {}
void Kova::SampleB(int, int, int, int, int, int) {}
void Kova::SampleBij(int, int, double, int, double, double&, double, double&, int, int, int, int,
                     int, int) {}
