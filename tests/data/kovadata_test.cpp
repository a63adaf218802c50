// The numeric text files: reading against a known shape with any wrapping,
// the messages and exits of short, missing and malformed files, the exact
// text of the writers, and the row variance.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "data/kovadata.h"
#include "tests/failure.h"
#include "tests/tempdir.h"
#include "util/error.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;


}  // namespace

TEST(KovaData, MatrixReaderIgnoresWrapping) {
  const std::vector<std::string> texts = {
      "1 2 3 4 5 6\n",       "1 2 3\n4 5 6\n",       "  1\t2\n\n3 4\r\n5\n6",
      "\xEF\xBB\xBF" "1 2 3 4 5 6", "1e0 2.0 +3 4. .5e1 6", "1 2 3\n4 5 6",
  };
  Array2D<double> expected(2, 3);
  expected << 1, 2, 3, 4, 5, 6;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    TempDir dir;
    WriteFile("m.txt", text);
    Array2D<double> a;
    CaptureStdout();
    EXPECT_TRUE(KovaData::LoadData("m.txt", a, 2, 3));
    EXPECT_EQ(GetCapturedStdout(), "Start loading file m.txt ... done\n");
    EXPECT_EQ(a, expected);
  }

  TempDir dir;
  WriteFile("empty.txt", "");
  Array2D<double> a(4, 4);
  CaptureStdout();
  EXPECT_TRUE(KovaData::LoadData("empty.txt", a, 0, 3));
  GetCapturedStdout();
  EXPECT_EQ(a.rows(), 0);
  EXPECT_EQ(a.cols(), 3);
}

// A file of numbers holds exactly what its shape asks for; the line names
// the file and both counts. Surplus numbers mean a wrong shape, and are
// counted, not read, so a wrong token among them does not hide the count.
TEST(KovaData, ReadersEndTheRunOnShortLongOrMissingFiles) {
  TempDir dir;
  WriteFile("five.txt", "1 2 3\n4 5\n");
  WriteFile("seven.txt", "1 2 3\n4 5 6\n7 junk\n");
  WriteFile("one.txt", "7\n");
  Array2D<double> a;
  Array1D<double> v;
  Array1D<int> iv;
  EXPECT_EQ(Failure([&] { KovaData::LoadData("five.txt", a, 2, 3); }),
            "Start loading file five.txt ... done\nNot enough numbers to be read from five.txt: "
            "found 5, expected 6 (2 rows x 3 columns)\n");
  EXPECT_EQ(Failure([&] { KovaData::LoadData("seven.txt", a, 2, 3); }),
            "Start loading file seven.txt ... done\nToo many numbers in seven.txt: found 8, "
            "expected 6 (2 rows x 3 columns)\n");
  EXPECT_EQ(Failure([&] { KovaData::LoadData("five.txt", a, 1000000000, 1000000000); }),
            "Start loading file five.txt ... done\nNot enough numbers to be read from five.txt: "
            "found 5, expected 1000000000000000000 (1000000000 rows x 1000000000 columns)\n");
  EXPECT_EQ(Failure([&] { KovaData::LoadData("nope.txt", a, 2, 3); }),
            "Start loading file nope.txt ...Failed to open the file nope.txt\n");
  EXPECT_EQ(Failure([&] { KovaData::LoadData("five.txt", v, 6); }),
            "Not enough numbers to be read from five.txt: found 5, expected 6\n");
  EXPECT_EQ(Failure([&] { KovaData::LoadData("five.txt", v, 4); }),
            "Too many numbers in five.txt: found 5, expected 4\n");
  EXPECT_EQ(Failure([&] { KovaData::LoadData("nope.txt", v, 1); }),
            "Failed to open the file nope.txt\n");
  EXPECT_EQ(Failure([&] { KovaData::LoadData("one.txt", iv, 2, 5); }),
            "Failed to read the file one.txt: found 1, expected at least 2\n");
  EXPECT_EQ(Failure([&] { KovaData::LoadData("nope.txt", iv, 1, 5); }),
            "Failed to open the file nope.txt\n");
  const std::string tooMany = Failure([&] { KovaData::LoadData("five.txt", iv, 6, 5); });
  EXPECT_NE(tooMany.find("five.txt"), std::string::npos) << tooMany;
}

// Only regular files are read: a FIFO without a writer would block for
// ever, /dev/zero never ends. The room check refuses a shape the file's size
// cannot hold before anything is allocated for it; a missing file is left
// to its reader.
TEST(KovaData, OnlyRegularFilesOfRoomEnoughAreRead) {
  TempDir dir;
  std::filesystem::create_directory("dir.txt");
  ASSERT_EQ(mkfifo("fifo.txt", 0600), 0);
  WriteFile("six.txt", "1 2 3 4 5 6");  // 11 bytes: room for 6
  Array2D<double> a;
  Array1D<double> v;
  Array1D<int> iv;
  const std::string notRegular =
      " is not a regular file (a device, FIFO or socket); only regular files are read as data\n";
  EXPECT_EQ(Failure([&] { KovaData::LoadData("fifo.txt", a, 1, 1); }),
            "Start loading file fifo.txt ...The file fifo.txt" + notRegular);
  EXPECT_EQ(Failure([&] { KovaData::LoadData("/dev/zero", v, 1); }),
            "The file /dev/zero" + notRegular);
  EXPECT_EQ(Failure([&] { KovaData::LoadData("dir.txt", iv, 1, 1); }),
            "The file dir.txt is a directory; only regular files are read as data\n");

  CaptureStdout();
  KovaData::CheckRoom("six.txt", 6, "6");
  KovaData::CheckRoom("missing.txt", 1000000000000, "many");
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(Failure([&] { KovaData::CheckRoom("six.txt", 7, "NVariables x NObservations = 7"); }),
            "The file six.txt (11 bytes) is too small for the NVariables x NObservations = 7 "
            "numbers it should hold\n");
  EXPECT_EQ(Failure([&] { KovaData::CheckRoom("fifo.txt", 1, "1"); }),
            "The file fifo.txt" + notRegular);
}

// The format has no missing-value code: anything that is not a finite
// decimal number ends the run with the file and the token's position, and
// so does a number whose square would overflow the sums of a sweep.
TEST(KovaData, TokensThatAreNotFiniteNumbersAreRejected) {
  const std::vector<std::string> tokens = {"abc", "nan",  "NaN",   "inf", "-inf",  "1e999",
                                           "0x10", "1,5", "2.5.1", "1e",  "1e300", "-2e101"};
  for (const std::string& token : tokens) {
    SCOPED_TRACE(token);
    TempDir dir;
    WriteFile("m.txt", "1 2\n" + token + " 4\n");
    Array2D<double> a;
    Array1D<double> v;
    Array1D<int> iv;
    const bool tooLarge = token == "1e300" || token == "-2e101";
    const std::string line =
        tooLarge ? "Number " + token +
                       " in file m.txt (number 3, line 2) is too large: values must lie within "
                       "+-1e100\n"
                 : "Invalid number '" + token + "' in file m.txt (number 3, line 2)\n";
    EXPECT_EQ(Failure([&] { KovaData::LoadData("m.txt", a, 2, 2); }),
              "Start loading file m.txt ... done\n" + line);
    EXPECT_EQ(Failure([&] { KovaData::LoadData("m.txt", v, 4); }), line);
    EXPECT_EQ(Failure([&] { KovaData::LoadData("m.txt", iv, 3, 3); }), line);
  }
}

// A file saved as UTF-16 would read as numbers with stray 0 bytes between
// their digits; every reader names the file and the encoding instead, with
// or without a byte-order mark, in either byte order.
TEST(KovaData, Utf16FilesAreRefusedByEveryReader) {
  const auto utf16 = [](const std::string& text, bool big, const std::string& mark) {
    std::string out = mark;
    for (char c : text) {
      out += big ? std::string(1, '\0') + c : std::string(1, c) + '\0';
    }
    return out;
  };
  struct Case {
    const char* what;
    std::string text, how;
  };
  const std::vector<Case> cases = {
      {"little-endian with its mark", utf16("1 2\n3 4\n", false, "\xFF\xFE"),
       "it starts with the byte-order mark FF FE"},
      {"big-endian with its mark", utf16("1 2\n3 4\n", true, "\xFE\xFF"),
       "it starts with the byte-order mark FE FF"},
      {"little-endian without a mark", utf16("1 2\n3 4\n", false, ""), "every other byte is 0"},
      {"big-endian without a mark", utf16("1 2\n3 4\n", true, ""), "every other byte is 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteFile("u.txt", c.text);
    const std::string line =
        "The file u.txt is UTF-16 text (" + c.how + "): save it as UTF-8 or plain text\n";
    Array2D<double> a;
    Array1D<double> v;
    Array1D<int> iv;
    EXPECT_EQ(Failure([&] { KovaData::LoadData("u.txt", a, 2, 2); }),
              "Start loading file u.txt ... done\n" + line);
    EXPECT_EQ(Failure([&] { KovaData::LoadData("u.txt", v, 4); }), line);
    EXPECT_EQ(Failure([&] { KovaData::LoadData("u.txt", iv, 2, 4); }), line);
  }
}

// Files are read in blocks of 1 MiB: numbers that straddle a block's end,
// and the line numbers of messages past it, come out as from a small file.
TEST(KovaData, NumbersAcrossTheReadersBlocks) {
  const std::size_t block = 1 << 20;
  for (const std::size_t cut : {std::size_t{1}, std::size_t{4}, std::size_t{8}}) {
    SCOPED_TRACE(cut);
    TempDir dir;
    // Line 1: "7"; then blank lines up to `cut` bytes before the block's end,
    // where "-1234.5678" starts; then "2".
    std::string text = "\xEF\xBB\xBF" "7\n";
    text.append(block - cut - text.size(), '\n');
    // The line of "-1234.5678": one more than the newlines before it.
    const long line = static_cast<long>(text.size()) - 3;
    text += "-1234.5678 2\n";
    WriteFile("m.txt", text);
    Array2D<double> a;
    CaptureStdout();
    const bool read = KovaData::LoadData("m.txt", a, 3, 1);
    EXPECT_EQ(GetCapturedStdout(), "Start loading file m.txt ... done\n");
    ASSERT_TRUE(read);
    EXPECT_EQ(a(0, 0), 7);
    EXPECT_EQ(a(1, 0), -1234.5678);
    EXPECT_EQ(a(2, 0), 2);
    WriteFile("m.txt", text + "x\n");
    EXPECT_EQ(Failure([&] { KovaData::LoadData("m.txt", a, 4, 1); }),
              "Start loading file m.txt ... done\nInvalid number 'x' in file m.txt (number 4, line " +
                  std::to_string(line + 1) + ")\n");
  }
}

TEST(KovaData, VectorReaders) {
  TempDir dir;
  WriteFile("w.txt", "0 1\n0.5");
  Array1D<double> v;
  EXPECT_TRUE(KovaData::LoadData("w.txt", v, 3));
  EXPECT_EQ(v, (Array1D<double>(3) << 0, 1, 0.5).finished());

  // An empty name stands for the first count indices; a count of 0 reads
  // nothing, not even a missing file.
  struct Case {
    std::string name, text;
    Eigen::Index count, size;
    std::vector<int> expected;
  };
  const std::vector<Case> cases = {
      {"", "", 3, 5, {1, 2, 3, 0, 0}},
      {"v.txt", "2.9 7", 2, 5, {2, 7, 0, 0, 0}},
      {"v.txt", "-2.9 7 8", 1, 3, {-2, 0, 0}},
      {"missing.txt", "", 0, 2, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.text);
    if (!c.text.empty()) WriteFile(c.name, c.text);
    Array1D<int> iv;
    EXPECT_TRUE(KovaData::LoadData(c.name, iv, c.count, c.size));
    EXPECT_EQ(std::vector<int>(iv.data(), iv.data() + iv.size()), c.expected);
  }
}

TEST(KovaData, WritersProduceTheExactText) {
  TempDir dir;
  Array2D<double> m(2, 2);
  m << 1, 0.5, 2, 1e-9;
  EXPECT_TRUE(KovaData::SaveData("m.txt", m));
  EXPECT_EQ(ReadFile("m.txt"), "1\t0.5\t\n2\t1e-09\t\n\n");

  Array1D<double> v(6);
  v << 3, 4, 100, 1e9, 123456789, -0.0001234567;
  EXPECT_TRUE(KovaData::SaveData("v.txt", v));
  EXPECT_EQ(ReadFile("v.txt"), "3\t4\t100\t1e+09\t1.23457e+08\t-0.000123457\t\n");

  // Appending adds a block each time; without the flag the file is replaced.
  Array2D<double> row(1, 2);
  row << 1, 2;
  EXPECT_TRUE(KovaData::SaveData("h.txt", row, 1));
  EXPECT_TRUE(KovaData::SaveData("h.txt", row, 1));
  EXPECT_EQ(ReadFile("h.txt"), "1\t2\t\n\n1\t2\t\n\n");
  EXPECT_TRUE(KovaData::SaveData("h.txt", row, 0));
  EXPECT_EQ(ReadFile("h.txt"), "1\t2\t\n\n");
  EXPECT_TRUE(KovaData::SaveData("hv.txt", v.head(2).eval(), 1));
  EXPECT_TRUE(KovaData::SaveData("hv.txt", v.head(2).eval(), 1));
  EXPECT_EQ(ReadFile("hv.txt"), "3\t4\t\n3\t4\t\n");
}

TEST(KovaData, WritersEndTheRunWhenTheFileCannotBeWritten) {
  TempDir dir;
  std::filesystem::create_directory("taken");
  Array2D<double> m = Array2D<double>::Ones(2, 2);
  Array1D<double> v = Array1D<double>::Ones(2);
  EXPECT_EQ(Failure([&] { KovaData::SaveData("taken", m); }), "Failed to create file taken\n");
  EXPECT_EQ(Failure([&] { KovaData::SaveData("taken", v, 1); }), "Failed to create file taken\n");

  // A device is never written: only a regular file is replaced.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  EXPECT_EQ(Failure([&] { KovaData::SaveData("/dev/full", m); }),
            "Failed to create file /dev/full: it is not a regular file\n");
  EXPECT_EQ(Failure([&] { KovaData::SaveData("/dev/full", v, 1); }),
            "Failed to write file /dev/full: it is not a regular file\n");
}

TEST(KovaData, RowVariance) {
  Array2D<double> a(3, 4);
  a << 1, 2, 3, 4,
       2, 2, 2, 2,
       -1e6, 1e6, -1e6, 1e6;
  const Array1D<double> var = KovaData::Var(a);
  ASSERT_EQ(var.size(), 3);
  EXPECT_DOUBLE_EQ(var(0), 5.0 / 3);
  EXPECT_EQ(var(1), 0);
  EXPECT_DOUBLE_EQ(var(2), 4e12 / 3);
  // A constant row whose mean does not round back to its value is still 0.
  const Array2D<double> constant = Array2D<double>::Constant(2, 40, 0.7);
  EXPECT_EQ(KovaData::Var(constant).cwiseAbs().maxCoeff(), 0);

  const Array2D<double> column = Array2D<double>::Ones(3, 1);
  const std::string out = Failure([&] { KovaData::Var(column); });
  EXPECT_FALSE(out.empty());
}
