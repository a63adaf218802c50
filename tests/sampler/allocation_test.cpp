// A sweep must not touch the heap: its scratch is sized once per run. The
// allocator entry points of this test binary are replaced by counting ones,
// and the count must not move across sweeps after the first.
//
// Eigen allocates with malloc and the standard library with operator new,
// so both are counted. Under AddressSanitizer the sanitizer owns malloc; its
// allocation hook counts instead, and operator new (which calls malloc
// below) is counted through it.
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

#include "tests/sampler/sampler_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
#define KOVA_COUNT_WITH_SANITIZER_HOOK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KOVA_COUNT_WITH_SANITIZER_HOOK 1
#endif
#endif

namespace {

bool gCounting = false;
long gAllocations = 0;

inline void Count() {
  if (gCounting) ++gAllocations;
}

}  // namespace

#ifdef KOVA_COUNT_WITH_SANITIZER_HOOK
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, std::size_t),
    void (*free_hook)(const volatile void*));

namespace {

void OnMalloc(const volatile void*, std::size_t) { Count(); }
void OnFree(const volatile void*) {}

void StartCounting() {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
  (void)installed;
  gAllocations = 0;
  gCounting = true;
}

}  // namespace
#else
// glibc's own allocator under its internal names: every pointer handed out
// here is one glibc's free and realloc understand, and the other way round.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t size) noexcept {
  Count();
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) noexcept {
  Count();
  return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size) noexcept {
  Count();
  return __libc_realloc(p, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  Count();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** p, std::size_t alignment, std::size_t size) noexcept {
  Count();
  *p = __libc_memalign(alignment, size);
  return *p != nullptr || size == 0 ? 0 : ENOMEM;
}
void free(void* p) noexcept { __libc_free(p); }
}

namespace {

void StartCounting() {
  gAllocations = 0;
  gCounting = true;
}

}  // namespace
#endif

namespace {

long StopCounting() {
  gCounting = false;
  return gAllocations;
}

void* Allocate(std::size_t size) {
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* AllocateAligned(std::size_t size, std::align_val_t alignment) {
  const auto a = static_cast<std::size_t>(alignment);
  // aligned_alloc wants a size that is a multiple of the alignment.
  const std::size_t rounded = (size + a - 1) / a * a;
  if (void* p = std::aligned_alloc(a, rounded == 0 ? a : rounded)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new(std::size_t size, std::align_val_t a) { return AllocateAligned(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return AllocateAligned(size, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

using namespace testing_kova;

namespace {

struct AllocationCase {
  const char* name;
  StateSetup setup;
  // 0: Gaussian factors through Iterate; 1: the mixture through Iterate;
  // 2: the grouped factor update under the mixture, called directly.
  int update;
  // Allocations a step may make: none. Eigen packs the operands of a
  // matrix product on the stack up to 128 KB and on the heap above that, and
  // copies a strided vector operand likewise: the large states are sized so
  // that a product of the sweep left whole would cross that line (K x n and
  // K x m panels above it, columns of m rows longer than 16,384).
  long allowedPerStep;
  int gPrior = 0;  // through Iterate: the g-prior's factor update and scale move
  // Every loading put in before each step: these data leave few in, and the
  // factor update forms W Y by another path when most are in.
  bool denseLoadings = false;
};

void Step(Kova& K, const Model& model, const AllocationCase& c, int iteration) {
  const int k = model.NLatentFactors, nH = model.NDesignVariables;
  if (c.denseLoadings)
    for (double& a : K.mCurrent.mA.reshaped())
      if (a == 0) a = 0.1;
  if (c.update == 2) {
    K.SampleF(k, nH, &K.mDP, 0, iteration, 1);
    return;
  }
  K.Iterate(k, nH, model.PriorPiStandard, 0, model.alpha, c.update, 0, iteration, c.gPrior);
}

}  // namespace

// On one row thread and on two: the row passes' pool is started with the
// run, and a pass hands its blocks to it without allocating.
class SweepAllocation : public testing::TestWithParam<int> {};

TEST_P(SweepAllocation, NoHeapAllocationAfterTheFirstSweep) {
  StateSetup large;
  large.n = 600;
  large.p = 3000;
  large.k = 30;
  large.heldOut = 20;
  StateSetup tall;
  tall.n = 40;
  tall.p = 17000;
  tall.k = 4;
  const AllocationCase cases[] = {
      {"Gaussian factors", StateSetup(), 0, 0},
      {"mixture", StateSetup(), 1, 0},
      {"grouped factor update", StateSetup(), 2, 0},
      {"Gaussian factors, large", large, 0, 0},
      {"mixture, large", large, 1, 0},
      {"grouped factor update, large", large, 2, 0},
      {"mixture, g-prior", StateSetup(), 1, 0, 1},
      {"Gaussian factors, large, every loading in", large, 0, 0, 0, true},
      {"Gaussian factors, many rows", tall, 0, 0},
      {"mixture, many rows", tall, 1, 0},
      {"mixture, g-prior, many rows", tall, 1, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model model;
    auto kova = MakeSampler(model, c.setup);
    model.GPrior = c.gPrior;
    model.Threads = GetParam();
    Kova& K = *kova;
    K.Initialise(model, 0);
    ASSERT_EQ(K.RowThreads(), GetParam());
    int iteration = 1;
    Step(K, model, c, iteration++);

    const int steps = 5;
    StartCounting();
    for (int s = 0; s < steps; ++s) Step(K, model, c, iteration++);
    const long allocations = StopCounting();
    EXPECT_LE(allocations, steps * c.allowedPerStep);
  }
}

INSTANTIATE_TEST_SUITE_P(RowThreads, SweepAllocation, testing::Values(1, 2),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param) + "RowThreads";
                         });
