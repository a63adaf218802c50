// A few threads that one chain's row passes share. The rows of the model are
// conditionally independent given the factors, so a pass splits into blocks
// of rows that draw from their own substreams; the pool runs the blocks of
// one pass and returns when all are done. Its threads are started once and
// parked between passes, and a pass allocates nothing.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/random.h"

// The row threads of each of `chains` chains that share `threads` threads
// (0: one per core): the threads divided among the chains, rounded down, and
// at least 1.
int RowThreadsPerChain(int threads, int chains);

class ThreadPool {
 public:
  // `threads` in all, the calling thread's included (at least 1): so
  // threads - 1 are started. Ends the run with one line when none can be
  // started; fewer than asked are kept quietly (the passes come out the same).
  explicit ThreadPool(int threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  int Threads() const { return static_cast<int>(mThreads.size()) + 1; }

  // Calls body(task, thread) for every task 0 .. tasks - 1 and returns when
  // all are done. The tasks are dealt from the last: the calling thread
  // (thread Threads() - 1) takes the last task, pool thread Threads() - 2 the
  // one before, and so on round; each thread runs its tasks in increasing
  // order. So the caller ends the pass with the last task, as one thread
  // running them all would, and its random stream is left where that
  // thread's would be. Every pool thread first adopts the caller's random
  // keying, so a task that opens its own substream draws what the caller
  // would have drawn, and its sweep mark, so that a failing line says where
  // the sweep was (its failure context is the creating thread's). A task
  // that threw has its exception rethrown here (that of the lowest thread,
  // when several did). `thread` indexes per-thread scratch. No call may
  // overlap another.
  template <class Body>
  void Run(std::ptrdiff_t tasks, Body& body) {
    RunErased(tasks, &Call<Body>, &body);
  }

 private:
  using Erased = void (*)(void*, std::ptrdiff_t, int);
  template <class Body>
  static void Call(void* body, std::ptrdiff_t task, int thread) {
    (*static_cast<Body*>(body))(task, thread);
  }
  void RunErased(std::ptrdiff_t tasks, Erased call, void* body);
  // Thread `thread`'s share of the current pass; its failure, if any, into
  // mFailures[thread].
  void Share(int thread);
  void Park(int thread);

  std::vector<std::thread> mThreads;
  std::mutex mMutex;
  std::condition_variable mWake, mDone;
  // Counted up by each pass, so a parked thread knows a new one has begun.
  std::uint64_t mPass = 0;
  int mBusy = 0;  // pool threads still working on the current pass
  int mParked = 0;  // pool threads started (the constructor waits for all)
  bool mStop = false;
  // The current pass.
  std::ptrdiff_t mTasks = 0;
  Erased mCall = nullptr;
  void* mBody = nullptr;
  Random::Keying mKeying;
  std::pair<int, const char*> mSweep;  // the caller's sweep mark for failures
  std::string mContext;  // the creating thread's failure context
  std::vector<std::exception_ptr> mFailures;  // one per thread
};
