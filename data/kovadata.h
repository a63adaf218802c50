// Readers and writers of the program's numeric text files: whitespace-
// separated decimal numbers, read in row order against a shape the caller
// knows; written with six significant digits, every value followed by a tab.
// The readers and writers end the run themselves on failure.
#pragma once

#include <ostream>
#include <string>

#include "util/arrays.h"
#include "util/atomicfile.h"

class KovaData {
 public:
  virtual ~KovaData() = default;

  // Matrix reader: fills `a` as a rows x cols matrix; the file must hold
  // exactly rows x cols numbers.
  static bool LoadData(const std::string& name, Array2D<double>& a, Eigen::Index rows,
                       Eigen::Index cols);
  // The file's first `lead` rows, then rows first .. first + count - 1, into
  // `a` ((lead + count) x cols): the file is counted whole and the other
  // rows' numbers passed over unread, so that a process sharing the rows of
  // a fit holds only its own (and the response rows every process holds).
  static bool LoadRows(const std::string& name, Array2D<double>& a, Eigen::Index rows,
                       Eigen::Index cols, Eigen::Index first, Eigen::Index count,
                       Eigen::Index lead = 0);
  // Double vector reader: exactly n numbers.
  static bool LoadData(const std::string& name, Array1D<double>& v, Eigen::Index n);
  // Int vector reader: `size` entries, the first `count` read from the file
  // (truncated towards zero), or 1..count when the name is empty.
  static bool LoadData(const std::string& name, Array1D<int>& v, Eigen::Index count,
                       Eigen::Index size);

  // Ends the run when the file named cannot hold `numbers` numbers, or is
  // not a regular file, before anything is allocated for them; `what`
  // describes the count in the message ("NVariables x NObservations = ...").
  // A missing file passes: its reader reports it in the loading order.
  static void CheckRoom(const std::string& name, Eigen::Index numbers, const std::string& what);

  // Ends the run unless `name` is a regular file that exists, with the
  // readers' messages.
  static void CheckReadable(const std::string& name);

  // Ends the run when `head`, the first n bytes of the file `name`, are
  // UTF-16 text (a byte-order mark FF FE or FE FF, or a 0 byte in every
  // other place): its numbers and names would read as stray bytes.
  static void CheckNotUtf16(const std::string& name, const char* head, std::size_t n);
  // How many bytes of a file's start CheckNotUtf16 needs.
  static constexpr std::size_t kEncodingSample = 512;

  // What a token of an input file holds, by the one rule of every reader: a
  // finite decimal number (no hexadecimal, "inf" or "nan") within +-1e100.
  enum class Token { kNumber, kNotNumber, kTooLarge };
  // Reads [begin, end) into x; the character at `end` must not continue a
  // number (a separator, white space or the terminating zero).
  static Token ReadNumber(const char* begin, const char* end, double& x);

  // A file written afresh replaces the old one whole; an appended block
  // is added whole or not at all.
  static bool SaveData(const std::string& name, const Array2D<double>& a, int append = 0);
  static bool SaveData(const std::string& name, const Array1D<double>& v, int append = 0);
  // The same text as one file of a set that is replaced together.
  static void SaveData(FileSet& set, const std::string& name, const Array2D<double>& a);
  static void SaveData(FileSet& set, const std::string& name, const Array1D<double>& v);
  // The text layout: a matrix one row per line and an empty line after the
  // last; a vector on one line.
  static void WriteData(std::ostream& out, const Array2D<double>& a);
  static void WriteData(std::ostream& out, const Array1D<double>& v);

  // Sample variance (divisor s - 1) of each row of an r x s matrix.
  static Array1D<double> Var(const Array2D<double>& a);
};
