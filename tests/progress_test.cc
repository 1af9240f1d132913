// The progress of a pass: its figures from the plan, their pacing, and their text.
#include "brenvo_sync/progress.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "brenvo_sync/sync_engine.h"
#include "engine_fixture.h"

namespace brenvo {

void PrintTo(const ProgressFigures& f, std::ostream* out) {
  *out << "{files " << f.files_done << " of " << f.files_total << ", bytes " << f.bytes_done
       << " of " << f.bytes_total << "}";
}

}  // namespace brenvo

namespace brenvo::test {
namespace {

using std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

/// A clock that moves only when told.
struct ManualClock {
  std::atomic<int64_t> ms{0};
  Progress::Clock clock() {
    return [this] { return TimePoint(milliseconds(ms.load())); };
  }
};

/// A clock that moves a second at every reading: each count of a file or
/// its bytes is then due for a report, without waiting for real time.
Progress::Clock second_per_reading() {
  auto readings = std::make_shared<std::atomic<int64_t>>(0);
  return [readings] { return TimePoint(std::chrono::seconds(readings->fetch_add(1))); };
}

/// Every report a listener received, from any thread.
struct Reports {
  std::mutex mutex;
  std::vector<ProgressFigures> seen;
  Progress::Listener listener() {
    return [this](const ProgressFigures& figures) {
      std::lock_guard lock(mutex);
      seen.push_back(figures);
    };
  }
};

TEST(ProgressText, NamesTheFilesAndBytesDoneOfTheTotals) {
  static const struct {
    ProgressFigures figures;
    const char* text;
  } cases[] = {
      {{12, 340, 1288490189, 3650722202}, "Syncing 12 of 340 files (1.2 GB of 3.4 GB)…"},
      {{0, 1, 0, 3221225472}, "Syncing 0 of 1 file (0.0 B of 3.0 GB)…"},
      {{0, 1, 1610612736, 3221225472}, "Syncing 0 of 1 file (1.5 GB of 3.0 GB)…"},
      {{1, 2, 1536, 1048576}, "Syncing 1 of 2 files (1.5 KB of 1.0 MB)…"},
      {{2, 2, 1023, 1023}, "Syncing 2 of 2 files (1023.0 B of 1023.0 B)…"},
      {{0, 0, 0, 0}, "Syncing 0 of 0 files (0.0 B of 0.0 B)…"},
  };
  for (const auto& c : cases) EXPECT_EQ(progress_text(c.figures), c.text);
}

TEST(Progress, ReportsOnlyAfterTheDelayAndThenAtMostOncePerInterval) {
  static_assert(PROGRESS_DELAY_MS == 1000 && PROGRESS_INTERVAL_MS == 250,
                "the table below is written for these");
  // One byte counted at each time, in milliseconds since the start.
  static const struct {
    int64_t at_ms;
    bool reported;
  } cases[] = {
      {0, false},    {500, false},  {999, false},  // a pass over within a second tells nothing
      {1000, true},  {1100, false}, {1249, false}, {1250, true}, {1600, true},
      {1700, false}, {1849, false}, {1850, true},  {5000, true}, {5001, false},
  };
  ManualClock clock;
  Reports reports;
  Progress progress(reports.listener(), clock.clock());
  progress.start(1, 100);
  Progress::File file(&progress, 100);
  int64_t counted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at_ms);
    clock.ms = c.at_ms;
    size_t before = reports.seen.size();
    file.add(1);
    ++counted;
    ASSERT_EQ(reports.seen.size(), before + (c.reported ? 1 : 0));
    if (c.reported) {
      EXPECT_EQ(reports.seen.back(), (ProgressFigures{0, 1, counted, 100}));
    }
  }
}

TEST(Progress, AFileCountsItsPlannedBytesOnceWhateverItsCopiesAdd) {
  static const struct {
    const char* what;
    std::vector<int64_t> added;
    int64_t bytes_before_done;
  } cases[] = {
      {"copied as planned", {60, 40}, 100},
      {"failed part way: done counts the rest", {30}, 30},
      {"grew since the scan: no more than planned", {70, 70, 70}, 100},
      {"needed nothing", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ManualClock clock;
    Reports reports;
    Progress progress(reports.listener(), clock.clock());
    progress.start(2, 150);
    {
      Progress::File file(&progress, 100);
      for (int64_t bytes : c.added) file.add(bytes);
      EXPECT_EQ(progress.figures(), (ProgressFigures{0, 2, c.bytes_before_done, 150}));
      file.done();
      file.done();  // once only
      EXPECT_EQ(progress.figures(), (ProgressFigures{1, 2, 100, 150}));
    }
    {
      // Stopped before its end: counts no further.
      Progress::File file(&progress, 50);
      file.add(20);
    }
    EXPECT_EQ(progress.figures(), (ProgressFigures{1, 2, 120, 150}));
  }
}

TEST(Progress, CopiesCountForTheFileOfTheirOwnThread) {
  ManualClock clock;
  Reports reports;
  Progress progress(reports.listener(), clock.clock());
  progress.start(2, 300);
  count_copied(5);  // no file handled here
  EXPECT_EQ(progress.figures().bytes_done, 0);
  Progress::File file(&progress, 100);
  count_copied(10);
  std::thread other([&] {
    count_copied(1000);  // a thread that handles no file
    Progress::File theirs(&progress, 200);
    count_copied(20);
    theirs.done();
  });
  other.join();
  count_copied(30);
  EXPECT_EQ(progress.figures(), (ProgressFigures{1, 2, 240, 300}));
  file.done();
  EXPECT_EQ(progress.figures(), (ProgressFigures{2, 2, 300, 300}));

  // Without a listener nothing is counted, so a pass without one pays nothing.
  Progress silent(nullptr, clock.clock());
  silent.start(1, 10);
  Progress::File unheard(&silent, 10);
  count_copied(10);
  unheard.done();
  EXPECT_EQ(silent.figures(), (ProgressFigures{0, 1, 0, 10}));
}

TEST(Progress, FilesOnManyThreadsAddUpAndReportOneAtATime) {
  constexpr int kThreads = 8, kFilesEach = 200;
  std::atomic<int> reporting{0};
  std::atomic<bool> overlapped{false}, went_back{false};
  ProgressFigures last;
  int reports = 0;
  Progress progress(
      [&](const ProgressFigures& figures) {
        if (reporting.fetch_add(1) != 0) overlapped = true;
        if (figures.files_done < last.files_done || figures.bytes_done < last.bytes_done ||
            figures.files_done > figures.files_total || figures.bytes_done > figures.bytes_total)
          went_back = true;
        last = figures;
        ++reports;
        std::this_thread::yield();
        reporting.fetch_sub(1);
      },
      second_per_reading());
  // File i of each thread plans i % 7 * 10 bytes. An even one adds them in
  // pieces of 3, one piece more than it needs, so that the last is cut; an
  // odd one fails after its first piece.
  int64_t total = 0;
  for (int i = 0; i < kFilesEach; ++i) total += i % 7 * 10;
  progress.start(kThreads * kFilesEach, kThreads * total);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kFilesEach; ++i) {
        Progress::File file(&progress, i % 7 * 10);
        int pieces = i % 2 == 0 ? i % 7 * 10 / 3 + 2 : 1;
        for (int piece = 0; piece < pieces; ++piece) count_copied(3);
        file.done();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(progress.figures(), (ProgressFigures{kThreads * kFilesEach, kThreads * kFilesEach,
                                                 kThreads * total, kThreads * total}));
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(went_back);
  EXPECT_GT(reports, 0);
}

/// A pass's reports, with the engine's clock moving a second at each reading.
class PassProgress : public EngineTest {
 public:
  SyncEngine& start_reporting() {
    SyncEngine& e = start();
    e.on_progress = reports.listener();
    e.progress_clock = second_per_reading();
    return e;
  }
  Reports reports;
};

TEST_F(PassProgress, CountsTheTransfersOfThePlanTheFailedOnesIncluded) {
  // A plan of every kind of step. The transfers: a push of 100 bytes, a
  // pull of 200, two comparisons (of 50 equal bytes, and of 30 offline
  // against 40 on the server, which turns into a conflict) and a pull of
  // 60 bytes that fails, since its source changes while the pass runs.
  write_file(off("push.txt"), std::string(100, 'p'), old);
  write_file(srv("pull.txt"), std::string(200, 'q'), old);
  write_file(off("same.txt"), std::string(50, 's'), old);
  write_file(srv("same.txt"), std::string(50, 's'), old);
  write_file(off("both.txt"), std::string(30, 'o'), old);
  write_file(srv("both.txt"), std::string(40, 'r'), old);
  write_file(srv("fails.txt"), std::string(60, 'f'), old);
  start_reporting();
  // Neither the trash move, the deletion, the eviction nor the forgetting counts.
  synced("gone-offline.txt", "g", old);
  synced("gone-server.txt", "h", old);
  synced("ancient.txt", "a", ancient);
  synced("forgotten.txt", "x", old);
  std::filesystem::remove(off("gone-offline.txt"));
  std::filesystem::remove(srv("gone-server.txt"));
  std::filesystem::remove(off("forgotten.txt"));
  std::filesystem::remove(srv("forgotten.txt"));
  hook = [&](std::string_view action, std::string_view rel) {
    if (action == "conflict" && rel == "both.txt")
      write_file(srv("fails.txt"), std::string(61, 'F'), old);
  };
  sync();

  ASSERT_EQ(last.errors.size(), 1u);
  EXPECT_EQ(last.errors[0].rfind("fails.txt: ", 0), 0u) << last.errors[0];
  EXPECT_EQ(std::count_if(actions.begin(), actions.end(),
                          [](const std::string& a) { return a.rfind("conflict ", 0) == 0; }),
            1);
  for (const char* action : {"trash gone-offline.txt", "delete gone-server.txt",
                             "evict ancient.txt", "forget forgotten.txt", "record same.txt"})
    EXPECT_NE(std::find(actions.begin(), actions.end(), action), actions.end()) << action;

  ASSERT_FALSE(reports.seen.empty());
  ProgressFigures previous;
  for (const ProgressFigures& figures : reports.seen) {
    EXPECT_EQ(figures.files_total, 5);
    EXPECT_EQ(figures.bytes_total, 450);
    EXPECT_GE(figures.files_done, previous.files_done);
    EXPECT_GE(figures.bytes_done, previous.bytes_done);
    previous = figures;
  }
  EXPECT_EQ(reports.seen.back(), (ProgressFigures{5, 5, 450, 450}));
  // Each file done was reported, the failed one too.
  for (int files = 1; files <= 5; ++files)
    EXPECT_TRUE(std::any_of(reports.seen.begin(), reports.seen.end(),
                            [&](const ProgressFigures& f) { return f.files_done == files; }))
        << files;
}

TEST_F(PassProgress, ABigFileMovesTheBytesWhileItIsCopied) {
  // Mostly a hole, so that it costs little disk; copied in pieces of 16 MiB.
  constexpr int64_t kSize = int64_t{20} << 20;
  write_file(srv("video.mov"), "start");
  std::filesystem::resize_file(srv("video.mov"), kSize);
  set_times(srv("video.mov"), old, old);
  start_reporting();
  sync();
  ASSERT_EQ(actions, std::vector<std::string>{"pull video.mov"});
  EXPECT_TRUE(std::any_of(reports.seen.begin(), reports.seen.end(),
                          [&](const ProgressFigures& f) {
                            return f.files_done == 0 && f.bytes_done > 0 && f.bytes_done < kSize;
                          }))
      << reports.seen.size() << " reports";
  ASSERT_FALSE(reports.seen.empty());
  EXPECT_EQ(reports.seen.back(), (ProgressFigures{1, 1, kSize, kSize}));
}

TEST_F(PassProgress, AQuickPassADryRunAndAPassWithoutTransfersTellNothing) {
  write_file(srv("a.txt"), std::string(1000, 'a'), old);
  write_file(off("b.txt"), std::string(1000, 'b'), old);
  // A clock that stands still: every transfer is over within the delay.
  SyncEngine& quick = start();
  quick.on_progress = reports.listener();
  ManualClock clock;
  quick.progress_clock = clock.clock();
  sync();
  EXPECT_EQ(actions.size(), 2u);
  EXPECT_TRUE(reports.seen.empty());

  // Only a trash move: nothing to count.
  std::filesystem::remove(off("a.txt"));
  actions.clear();
  start_reporting();
  sync();
  EXPECT_EQ(actions, std::vector<std::string>{"trash a.txt"});
  EXPECT_TRUE(reports.seen.empty());

  relocate("dry");
  write_file(srv("c.txt"), std::string(1000, 'c'), old);
  engine = std::make_unique<SyncEngine>(SyncOptions{.remote_root = server,
                                                    .cache_dir = offline,
                                                    .state_file = state_file,
                                                    .require_mount = false,
                                                    .dry_run = true});
  engine->on_progress = reports.listener();
  engine->progress_clock = second_per_reading();
  sync();
  EXPECT_EQ(last.changes, 1);
  EXPECT_TRUE(reports.seen.empty());
}

}  // namespace
}  // namespace brenvo::test
