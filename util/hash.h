// FNV-1a, 64 bits: a checksum of the files kova writes for itself, so that a
// file cut short or altered by accident is refused rather than obeyed. Not a
// defence against a deliberate change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The sum of text, or of what came before it when `h` is that sum: a text
// summed piece by piece has the sum of the whole.
inline std::uint64_t Fnv1a(const char* text, std::size_t size,
                           std::uint64_t h = 1469598103934665603ull) {
  for (std::size_t k = 0; k < size; ++k) {
    h ^= static_cast<unsigned char>(text[k]);
    h *= 1099511628211ull;
  }
  return h;
}

inline std::uint64_t Fnv1a(const std::string& text) { return Fnv1a(text.data(), text.size()); }
