#include "data/kovadata.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include <sys/stat.h>

#include "util/error.h"

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The whitespace-separated tokens of a file, read in blocks: a data file of
// 10,000 x 500 numbers is larger as text than as numbers, so it is never held
// whole. A UTF-8 byte-order mark at the start is not part of the tokens.
class TokenStream {
 public:
  explicit TokenStream(const std::string& name) : mName(name), mIn(name, std::ios::binary) {
    if (!mIn) Fail("Failed to open the file " + Echo(name));
    mBuffer.resize(1 << 20);
    Fill();
    KovaData::CheckNotUtf16(name, mBuffer.data(), mEnd);
    if (mEnd - mPos >= 3 && mBuffer.compare(0, 3, "\xEF\xBB\xBF") == 0) mPos = 3;
  }

  // The next token and the line it starts on; false at the end of the file.
  bool Next(std::string& token, long& line) {
    for (;;) {
      while (mPos < mEnd && IsSpace(mBuffer[mPos])) {
        if (mBuffer[mPos] == '\n') ++mLine;
        ++mPos;
      }
      if (mPos < mEnd) break;
      if (!Fill()) return false;
    }
    line = mLine;
    token.clear();
    for (;;) {
      const std::size_t start = mPos;
      while (mPos < mEnd && !IsSpace(mBuffer[mPos])) ++mPos;
      token.append(mBuffer, start, mPos - start);
      // A token that runs to the end of the block goes on in the next one.
      if (mPos < mEnd || !Fill()) return true;
    }
  }

 private:
  bool Fill() {
    mIn.read(&mBuffer[0], static_cast<std::streamsize>(mBuffer.size()));
    mEnd = static_cast<std::size_t>(mIn.gcount());
    mPos = 0;
    if (mIn.bad()) Fail("Failed to read the file " + Echo(mName));
    return mEnd > 0;
  }

  std::string mName;
  std::ifstream mIn;
  std::string mBuffer;
  std::size_t mPos = 0, mEnd = 0;
  long mLine = 1;
};

// Reads a file's tokens as numbers. Every token must be a finite decimal
// number: the format has no missing-value code, and one NaN would silently
// poison every posterior summary.
class NumberStream {
 public:
  explicit NumberStream(const std::string& name) : mName(name), mTokens(name) {}

  // Reads the next number; false at the end of the file.
  bool Next(double& value) {
    long line = 0;
    if (!mTokens.Next(mToken, line)) return false;
    ++mCount;
    double x = 0;
    const KovaData::Token read = KovaData::ReadNumber(
        mToken.data(), mToken.data() + mToken.size(), x);
    if (read == KovaData::Token::kNotNumber) {
      std::ostringstream text;
      text << "Invalid number '" << Echo(mToken) << "' in file " << Echo(mName) << " (number "
           << mCount << ", line " << line << ")";
      Fail(text.str());
    }
    // Sums of squares of such values overflow: the run could only end in inf
    // or NaN, so they are refused here with their place in the file.
    if (read == KovaData::Token::kTooLarge) {
      std::ostringstream text;
      text << "Number " << Echo(mToken) << " in file " << Echo(mName) << " (number " << mCount
           << ", line " << line << ") is too large: values must lie within +-1e100";
      Fail(text.str());
    }
    value = x;
    return true;
  }

  // Passes over the next k tokens without reading them as numbers: another
  // process reads them. False at the end of the file.
  bool Skip(Eigen::Index k) {
    long line = 0;
    for (Eigen::Index t = 0; t < k; ++t) {
      if (!mTokens.Next(mToken, line)) return false;
      ++mCount;
    }
    return true;
  }

 private:
  std::string mName;
  TokenStream mTokens;
  std::string mToken;
  long mCount = 0;
};

// Only a regular file is read as data: a FIFO without a writer would block
// for ever, /dev/zero never ends and a directory holds no numbers. Checked
// on the file's status, before it is opened.
void CheckRegular(const std::string& name, const struct stat& st) {
  if (S_ISDIR(st.st_mode))
    Fail("The file " + Echo(name) + " is a directory; only regular files are read as data");
  if (!S_ISREG(st.st_mode))
    Fail("The file " + Echo(name) +
         " is not a regular file (a device, FIFO or socket); only regular files are read as data");
}

// Whitespace-separated tokens in a file, without reading them as numbers.
Eigen::Index CountTokens(const std::string& name) {
  TokenStream tokens(name);
  std::string token;
  long line = 0;
  Eigen::Index n = 0;
  while (tokens.Next(token, line)) ++n;
  return n;
}

// A file of numbers holds exactly as many as its shape asks for: a short
// file leaves entries unread, and a longer one means that the shape the
// settings give is not the file's (NObservations one too small would read a
// 38-column file as rows of 37 and go on). Counted before anything is
// allocated, so a shape far larger than the file costs no memory.
void CheckCount(const std::string& name, Eigen::Index expected, const std::string& shape) {
  const Eigen::Index found = CountTokens(name);
  if (found == expected) return;
  std::ostringstream line;
  if (found < expected)
    line << "Not enough numbers to be read from " << Echo(name) << ": found " << found
         << ", expected " << expected << shape;
  else
    line << "Too many numbers in " << Echo(name) << ": found " << found << ", expected "
         << expected << shape;
  Fail(line.str());
}

std::string Shape(Eigen::Index rows, Eigen::Index cols) {
  return " (" + std::to_string(rows) + " rows x " + std::to_string(cols) + " columns)";
}

// The text of one appended block, so that it reaches the file in one write.
template <class T>
std::string BlockText(const T& a) {
  std::ostringstream out;
  KovaData::WriteData(out, a);
  return out.str();
}

}  // namespace

bool KovaData::LoadData(const std::string& name, Array2D<double>& a, Eigen::Index rows,
                        Eigen::Index cols) {
  std::cout << "Start loading file " << Echo(name) << " ..." << std::flush;
  CheckReadable(name);
  std::cout << " done" << std::endl;
  // Counted before anything is allocated, then read in a second pass.
  CheckCount(name, rows * cols, Shape(rows, cols));
  a.setZero(rows, cols);
  NumberStream numbers(name);
  for (Eigen::Index i = 0; i < rows; ++i) {
    for (Eigen::Index j = 0; j < cols; ++j) numbers.Next(a(i, j));
  }
  return true;
}

bool KovaData::LoadRows(const std::string& name, Array2D<double>& a, Eigen::Index rows,
                        Eigen::Index cols, Eigen::Index first, Eigen::Index count,
                        Eigen::Index lead) {
  std::cout << "Start loading file " << Echo(name) << " ..." << std::flush;
  CheckReadable(name);
  std::cout << " done" << std::endl;
  CheckCount(name, rows * cols, Shape(rows, cols));
  a.setZero(lead + count, cols);
  NumberStream numbers(name);
  for (Eigen::Index i = 0; i < lead; ++i)
    for (Eigen::Index j = 0; j < cols; ++j) numbers.Next(a(i, j));
  numbers.Skip((first - lead) * cols);
  for (Eigen::Index i = lead; i < lead + count; ++i)
    for (Eigen::Index j = 0; j < cols; ++j) numbers.Next(a(i, j));
  return true;
}

bool KovaData::LoadData(const std::string& name, Array1D<double>& v, Eigen::Index n) {
  CheckReadable(name);
  // A short weight file would leave observations without a weight.
  CheckCount(name, n, "");
  v.setZero(n);
  NumberStream numbers(name);
  for (Eigen::Index i = 0; i < n; ++i) numbers.Next(v(i));
  return true;
}

bool KovaData::LoadData(const std::string& name, Array1D<int>& v, Eigen::Index count,
                        Eigen::Index size) {
  if (count > size) {
    std::ostringstream line;
    line << "Cannot read " << count << " numbers from the file " << Echo(name)
         << " into a list of " << size;
    Fail(line.str());
  }
  v.setZero(size);
  if (count <= 0) return true;
  if (name.empty()) {
    for (Eigen::Index i = 0; i < count; ++i) v(i) = static_cast<int>(i + 1);
    return true;
  }
  CheckReadable(name);
  // A list: numbers after the first count are not looked at.
  const Eigen::Index found = CountTokens(name);
  if (found < count) {
    std::ostringstream line;
    line << "Failed to read the file " << Echo(name) << ": found " << found
         << ", expected at least " << count;
    Fail(line.str());
  }
  NumberStream numbers(name);
  for (Eigen::Index i = 0; i < count; ++i) {
    double x;
    numbers.Next(x);
    if (std::fabs(x) >= 2147483647.0) {
      Fail("Invalid index '" + std::to_string(x) + "' in file " + Echo(name));
    }
    v(i) = static_cast<int>(x);
  }
  return true;
}

void KovaData::CheckReadable(const std::string& name) {
  struct stat st;
  if (stat(name.c_str(), &st) != 0) Fail("Failed to open the file " + Echo(name));
  CheckRegular(name, st);
}

void KovaData::CheckNotUtf16(const std::string& name, const char* head, std::size_t n) {
  const auto byte = [head](std::size_t k) { return static_cast<unsigned char>(head[k]); };
  std::string how;
  if (n >= 2 && ((byte(0) == 0xff && byte(1) == 0xfe) || (byte(0) == 0xfe && byte(1) == 0xff))) {
    how = byte(0) == 0xff ? "it starts with the byte-order mark FF FE"
                          : "it starts with the byte-order mark FE FF";
  } else {
    // Without a mark: ASCII text in UTF-16 has a 0 byte beside every
    // character, which no text file of numbers or names has.
    const std::size_t pairs = std::min(n, kEncodingSample) / 2;
    std::size_t zeros[2] = {0, 0};
    for (std::size_t k = 0; k < 2 * pairs; ++k)
      if (byte(k) == 0) ++zeros[k % 2];
    if (pairs > 0 && (2 * zeros[0] > pairs || 2 * zeros[1] > pairs))
      how = "every other byte is 0";
  }
  if (how.empty()) return;
  Fail("The file " + Echo(name) + " is UTF-16 text (" + how +
       "): save it as UTF-8 or plain text");
}

KovaData::Token KovaData::ReadNumber(const char* begin, const char* end, double& x) {
  if (begin == end) return Token::kNotNumber;
  // strtod also accepts hexadecimal numbers, "inf" and "nan"; the format
  // does not.
  for (const char* p = begin; p < end; ++p) {
    const char c = *p;
    if ((c >= 'a' && c <= 'z' && c != 'e') || (c >= 'A' && c <= 'Z' && c != 'E'))
      return Token::kNotNumber;
  }
  char* stop = nullptr;
  const double v = std::strtod(begin, &stop);
  if (stop != end || !std::isfinite(v)) return Token::kNotNumber;
  if (std::fabs(v) > kLargestInput) return Token::kTooLarge;
  x = v;
  return Token::kNumber;
}

void KovaData::CheckRoom(const std::string& name, Eigen::Index numbers,
                         const std::string& what) {
  struct stat st;
  // A missing file is left to its reader, which reports it in its turn.
  if (stat(name.c_str(), &st) != 0) return;
  CheckRegular(name, st);
  // Each number takes at least one character and all but the last a
  // separator after it.
  const Eigen::Index room = (static_cast<Eigen::Index>(st.st_size) + 1) / 2;
  if (numbers <= room) return;
  std::ostringstream line;
  line << "The file " << Echo(name) << " (" << st.st_size << " bytes) is too small for the "
       << what << " numbers it should hold";
  Fail(line.str());
}

void KovaData::WriteData(std::ostream& out, const Array2D<double>& a) {
  for (Eigen::Index i = 0; i < a.rows(); ++i) {
    for (Eigen::Index j = 0; j < a.cols(); ++j) out << a(i, j) << '\t';
    out << '\n';
  }
  out << '\n';
}

void KovaData::WriteData(std::ostream& out, const Array1D<double>& v) {
  for (Eigen::Index i = 0; i < v.size(); ++i) out << v(i) << '\t';
  out << '\n';
}

void KovaData::SaveData(FileSet& set, const std::string& name, const Array2D<double>& a) {
  set.Write(name, [&a](std::ostream& out) { WriteData(out, a); });
}

void KovaData::SaveData(FileSet& set, const std::string& name, const Array1D<double>& v) {
  set.Write(name, [&v](std::ostream& out) { WriteData(out, v); });
}

bool KovaData::SaveData(const std::string& name, const Array2D<double>& a, int append) {
  if (append > 0) {
    AppendWhole(name, BlockText(a));
  } else {
    FileSet one;
    SaveData(one, name, a);
    one.Commit();
  }
  return true;
}

bool KovaData::SaveData(const std::string& name, const Array1D<double>& v, int append) {
  if (append > 0) {
    AppendWhole(name, BlockText(v));
  } else {
    FileSet one;
    SaveData(one, name, v);
    one.Commit();
  }
  return true;
}

Array1D<double> KovaData::Var(const Array2D<double>& a) {
  if (a.cols() < 2) {
    Fail("Cannot compute a sample variance from " + std::to_string(a.cols()) +
         " observation(s); at least two are needed");
  }
  // Shifting each row by its first value first leaves a constant row at
  // exactly 0: subtracting a rounded mean would leave about 1e-32, which
  // callers that treat a zero variance specially would not recognise.
  const Array2D<double> shifted = a.colwise() - a.col(0);
  const Array1D<double> mean = shifted.rowwise().mean();
  const double s1 = static_cast<double>(a.cols() - 1);
  return (shifted.colwise() - mean).rowwise().squaredNorm() / s1;
}
