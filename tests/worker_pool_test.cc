// The worker pool that runs a far pass's copies.
#include "brenvo_sync/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace brenvo {
namespace {

TEST(WorkerPool, RunsUpToItsThreadsAtOnceAndHandsBackEachResult) {
  constexpr int kThreads = 3;
  std::atomic<int> running{0}, most{0};
  // The first jobs meet here: they cannot all pass unless they run at once.
  std::latch all_running(kThreads);
  std::vector<std::future<int>> results;
  {
    WorkerPool pool(kThreads);
    for (int i = 0; i < 20; ++i) {
      results.push_back(pool.run([&, i] {
        int now = ++running;
        for (int seen = most; seen < now && !most.compare_exchange_weak(seen, now);) {
        }
        if (i < kThreads) all_running.arrive_and_wait();
        --running;
        return i * i;
      }));
    }
    for (int i = 0; i < 20; ++i) EXPECT_EQ(results[i].get(), i * i);
  }
  EXPECT_EQ(most, kThreads);
}

TEST(WorkerPool, WhatAJobThrowsReachesItsFutureOnly) {
  WorkerPool pool(2);
  std::future<int> failed = pool.run([]() -> int { throw std::runtime_error("no such file"); });
  std::future<std::string> fine = pool.run([] { return std::string("copied"); });
  EXPECT_THROW(
      {
        try {
          failed.get();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "no such file");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_EQ(fine.get(), "copied");
}

// A pass that ends with an error leaves the copies it had not begun undone.
TEST(WorkerPool, EndingDropsTheJobsNotStartedAndWaitsForTheRunningOne) {
  auto pool = std::make_unique<WorkerPool>(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first_done{false}, later_ran{false};
  std::promise<void> first_started;
  std::future<void> first = pool->run([&] {
    first_started.set_value();
    released.wait();
    first_done = true;
  });
  std::future<void> second = pool->run([&] { later_ran = true; });
  std::future<void> third = pool->run([&] { later_ran = true; });
  first_started.get_future().wait();

  std::thread ending([&] { pool.reset(); });
  second.wait();  // ready once dropped, while the first job still runs
  EXPECT_FALSE(first_done);
  release.set_value();
  ending.join();
  EXPECT_TRUE(first_done);
  EXPECT_FALSE(later_ran);
  for (std::future<void>* dropped : {&second, &third}) {
    try {
      dropped->get();
      ADD_FAILURE() << "a dropped job's future holds no result";
    } catch (const std::future_error& e) {
      EXPECT_EQ(e.code(), std::future_errc::broken_promise);
    }
  }
  first.get();
}

}  // namespace
}  // namespace brenvo
