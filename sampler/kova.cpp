#include "sampler/kova.h"

Kova::Kova() { Random::SeedFromClock(); }
