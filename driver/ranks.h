// The processes of one run that an MPI launcher started (mpirun -n R kova
// ...): rank 0 and R - 1 others, which share out the chains of a run of
// several. A plain start, or a build without MPI, is one rank of one.
// Ranks wait for one another only at agreements, where each says whether its
// part went well (and rank 0 for the sums it gathers, once all agreed); a
// rank that leaves early still makes the agreement the others wait at, so
// that a failure anywhere ends every rank and none waits for ever.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <vector>

class Ranks {
 public:
  // One rank: a run in-process, as the tests drive it.
  Ranks();
  // Starts MPI when this build has it and a launcher started the process;
  // otherwise one rank. Until the first agreement, what a rank other than 0
  // prints is held back: every rank reads the same files, and one line of a
  // failure is enough unless only that rank failed.
  Ranks(int& argc, char**& argv);
  ~Ranks();
  Ranks(const Ranks&) = delete;
  Ranks& operator=(const Ranks&) = delete;

  int Rank() const { return mRank; }
  int Size() const { return mSize; }

  struct Agreement {
    int firstFailed = -1;               // the lowest rank whose part failed; -1: none
    std::vector<std::uint64_t> words;  // what each rank offered, by rank
    bool Ok() const { return firstFailed < 0; }
  };
  // Every rank says whether its part went well and offers one word (rank 0's
  // seed, a fingerprint). A failed agreement ends the agreements: each rank
  // then leaves, and only the ranks that failed have said why.
  Agreement Agree(bool ok, std::uint64_t word = 0);
  // Every rank has left the agreements together (after a last one, or on a
  // run that rank 0 does alone): none will wait for another.
  void Close() { mbOpen = false; }
  // The exit code of this rank. A rank that leaves while the others may
  // still wait for it tells them to stop and makes the agreement they wait
  // at, failed unless it ended well; then MPI is finished.
  int Finish(int code);

  // Ends every rank of the launch at once with `code`, when there are others
  // (a rank whose rows the others wait for in a sum cannot leave alone: they
  // would wait for ever); returns with one rank.
  void AbortOthers(int code);

  // Tells every other rank, once, that its chains should stop: a chain here
  // has failed. Only the thread that started MPI talks to other ranks.
  void AnnounceStop();
  // Whether another rank has announced a stop (checked without waiting).
  bool StopAnnounced();

  // Sends `data` to rank `to`, whatever its length. Receive fills `into`,
  // sized beforehand to what the sender sends: the sizes travel as words of
  // an agreement, so that a receiver that cannot hold them says so before
  // anything is sent.
  void Send(const std::vector<double>& data, int to) { Send(data.data(), data.size(), to); }
  void Receive(int from, std::vector<double>& into) { Receive(from, into.data(), into.size()); }
  // The same for count values from `data` (into `into`).
  void Send(const double* data, std::size_t count, int to);
  void Receive(int from, double* into, std::size_t count);

 private:
  void Release();
  // Receives one stop message from rank `from` (or any) and notes it.
  void TakeStop(int from);

  int mRank = 0;
  int mSize = 1;
  bool mbMpi = false;
  bool mbOpen = true;
  bool mbAnnounced = false;
  bool mbStopSeen = false;
  // Stop messages this rank has sent to each rank, and has received; each
  // agreement receives those still on their way, so none is left over.
  std::vector<std::uint64_t> mStopsSent;
  std::uint64_t mStopsReceived = 0;
  // MPI's handles of the stop messages in flight (with MPI only).
  struct Messages;
  std::unique_ptr<Messages> mMessages;
  // Standard output of a rank other than 0 until the first agreement.
  std::ostringstream mHeld;
  std::streambuf* mOutput = nullptr;
};
