// The rows of one chain shared over the ranks of an MPI launch (ShareRows =
// 1): the sums and gathers the sampler asks for, made with MPI and counted,
// so that a run can say what it sent per sweep. Without MPI (one rank) the
// sums are the values themselves.
#pragma once

#include <cstdint>

#include "driver/ranks.h"
#include "sampler/rowshare.h"

class RankRows : public RowShare {
 public:
  // This rank's share of the allRows rows of the data file.
  RankRows(Ranks& ranks, Eigen::Index allRows);
  ~RankRows() override;
  RankRows(const RankRows&) = delete;
  RankRows& operator=(const RankRows&) = delete;

  void Sum(double* values, Eigen::Index count) override;
  void Gather(const double* values, Eigen::Index count, double* all) override;
  void Broadcast(double* values, Eigen::Index count, int from) override;

  // The collective calls made so far and the bytes this rank put into them
  // (the length of its contribution: a sum's whole vector, a gather's own
  // part, a broadcast's values), and the seconds spent in them.
  struct Traffic {
    std::int64_t calls = 0, bytes = 0;
    double seconds = 0;
  };
  Traffic Counted() const { return mTraffic; }

 private:
  Traffic mTraffic;
  // A communicator of its own, so that the sampler's sums never meet the
  // agreements of driver/ranks (MPI's handle, with MPI only).
  long mComm = 0;
};
