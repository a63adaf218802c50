// The rows of one chain shared out over several processes. Each process
// holds a run of whole blocks of streams::kBlockRows rows and draws them
// from those blocks' own substreams, so it draws for its rows what a single
// process draws; the factors and the per-column draws are made alike on
// every process from sums over all rows, which cross here. The sampler
// receives it from the driver, which alone talks to the other processes.
#pragma once

#include <algorithm>

#include <Eigen/Core>

#include "sampler/streams.h"

class RowShare {
 public:
  virtual ~RowShare() = default;
  // Replaces values[0 .. count) by their sums over the processes; every
  // process gets the same sums, bit for bit.
  virtual void Sum(double* values, Eigen::Index count) = 0;
  // Every process's values[0 .. count), process by process, into
  // all[0 .. count x Parts()), the same on every process.
  virtual void Gather(const double* values, Eigen::Index count, double* all) = 0;
  // Process `from`'s values[0 .. count) on every process.
  virtual void Broadcast(double* values, Eigen::Index count, int from) = 0;

  int Parts() const { return mParts; }
  int Part() const { return mPart; }
  // Rows of the data file, and this process's: from FirstRow(), OwnRows().
  Eigen::Index AllRows() const { return mAllRows; }
  Eigen::Index FirstRow() const { return mFirst; }
  Eigen::Index OwnRows() const { return mOwn; }
  Eigen::Index FirstBlock() const { return mFirst / streams::kBlockRows; }
  Eigen::Index AllBlocks() const { return Blocks(mAllRows); }

  static Eigen::Index Blocks(Eigen::Index rows) {
    return (rows + streams::kBlockRows - 1) / streams::kBlockRows;
  }
  // Process `part` of `parts` takes blocks [B part / parts, B (part + 1) / parts)
  // of the B blocks: as even a share as whole blocks allow, and every
  // process one at least when parts <= B.
  void Divide(Eigen::Index allRows, int parts, int part) {
    const Eigen::Index B = Blocks(allRows);
    const Eigen::Index b0 = B * part / parts, b1 = B * (part + 1) / parts;
    mAllRows = allRows;
    mParts = parts;
    mPart = part;
    mFirst = b0 * streams::kBlockRows;
    mOwn = std::min(allRows, b1 * streams::kBlockRows) - mFirst;
  }

 private:
  int mParts = 1, mPart = 0;
  Eigen::Index mAllRows = 0, mFirst = 0, mOwn = 0;
};
