// The row threads' pool: every task of a pass runs once, on the thread the
// dealing rule gives it, with the caller's keying; passes of fewer tasks
// than threads, of one and of none follow each other without a lost
// wake-up; a task's exception reaches the caller.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "util/error.h"
#include "util/random.h"
#include "util/threadpool.h"

TEST(ThreadPool, EveryTaskRunsOnceOnItsThreadWithTheCallersKeying) {
  Random::SetFixedSeed(7);
  // What the caller itself draws from substream (1, 2, task), per task.
  auto expected = [](std::ptrdiff_t task) {
    Random::Substream(1, 2, static_cast<std::uint64_t>(task));
    return Random::NextWord();
  };
  for (const int threads : {1, 2, 3, 4}) {
    SCOPED_TRACE(threads);
    ThreadPool pool(threads);
    ASSERT_EQ(pool.Threads(), threads);
    const std::thread::id caller = std::this_thread::get_id();
    // Many passes of changing sizes, so that a thread left out of one pass
    // wakes while the next is under way.
    for (int pass = 0; pass < 300; ++pass) {
      const std::ptrdiff_t tasks = pass % 7;
      std::vector<int> runs(static_cast<std::size_t>(tasks), 0), on(runs.size(), -1);
      std::vector<std::uint64_t> drawn(runs.size(), 0);
      std::vector<char> byCaller(runs.size(), 0);
      auto body = [&](std::ptrdiff_t task, int thread) {
        const std::size_t t = static_cast<std::size_t>(task);
        ++runs[t];
        on[t] = thread;
        byCaller[t] = std::this_thread::get_id() == caller;
        Random::Substream(1, 2, static_cast<std::uint64_t>(task));
        drawn[t] = Random::NextWord();
      };
      pool.Run(tasks, body);
      for (std::ptrdiff_t task = 0; task < tasks; ++task) {
        const std::size_t t = static_cast<std::size_t>(task);
        EXPECT_EQ(runs[t], 1) << "task " << task;
        // Dealt from the last task, which is the caller's.
        const int thread = threads - 1 - static_cast<int>((tasks - 1 - task) % threads);
        EXPECT_EQ(on[t], thread) << "task " << task;
        EXPECT_EQ(byCaller[t] != 0, thread == threads - 1) << "task " << task;
        EXPECT_EQ(drawn[t], expected(task)) << "task " << task;
      }
    }
  }
}

TEST(ThreadPool, ATaskThatThrowsFailsThePassAndThePoolGoesOn) {
  ThreadPool pool(3);
  for (const std::ptrdiff_t bad : {0, 4, 5}) {
    SCOPED_TRACE(bad);
    auto body = [&](std::ptrdiff_t task, int) {
      if (task == bad) throw std::runtime_error("task " + std::to_string(task));
    };
    EXPECT_THROW(pool.Run(6, body), std::runtime_error);
  }
  int count = 0;
  auto body = [&](std::ptrdiff_t, int thread) { count += thread == 2; };
  pool.Run(6, body);
  EXPECT_EQ(count, 2);
}

// A failing line from a pool thread reads as one from the chain's own: its
// chain first, the sweep and update the caller was in last.
TEST(ThreadPool, AFailureOnAPoolThreadNamesTheChainAndTheSweep) {
  SetFailContext("Chain 3: ");
  ThreadPool pool(2);
  SetFailContext("");
  for (const std::ptrdiff_t bad : {0, 1}) {
    SCOPED_TRACE(bad);
    SetFailSweep(12, "the loadings update");
    auto body = [&](std::ptrdiff_t task, int) {
      if (task == bad) Fail("A row went wrong");
    };
    testing::internal::CaptureStdout();
    EXPECT_THROW(pool.Run(2, body), ProgramExit);
    const std::string printed = testing::internal::GetCapturedStdout();
    // Task 0 is the pool thread's; task 1 the caller's, whose context is empty.
    const std::string context = bad == 0 ? "Chain 3: " : "";
    EXPECT_EQ(printed, context + "A row went wrong (at sweep 12, in the loadings update)\n");
  }
  SetFailSweep(0, nullptr);
}

TEST(ThreadPool, RowThreadsDivideTheThreadsBetweenTheChains) {
  struct Case {
    int threads, chains, rows;
  };
  const Case cases[] = {{1, 1, 1}, {4, 1, 4}, {8, 2, 4}, {4, 3, 1}, {2, 3, 1}, {7, 2, 3}};
  for (const Case& c : cases)
    EXPECT_EQ(RowThreadsPerChain(c.threads, c.chains), c.rows) << c.threads << "/" << c.chains;
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_EQ(RowThreadsPerChain(0, 1), cores);
}
