#include "data/datatable.h"

#include <algorithm>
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
  bool quoted;   // "" is a cell written empty on purpose, never a line's end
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
  // Text of the line that Next split last.
  const std::string& LineText() const { return mText; }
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
      Cell c{p, p, false, false};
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
        c.quoted = true;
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
  // Cells of every variable row that hold its name and one value per
  // observation; a separator ending every row leaves one more, empty.
  Eigen::Index width = 0;
  // Cells of the header that hold names, the corner cell's included.
  Eigen::Index header = 0;
  // Whether the header has a cell above the names column.
  bool corner = false;
};

// A line that ends with a separator has an empty last cell after it; one
// written "" is a value left empty on purpose.
bool EndsWithSeparator(const std::vector<Cell>& cells) {
  const Cell& last = cells.back();
  return cells.size() > 1 && !last.quoted && last.begin == last.end;
}

bool HasSpace(const std::string& text) { return text.find(' ') != std::string::npos; }

// The layout is decided from the header and the rows together, so that a
// table whose every line ends with a separator does not read its names one
// observation to the side of their values:
// - the header's empty last cell is a separator (an observation needs a name);
// - so is the rows' empty last cell when every row has one and the header
//   also ends with a separator, or when leaving it out makes the header fit;
//   otherwise it is an observation whose every value is missing;
// - a header as long as the rows has a corner cell, one cell shorter none.
Layout ScanLayout(const std::string& name, TableLines& lines) {
  std::vector<Cell> cells;
  if (!lines.Next(cells)) {
    Fail("The data table " + Echo(name) +
         " is empty: it needs a header row of observation names and a row per variable");
  }
  const Eigen::Index header = static_cast<Eigen::Index>(cells.size());
  const bool headerEnds = EndsWithSeparator(cells);
  const long headerLine = lines.Line();
  const bool headerSpaces = HasSpace(lines.LineText());
  if (!lines.Next(cells))
    Fail("The data table " + Echo(name) + " has a header row but no variable row");
  const long firstLine = lines.Line();
  const Eigen::Index width = static_cast<Eigen::Index>(cells.size());
  // Values separated by spaces, say, make every line a single cell, and the
  // table would have no observation at all.
  if (header == 1 && width == 1) {
    std::ostringstream line;
    line << "No tab was found in the data table " << Echo(name) << " (lines " << headerLine
         << " and " << firstLine
         << " hold no tab or comma): a data table is tab-separated (or comma-separated, as a "
            ".csv file), with a header row of observation names, then one row per variable "
            "starting with its name";
    if (headerSpaces || HasSpace(lines.LineText())) line << "; spaces do not separate cells";
    Fail(line.str());
  }
  bool rowsEnd = EndsWithSeparator(cells);
  Layout layout;
  layout.rows = 1;
  while (lines.Next(cells)) {
    const Eigen::Index w = static_cast<Eigen::Index>(cells.size());
    if (w != width) {
      std::ostringstream line;
      line << "Line " << lines.Line() << " of the data table " << Echo(name) << " has " << w
           << " cells where the rows above have " << width
           << ": every variable row holds its name and one value per observation";
      Fail(line.str());
    }
    rowsEnd = rowsEnd && EndsWithSeparator(cells);
    ++layout.rows;
  }

  layout.header = header - (headerEnds ? 1 : 0);
  const Eigen::Index extra = width - layout.header;
  const bool rowSeparator = rowsEnd && (headerEnds || extra == 1 || extra == 2);
  layout.width = width - (rowSeparator ? 1 : 0);
  if (layout.header == layout.width) {
    layout.corner = true;
  } else if (layout.header != layout.width - 1) {
    std::ostringstream line;
    line << "The header of the data table " << Echo(name) << " (line " << headerLine << ") has "
         << layout.header << " cells and its first variable row (line " << firstLine << ") "
         << layout.width
         << ": the header holds one name per observation, with or without a corner cell above "
            "the names column";
    if (headerEnds || rowSeparator) {
      line << " (an empty cell after a separator that ends "
           << (headerEnds && rowSeparator ? "the header and every row"
               : headerEnds               ? "the header"
                                          : "every row")
           << " is not counted)";
    }
    Fail(line.str());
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
  for (Eigen::Index k = layout.corner ? 1 : 0; k < layout.header; ++k) {
    std::string s = Text(cells[static_cast<std::size_t>(k)]);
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

void DataTable::KeepRows(const std::vector<Eigen::Index>& order) {
  const Eigen::Index n = mValues.cols();
  Array2D<double> values(static_cast<Eigen::Index>(order.size()), n);
  std::vector<std::string> names;
  names.reserve(order.size());
  std::vector<Eigen::Index> moved(mRowNames.size(), -1);
  for (std::size_t k = 0; k < order.size(); ++k) {
    const Eigen::Index r = order[k];
    values.row(static_cast<Eigen::Index>(k)) = mValues.row(r);
    names.push_back(mRowNames[static_cast<std::size_t>(r)]);
    moved[static_cast<std::size_t>(r)] = static_cast<Eigen::Index>(k);
  }
  std::vector<std::pair<Eigen::Index, Eigen::Index>> missing;
  for (const auto& [r, j] : mMissing) {
    const Eigen::Index to = moved[static_cast<std::size_t>(r)];
    if (to >= 0) missing.emplace_back(to, j);
  }
  std::sort(missing.begin(), missing.end());
  mValues.swap(values);
  mRowNames.swap(names);
  mMissing.swap(missing);
}
