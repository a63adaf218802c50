#include "data/datatable.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <unordered_map>

#include "data/kovadata.h"
#include "util/error.h"

namespace {

// One cell of a line: its text without the whitespace around it and
// without its quotes. The text stays in the file's buffer, so that the
// millions of value cells of a large table cost no string each.
struct Cell {
  const char* begin;
  const char* end;
  bool escaped;  // holds "" pairs, each standing for one quote
};

std::string Text(const Cell& c) {
  std::string out;
  for (const char* p = c.begin; p < c.end; ++p) {
    out += *p;
    if (c.escaped && *p == '"') ++p;
  }
  return out;
}

// The first c in [p, e), or e.
const char* Find(const char* p, const char* e, char c) {
  if (p >= e) return e;
  const void* hit = std::memchr(p, c, static_cast<std::size_t>(e - p));
  return hit != nullptr ? static_cast<const char*>(hit) : e;
}

// The table's lines, each split into cells, read one at a time: a table of
// 20,000 genes is never held whole as text. The header line decides the
// separator for the whole file: a tab anywhere in it makes the table
// tab-separated (commas may then stand in names), otherwise commas separate.
class TableLines {
 public:
  explicit TableLines(const std::string& name) : mName(name) {
    // Checked before it is opened: opening a FIFO would wait for a writer.
    KovaData::CheckReadable(name);
    mIn.open(name, std::ios::binary);
    if (!mIn) Fail("Failed to open the file " + Echo(name));
    char head[KovaData::kEncodingSample];
    mIn.read(head, sizeof head);
    KovaData::CheckNotUtf16(name, head, static_cast<std::size_t>(mIn.gcount()));
    mIn.clear();
    mIn.seekg(0);
    SkipByteOrderMark();
  }

  // Splits the next line that is not blank into cells, which point into the
  // line and hold until the next call; false at the end.
  bool Next(std::vector<Cell>& cells) {
    while (std::getline(mIn, mText)) {
      ++mLine;
      const char* b = mText.data();
      const char* e = b + mText.size();
      if (IsBlank(b, e)) continue;
      if (mSep == 0) mSep = Find(b, e, '\t') < e ? '\t' : ',';
      Split(b, e, cells);
      return true;
    }
    if (mIn.bad()) Fail("Failed to read the file " + Echo(mName));
    return false;
  }
  // Line number (from 1) of the line that Next split last.
  long Line() const { return mLine; }
  void Rewind() {
    mIn.clear();
    mIn.seekg(0);
    mLine = 0;
    SkipByteOrderMark();
  }

 private:
  // A UTF-8 byte-order mark at the start is not part of the first name.
  void SkipByteOrderMark() {
    char mark[3];
    if (mIn.read(mark, 3) && std::memcmp(mark, "\xEF\xBB\xBF", 3) == 0) return;
    mIn.clear();
    mIn.seekg(0);
  }
  static bool IsBlank(const char* b, const char* e) {
    for (; b < e; ++b)
      if (!IsWhite(*b)) return false;
    return true;
  }
  static bool IsWhite(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
  }
  // Around a cell; the separator itself never is.
  bool IsSpace(char c) const { return c != mSep && IsWhite(c); }

  void Split(const char* b, const char* e, std::vector<Cell>& cells) {
    cells.clear();
    const char* p = b;
    for (;;) {
      while (p < e && IsSpace(*p)) ++p;
      Cell c{p, p, false};
      if (p < e && *p == '"') {
        const char* q = p + 1;
        for (;;) {
          q = Find(q, e, '"');
          if (q == e) Fail(Where() + " has a quoted cell that is not closed on its line");
          if (q + 1 < e && q[1] == '"') {
            c.escaped = true;
            q += 2;
            continue;
          }
          break;
        }
        c.begin = p + 1;
        c.end = q;
        p = q + 1;
        while (p < e && IsSpace(*p)) ++p;
        if (p < e && *p != mSep) Fail(Where() + " has text after the closing quote of a cell");
      } else {
        const char* t = Find(p, e, mSep);
        const char* r = t;
        while (r > p && IsSpace(r[-1])) --r;
        c.end = r;
        p = t;
      }
      cells.push_back(c);
      if (p >= e) return;
      ++p;  // past the separator: a line that ends with one has an empty last cell
    }
  }

  std::string Where() const {
    return "Line " + std::to_string(mLine) + " of the data table " + Echo(mName);
  }

  const std::string& mName;
  std::ifstream mIn;
  std::string mText;  // the current line
  long mLine = 0;
  char mSep = 0;
};

// What the cells of a table add up to, checked line by line before any
// value is read or anything is sized from it.
struct Layout {
  Eigen::Index rows = 0;
  // Cells of every variable row: its name and one value per observation.
  Eigen::Index width = 0;
  // Whether the header has a cell above the names column.
  bool corner = false;
};

Layout ScanLayout(const std::string& name, TableLines& lines) {
  std::vector<Cell> cells;
  if (!lines.Next(cells)) {
    Fail("The data table " + Echo(name) +
         " is empty: it needs a header row of observation names and a row per variable");
  }
  const Eigen::Index header = static_cast<Eigen::Index>(cells.size());
  const long headerLine = lines.Line();
  if (!lines.Next(cells))
    Fail("The data table " + Echo(name) + " has a header row but no variable row");
  Layout layout;
  layout.width = static_cast<Eigen::Index>(cells.size());
  layout.rows = 1;
  if (header == layout.width) {
    layout.corner = true;
  } else if (header != layout.width - 1) {
    std::ostringstream line;
    line << "The header of the data table " << Echo(name) << " (line " << headerLine << ") has "
         << header << " cells and its first variable row (line " << lines.Line() << ") "
         << layout.width
         << ": the header holds one name per observation, with or without a corner cell above "
            "the names column";
    Fail(line.str());
  }
  while (lines.Next(cells)) {
    const Eigen::Index width = static_cast<Eigen::Index>(cells.size());
    if (width != layout.width) {
      std::ostringstream line;
      line << "Line " << lines.Line() << " of the data table " << Echo(name) << " has " << width
           << " cells where the rows above have " << layout.width
           << ": every variable row holds its name and one value per observation";
      Fail(line.str());
    }
    ++layout.rows;
  }
  return layout;
}

enum class Value { kNumber, kMissing, kNotNumber, kTooLarge };

bool IsMissingMarker(const Cell& c) {
  const std::size_t length = static_cast<std::size_t>(c.end - c.begin);
  if (length == 0) return true;
  auto lower = [&](std::size_t k) {
    const char ch = c.begin[k];
    return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
  };
  if (length == 2) return lower(0) == 'n' && lower(1) == 'a';
  if (length == 3) return lower(0) == 'n' && lower(1) == 'a' && lower(2) == 'n';
  return false;
}

// The same numbers as the plain format; a quoted cell holding "" is text.
Value ReadValue(const Cell& c, double& x) {
  if (IsMissingMarker(c)) return Value::kMissing;
  if (c.escaped) return Value::kNotNumber;
  // The cell ends at a separator, a quote, white space or the end of the
  // line (its terminating zero), none of which continues a number.
  switch (KovaData::ReadNumber(c.begin, c.end, x)) {
    case KovaData::Token::kNumber:
      return Value::kNumber;
    case KovaData::Token::kTooLarge:
      return Value::kTooLarge;
    case KovaData::Token::kNotNumber:
      break;
  }
  return Value::kNotNumber;
}

}  // namespace

bool DataTable::IsTable(const std::string& name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  for (char& c : tail)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return tail == ".tsv" || tail == ".csv";
}

std::pair<Eigen::Index, Eigen::Index> DataTable::ReadShape(const std::string& name) {
  TableLines lines(name);
  const Layout layout = ScanLayout(name, lines);
  return {layout.rows, layout.width - 1};
}

void DataTable::Read(const std::string& name) {
  std::cout << "Start loading file " << Echo(name) << " ..." << std::flush;
  TableLines lines(name);
  std::cout << " done" << std::endl;
  const Layout layout = ScanLayout(name, lines);
  lines.Rewind();
  const Eigen::Index n = layout.width - 1;
  std::vector<Cell> cells;

  // Results are keyed by name: every name is present and used once.
  lines.Next(cells);
  mObservationNames.clear();
  std::unordered_map<std::string, Eigen::Index> seen;
  for (std::size_t k = layout.corner ? 1 : 0; k < cells.size(); ++k) {
    std::string s = Text(cells[k]);
    const Eigen::Index j = static_cast<Eigen::Index>(mObservationNames.size());
    std::ostringstream line;
    if (s.empty()) {
      line << "Observation " << j + 1 << " has no name in the header of the data table "
           << Echo(name) << " (line " << lines.Line() << ")";
      Fail(line.str());
    }
    const auto entry = seen.emplace(s, j);
    if (!entry.second) {
      line << "Observation name '" << Echo(s) << "' appears twice in the header of the data table "
           << Echo(name) << " (observations " << entry.first->second + 1 << " and " << j + 1 << ")";
      Fail(line.str());
    }
    mObservationNames.push_back(std::move(s));
  }

  mValues.setZero(layout.rows, n);
  mRowNames.clear();
  mMissing.clear();
  std::unordered_map<std::string, long> rowLines;
  for (Eigen::Index i = 0; i < layout.rows; ++i) {
    lines.Next(cells);
    std::string rowName = Text(cells[0]);
    std::ostringstream line;
    if (rowName.empty()) {
      line << "Line " << lines.Line() << " of the data table " << Echo(name)
           << " has no variable name in its first cell";
      Fail(line.str());
    }
    const auto entry = rowLines.emplace(rowName, lines.Line());
    if (!entry.second) {
      line << "Variable name '" << Echo(rowName) << "' appears twice in the data table "
           << Echo(name) << " (lines " << entry.first->second << " and " << lines.Line() << ")";
      Fail(line.str());
    }
    for (Eigen::Index j = 0; j < n; ++j) {
      const Cell& cell = cells[static_cast<std::size_t>(j + 1)];
      switch (ReadValue(cell, mValues(i, j))) {
        case Value::kNumber:
          break;
        case Value::kMissing:
          mMissing.emplace_back(i, j);
          break;
        case Value::kNotNumber:
          line << "Invalid value '" << Echo(Text(cell)) << "' in the data table " << Echo(name)
               << ": variable " << Echo(rowName) << ", observation "
               << Echo(mObservationNames[static_cast<std::size_t>(j)]) << " (line " << lines.Line()
               << ")";
          Fail(line.str());
        case Value::kTooLarge:
          line << "Number " << Echo(Text(cell)) << " in the data table " << Echo(name)
               << " (variable " << Echo(rowName) << ", observation "
               << Echo(mObservationNames[static_cast<std::size_t>(j)]) << ", line " << lines.Line()
               << ") is too large: values must lie within +-1e100";
          Fail(line.str());
      }
    }
    mRowNames.push_back(std::move(rowName));
  }
}
