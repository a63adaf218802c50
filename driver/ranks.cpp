#include "driver/ranks.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "util/error.h"

#ifdef KOVA_MPI
#include <mpi.h>

struct Ranks::Messages {
  std::vector<MPI_Request> stops;
};

namespace {

constexpr int kDataTag = 1;
constexpr int kStopTag = 2;
const int kStopSignal = 1;

// MPI counts are ints: longer data goes in pieces.
constexpr std::size_t kPiece = std::size_t{1} << 26;

// Waits for a request without taking a core: MPI's own waits poll at full
// speed, which a rank waiting for another's chains would take from its
// neighbours' chains on the same machine.
void Await(MPI_Request& request) {
  auto pause = std::chrono::microseconds(50);
  for (;;) {
    int done = 0;
    MPI_Test(&request, &done, MPI_STATUS_IGNORE);
    if (done != 0) return;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(20000));
  }
}

// Moves `size` doubles in pieces an int can count: start(at, count,
// request) begins the send or receive of each piece, which is then waited for.
template <class Start>
void InPieces(std::size_t size, Start start) {
  for (std::size_t at = 0; at < size; at += kPiece) {
    MPI_Request request;
    start(at, static_cast<int>(std::min(kPiece, size - at)), request);
    Await(request);
  }
}

}  // namespace
#else
struct Ranks::Messages {};
#endif

Ranks::Ranks(int& argc, char**& argv) {
#ifdef KOVA_MPI
  // Only a launcher's start is a run of several ranks; a plain start leaves
  // MPI alone, so that it neither waits for MPI nor depends on it.
  const bool launched = std::getenv("OMPI_COMM_WORLD_SIZE") != nullptr ||
                        std::getenv("PMI_SIZE") != nullptr || std::getenv("PMIX_RANK") != nullptr;
  if (!launched) return;
  int provided = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
  MPI_Comm_rank(MPI_COMM_WORLD, &mRank);
  MPI_Comm_size(MPI_COMM_WORLD, &mSize);
  if (provided < MPI_THREAD_FUNNELED) {
    // Every rank has the same library: rank 0 alone says so.
    const bool speak = mRank == 0;
    MPI_Finalize();
    mRank = 0;
    mSize = 1;
    if (speak)
      Fail("The MPI library does not allow threads beside MPI, which the chains of a rank run on");
    throw ProgramExit{1};
  }
  mbMpi = true;
  mMessages = std::make_unique<Messages>();
  mStopsSent.assign(static_cast<std::size_t>(mSize), 0);
  if (mSize > 1 && mRank != 0) mOutput = std::cout.rdbuf(mHeld.rdbuf());
#else
  static_cast<void>(argc);
  static_cast<void>(argv);
#endif
}

Ranks::Ranks() = default;

Ranks::~Ranks() { Release(); }

void Ranks::Release() {
  if (mOutput != nullptr) {
    std::cout.rdbuf(mOutput);
    mOutput = nullptr;
  }
#ifdef KOVA_MPI
  if (mbMpi) {
    mbMpi = false;
    MPI_Finalize();
  }
#endif
}

Ranks::Agreement Ranks::Agree(bool ok, std::uint64_t word) {
  Agreement a;
  if (!mbMpi || mSize == 1) {
    a.firstFailed = ok ? -1 : 0;
    a.words = {word};
    if (!ok) mbOpen = false;
    return a;
  }
#ifdef KOVA_MPI
  const std::size_t R = static_cast<std::size_t>(mSize), me = static_cast<std::size_t>(mRank);
  // Failure flags, stop messages sent to each rank, and words: each rank
  // fills only its own slots, so the sum over the ranks is every rank's.
  std::vector<std::uint64_t> mine(3 * R, 0), all(3 * R, 0);
  mine[me] = ok ? 0 : 1;
  std::copy(mStopsSent.begin(), mStopsSent.end(), mine.begin() + static_cast<std::ptrdiff_t>(R));
  mine[2 * R + me] = word;
  MPI_Request request;
  MPI_Iallreduce(mine.data(), all.data(), static_cast<int>(3 * R), MPI_UINT64_T, MPI_SUM,
                 MPI_COMM_WORLD, &request);
  Await(request);
  // Stops sent before the agreement but not yet taken are taken now, and
  // this rank's own are then received everywhere.
  while (mStopsReceived < all[R + me]) TakeStop(MPI_ANY_SOURCE);
  for (MPI_Request& stop : mMessages->stops) Await(stop);
  mMessages->stops.clear();

  for (std::size_t r = 0; r < R; ++r)
    if (all[r] != 0) {
      a.firstFailed = static_cast<int>(r);
      break;
    }
  a.words.assign(all.begin() + static_cast<std::ptrdiff_t>(2 * R), all.end());
  if (mOutput != nullptr) {
    std::cout.rdbuf(mOutput);
    mOutput = nullptr;
    if (a.firstFailed == mRank) std::cout << mHeld.str() << std::flush;
  }
  if (!a.Ok()) mbOpen = false;
#endif
  return a;
}

int Ranks::Finish(int code) {
  if (mbMpi && mSize > 1 && mbOpen) {
    if (code != 0) AnnounceStop();
    if (!Agree(code == 0).Ok() && code == 0) code = 1;
  }
  Release();
  return code;
}

void Ranks::AbortOthers(int code) {
#ifdef KOVA_MPI
  if (mbMpi && mSize > 1) {
    std::cout << std::flush;
    std::cerr << std::flush;
    MPI_Abort(MPI_COMM_WORLD, code);
  }
#else
  static_cast<void>(code);
#endif
}

void Ranks::AnnounceStop() {
#ifdef KOVA_MPI
  if (!mbMpi || mbAnnounced) return;
  mbAnnounced = true;
  for (int r = 0; r < mSize; ++r) {
    if (r == mRank) continue;
    MPI_Request request;
    MPI_Isend(&kStopSignal, 1, MPI_INT, r, kStopTag, MPI_COMM_WORLD, &request);
    mMessages->stops.push_back(request);
    ++mStopsSent[static_cast<std::size_t>(r)];
  }
#endif
}

bool Ranks::StopAnnounced() {
#ifdef KOVA_MPI
  if (!mbMpi || mbStopSeen) return mbStopSeen;
  int arrived = 0;
  MPI_Status status;
  MPI_Iprobe(MPI_ANY_SOURCE, kStopTag, MPI_COMM_WORLD, &arrived, &status);
  if (arrived != 0) TakeStop(status.MPI_SOURCE);
#endif
  return mbStopSeen;
}

void Ranks::TakeStop(int from) {
#ifdef KOVA_MPI
  int signal = 0;
  MPI_Recv(&signal, 1, MPI_INT, from, kStopTag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  ++mStopsReceived;
  mbStopSeen = true;
#else
  static_cast<void>(from);
#endif
}

void Ranks::Send(const double* data, std::size_t size, int to) {
#ifdef KOVA_MPI
  InPieces(size, [&](std::size_t at, int count, MPI_Request& request) {
    MPI_Isend(data + at, count, MPI_DOUBLE, to, kDataTag, MPI_COMM_WORLD, &request);
  });
#else
  static_cast<void>(data);
  static_cast<void>(size);
  static_cast<void>(to);
#endif
}

void Ranks::Receive(int from, double* into, std::size_t size) {
#ifdef KOVA_MPI
  InPieces(size, [&](std::size_t at, int count, MPI_Request& request) {
    MPI_Irecv(into + at, count, MPI_DOUBLE, from, kDataTag, MPI_COMM_WORLD, &request);
  });
#else
  static_cast<void>(from);
  static_cast<void>(into);
  static_cast<void>(size);
#endif
}
