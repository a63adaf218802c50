#include "util/error.h"

#include <cstdio>
#include <iostream>

namespace {

// Length of the well-formed UTF-8 character starting at text[i], or 0 when
// the bytes there are not one (overlong forms and surrogates included).
std::size_t Utf8Length(const std::string& text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b = byte(i);
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
  if (b >= 0xc2 && b <= 0xdf) {
    n = 2;
  } else if (b >= 0xe0 && b <= 0xef) {
    n = 3;
    if (b == 0xe0) lo = 0xa0;
    if (b == 0xed) hi = 0x9f;
  } else if (b >= 0xf0 && b <= 0xf4) {
    n = 4;
    if (b == 0xf0) lo = 0x90;
    if (b == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xbf) return 0;
  return n;
}

std::string& ThreadContext() {
  static thread_local std::string context;
  return context;
}

struct SweepMark {
  int sweep = 0;
  const char* update = nullptr;
};

SweepMark& ThreadSweep() {
  static thread_local SweepMark mark;
  return mark;
}

}  // namespace

void Fail(const std::string& line) {
  std::string text = ThreadContext() + line;
  SweepMark& mark = ThreadSweep();
  if (mark.update != nullptr) {
    text += " (at sweep " + std::to_string(mark.sweep) + ", in " + mark.update + ")";
    mark.update = nullptr;
  }
  // One write, so that the line stays whole beside other threads' lines.
  std::cout << text + "\n" << std::flush;
  throw ProgramExit{1};
}

void SetFailContext(const std::string& context) { ThreadContext() = context; }

const std::string& FailContext() { return ThreadContext(); }

void SetFailSweep(int sweep, const char* update) { ThreadSweep() = {sweep, update}; }

std::pair<int, const char*> FailSweep() { return {ThreadSweep().sweep, ThreadSweep().update}; }

std::string Echo(const std::string& text) {
  std::string out;
  std::size_t i = 0;
  // Cut on what is printed, so a run of escaped bytes stays as short.
  while (i < text.size() && out.size() < kEchoLength) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    std::size_t n = 1;
    if ((b >= 0x20 && b < 0x7f) || b == '\t') {
      out += text[i];
    } else if (b >= 0x80 && (n = Utf8Length(text, i)) > 0) {
      out.append(text, i, n);
    } else {
      n = 1;
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      out += hex;
    }
    i += n;
  }
  if (i < text.size()) out += "... (" + std::to_string(text.size()) + " bytes in all)";
  return out;
}
