/*
 * Runs a chain's sums, gathers and broadcasts as blocking MPI collectives and adds each call's
 * size and time to one tally. With several ranks, the constructor duplicates the world
 * communicator, which the three operations use and the destructor frees. All ranks must make the
 * same calls in the same order, or they can block one another.
 */
#include "driver/rowranks.h"

#include <algorithm>
#include <chrono>

#ifdef KOVA_MPI
#include <mpi.h>
#endif

RankRows::RankRows(Ranks& ranks, Eigen::Index allRows) {
  Divide(allRows, ranks.Size(), ranks.Rank());
#ifdef KOVA_MPI
  if (ranks.Size() > 1) {
    MPI_Comm comm;
    MPI_Comm_dup(MPI_COMM_WORLD, &comm);
    // Kept as MPI's Fortran integer handle, so the header needs no MPI type.
    mComm = static_cast<long>(MPI_Comm_c2f(comm));
  }
#endif
}

RankRows::~RankRows() {
#ifdef KOVA_MPI
  // Freeing needs MPI still running, so this object must go before Ranks finishes MPI.
  if (Parts() > 1) {
    MPI_Comm comm = MPI_Comm_f2c(static_cast<MPI_Fint>(mComm));
    MPI_Comm_free(&comm);
  }
#endif
}

void RankRows::Sum(double* values, Eigen::Index count) {
  const auto start = std::chrono::steady_clock::now();
  ++mTraffic.calls;
  // Counted with one rank too: 1000 values add 8000 bytes though nothing is sent.
  mTraffic.bytes += count * static_cast<std::int64_t>(sizeof(double));
#ifdef KOVA_MPI
  // One reduction; OpenMPI's algorithm for a given rank count and length
  // is fixed, so a run repeats bit for bit, and floating-point addition is
  // commutative, so every rank ends with the same bits.
  if (Parts() > 1)
    MPI_Allreduce(MPI_IN_PLACE, values, static_cast<int>(count), MPI_DOUBLE, MPI_SUM,
                  MPI_Comm_f2c(static_cast<MPI_Fint>(mComm)));
#else
  static_cast<void>(values);
#endif
  mTraffic.seconds +=
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void RankRows::Gather(const double* values, Eigen::Index count, double* all) {
  const auto start = std::chrono::steady_clock::now();
  ++mTraffic.calls;
  mTraffic.bytes += count * static_cast<std::int64_t>(sizeof(double));
#ifdef KOVA_MPI
  if (Parts() > 1) {
    // Rank r's part lands at all + r * count: with count 3, rank 2 fills all[6] to all[8].
    MPI_Allgather(values, static_cast<int>(count), MPI_DOUBLE, all, static_cast<int>(count),
                  MPI_DOUBLE, MPI_Comm_f2c(static_cast<MPI_Fint>(mComm)));
  } else {
    std::copy(values, values + count, all);
  }
#else
  std::copy(values, values + count, all);
#endif
  mTraffic.seconds +=
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void RankRows::Broadcast(double* values, Eigen::Index count, int from) {
  const auto start = std::chrono::steady_clock::now();
  ++mTraffic.calls;
  mTraffic.bytes += count * static_cast<std::int64_t>(sizeof(double));
#ifdef KOVA_MPI
  // Rank `from` supplies the values; the others have theirs overwritten.
  if (Parts() > 1)
    MPI_Bcast(values, static_cast<int>(count), MPI_DOUBLE, from,
              MPI_Comm_f2c(static_cast<MPI_Fint>(mComm)));
#else
  static_cast<void>(values);
  static_cast<void>(from);
#endif
  mTraffic.seconds +=
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
