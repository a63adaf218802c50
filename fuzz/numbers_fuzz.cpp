// libFuzzer target of the numeric-file readers. The first byte picks the
// reader, the next two the shape it is told; the rest is the file. A read
// may fail with its message, never crash; what it reads is finite and
// within the accepted range, and a matrix written by the writer reads back
// as the same numbers to the writer's six digits.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "data/kovadata.h"
#include "fuzz/workdir.h"
#include "util/error.h"

namespace {

void Write(const std::string& name, const char* data, std::size_t size) {
  std::ofstream(name, std::ios::binary | std::ios::trunc)
      .write(data, static_cast<std::streamsize>(size));
}

template <class F>
bool Succeeds(F read) {
  try {
    return read();
  } catch (const ProgramExit&) {
    return false;
  }
}

template <class A>
void CheckRange(const A& a) {
  for (Eigen::Index i = 0; i < a.size(); ++i) {
    const double x = a.data()[i];
    if (!std::isfinite(x) || std::fabs(x) > kLargestInput) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::cout.setstate(std::ios::badbit);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const int reader = data[0] % 3;
  const Eigen::Index a = data[1] % 9, b = data[2] % 9;
  const std::string file = Path("numbers.txt");
  Write(file, reinterpret_cast<const char*>(data + 3), size - 3);

  if (reader == 0) {
    Array2D<double> m;
    if (!Succeeds([&] { return KovaData::LoadData(file, m, a, b); })) return 0;
    if (m.rows() != a || m.cols() != b) std::abort();
    CheckRange(m);
    std::ostringstream text;
    KovaData::WriteData(text, m);
    const std::string written = text.str();
    const std::string copy = Path("written.txt");
    Write(copy, written.data(), written.size());
    Array2D<double> back;
    if (!Succeeds([&] { return KovaData::LoadData(copy, back, a, b); })) std::abort();
    for (Eigen::Index i = 0; i < m.size(); ++i) {
      const double x = m.data()[i], y = back.data()[i];
      if (std::fabs(x - y) > 5e-6 * std::fabs(x)) std::abort();
    }
  } else if (reader == 1) {
    Array1D<double> v;
    if (!Succeeds([&] { return KovaData::LoadData(file, v, a); })) return 0;
    if (v.size() != a) std::abort();
    CheckRange(v);
  } else {
    Array1D<int> v;
    if (!Succeeds([&] { return KovaData::LoadData(file, v, a, b); })) return 0;
    if (v.size() != b) std::abort();
    for (Eigen::Index i = a; i < b; ++i)
      if (v(i) != 0) std::abort();
  }
  return 0;
}
