#include "util/threadpool.h"

#include <algorithm>
#include <system_error>

#include "util/error.h"

int RowThreadsPerChain(int threads, int chains) {
  if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return std::max(1, threads / std::max(1, chains));
}

ThreadPool::ThreadPool(int threads) {
  const int wanted = std::max(1, threads) - 1;
  // A failure on a pool thread says which chain, as the chain's own would.
  mContext = FailContext();
  mFailures.resize(static_cast<std::size_t>(wanted) + 1);
  mThreads.reserve(static_cast<std::size_t>(wanted));
  for (int t = 0; t < wanted; ++t) {
    try {
      mThreads.emplace_back(&ThreadPool::Park, this, t);
    } catch (const std::system_error&) {
      // Fewer threads take the same blocks: the passes are the same, only slower.
      if (!mThreads.empty()) break;
      Fail("Could not start a thread for the rows of the chain");
    }
  }
  mFailures.resize(mThreads.size() + 1);
  // Wait until every thread runs and is parked: whatever a new thread sets up
  // for itself (its stacks, its thread-local state) is then done here, with
  // the run, and never during a pass, however late the system schedules it.
  std::unique_lock<std::mutex> lock(mMutex);
  mDone.wait(lock, [&] { return mParked == static_cast<int>(mThreads.size()); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mStop = true;
  }
  mWake.notify_all();
  for (std::thread& t : mThreads) t.join();
}

namespace {

// The first task of thread `thread` of T, the tasks being dealt from the
// last one (on thread T - 1) backwards.
std::ptrdiff_t FirstTask(std::ptrdiff_t tasks, std::ptrdiff_t T, std::ptrdiff_t thread) {
  return ((tasks - T + thread) % T + T) % T;
}

}  // namespace

void ThreadPool::Share(int thread) {
  try {
    Random::Adopt(mKeying);
    SetFailSweep(mSweep.first, mSweep.second);
    const std::ptrdiff_t T = Threads();
    for (std::ptrdiff_t task = FirstTask(mTasks, T, thread); task < mTasks; task += T)
      mCall(mBody, task, thread);
  } catch (...) {
    mFailures[static_cast<std::size_t>(thread)] = std::current_exception();
  }
}

void ThreadPool::Park(int thread) {
  // The thread-local state a pass uses, set once here.
  Random::Adopt(Random::CurrentKeying());
  SetFailContext(mContext);
  SetFailSweep(0, nullptr);
  {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mParked;
  }
  mDone.notify_all();
  std::uint64_t seen = 0;
  for (;;) {
    bool mine = false;
    {
      std::unique_lock<std::mutex> lock(mMutex);
      mWake.wait(lock, [&] { return mStop || mPass != seen; });
      if (mStop) return;
      seen = mPass;
      // A pass of fewer tasks than threads leaves the first threads out;
      // the caller does not wait for those.
      mine = FirstTask(mTasks, Threads(), thread) < mTasks;
    }
    if (!mine) continue;
    Share(thread);
    {
      std::lock_guard<std::mutex> lock(mMutex);
      --mBusy;
    }
    mDone.notify_one();
  }
}

void ThreadPool::RunErased(std::ptrdiff_t tasks, Erased call, void* body) {
  const int last = Threads() - 1;
  for (std::exception_ptr& f : mFailures) f = nullptr;
  // With one task the caller has it: no thread is woken.
  const bool woken = last > 0 && tasks > 1;
  {
    // Under the lock: a thread left out of the previous pass may still be
    // reading what it was.
    std::lock_guard<std::mutex> lock(mMutex);
    mTasks = tasks;
    mCall = call;
    mBody = body;
    mKeying = Random::CurrentKeying();
    mSweep = FailSweep();
    if (woken) {
      mBusy = static_cast<int>(std::min<std::ptrdiff_t>(last, tasks - 1));
      ++mPass;
    }
  }
  if (woken) mWake.notify_all();
  const std::ptrdiff_t T = Threads();
  try {
    for (std::ptrdiff_t task = FirstTask(tasks, T, last); task < tasks; task += T)
      call(body, task, last);
  } catch (...) {
    mFailures[static_cast<std::size_t>(last)] = std::current_exception();
  }
  if (woken) {
    std::unique_lock<std::mutex> lock(mMutex);
    mDone.wait(lock, [&] { return mBusy == 0; });
  }
  for (const std::exception_ptr& f : mFailures)
    if (f) std::rethrow_exception(f);
}
