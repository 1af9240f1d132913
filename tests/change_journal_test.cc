// The change journal: what computers tell each other through the server
// folder, read once, never trusted beyond a hint, and never synced.
#include "brenvo_sync/change_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/engine_fixture.h"
#ifdef BRENVO_FUSE_DRIVE_PATH
#include "tests/stand_ins/fuse_mount.h"
#endif

namespace brenvo::test {
namespace {

using Paths = std::vector<std::string>;

/// Journals over one server folder, each a computer, on one clock.
class ChangeJournalTest : public ::testing::Test {
 protected:
  void SetUp() override { make_dirs(server); }

  ChangeJournal computer() {
    return ChangeJournal(server, false, {.now = [this] { return clock; }});
  }
  std::string journal(std::string_view name = {}) const {
    return join(join(server, JOURNAL_DIR), name);
  }
  /// Puts a file in the journal folder under `name`, as a writer would have
  /// left it, however it came to be there.
  void plant(const std::string& name, std::string_view bytes) {
    make_dirs(journal());
    write_file(journal(name), bytes);
  }
  std::string entry_name(int64_t time_ns) const {
    return journal_entry_name(time_ns, std::string(24, 'e'), 0);
  }

  TempDir tmp;
  std::string server = tmp / "server";
  int64_t clock = now_ns();
};

TEST_F(ChangeJournalTest, EachReadsWhatTheOthersAnnounceOnceAndNeverItsOwn) {
  ChangeJournal a = computer(), b = computer(), c = computer();
  EXPECT_EQ(a.read(), Paths{}) << "no journal folder yet";
  EXPECT_EQ(b.read(), Paths{});
  a.announce({"Photos/b.jpg", "notes.txt", "Photos/b.jpg"});
  // The first read of a computer that starts now takes what is there as
  // read: its first pass looks at the whole server anyway.
  EXPECT_EQ(c.read(), Paths{});
  EXPECT_EQ(b.read(), (Paths{"Photos/b.jpg", "notes.txt"}));
  EXPECT_EQ(b.read(), Paths{}) << "an entry is read once";
  EXPECT_EQ(a.read(), Paths{}) << "a computer's own entries";
  EXPECT_EQ(c.read(), Paths{});

  b.announce({"Docs/report.odt"});
  a.announce({"a.txt"});
  EXPECT_EQ(c.read(), (Paths{"Docs/report.odt", "a.txt"}));
  EXPECT_EQ(a.read(), Paths{"Docs/report.odt"});
  EXPECT_EQ(b.read(), Paths{"a.txt"});
  for (ChangeJournal* each : {&a, &b, &c}) EXPECT_EQ(each->read(), Paths{});

  // Nothing that no entry may hold is announced, and nothing is written
  // for an announcement left empty.
  const size_t entries = list_dir(journal()).size();
  a.announce({"", "../x", std::string(TRASH_DIR) + "/t"});
  EXPECT_EQ(list_dir(journal()).size(), entries);
}

TEST_F(ChangeJournalTest, AnAnnouncementTooBigForOneEntryIsSplitAndReadsAreBounded) {
  ChangeJournal a = computer(), b = computer();
  b.read();
  Paths many;
  for (int i = 0; i < 3000; ++i)
    many.push_back("folder/" + std::string(60, 'f') + std::to_string(i));
  a.announce(many);
  EXPECT_GT(list_dir(journal()).size(), 1u);
  Paths read = b.read();
  std::sort(many.begin(), many.end());
  EXPECT_EQ(read, many);

  // Entries beyond one read's share wait for the next read, none lost.
  const size_t count = kJournalEntriesPerRead + 6;
  for (size_t i = 0; i < count; ++i) a.announce({"f" + std::to_string(1000 + i)});
  EXPECT_EQ(b.read().size(), kJournalEntriesPerRead);
  EXPECT_EQ(b.read().size(), count - kJournalEntriesPerRead);
  EXPECT_EQ(b.read(), Paths{});
}

TEST_F(ChangeJournalTest, AnyComputerRemovesWhatIsOlderThanTheAgeAndNothingElse) {
  ChangeJournal a = computer(), b = computer();
  a.read();
  b.read();
  a.announce({"old.txt"});
  const int64_t written = clock;
  // A temporary of a writer killed mid-entry, one from a computer whose
  // clock is hours ahead, and a file that is none of the journal's.
  plant("tmp-" + entry_name(written), "brenvo-journal 1\nhal");
  plant(entry_name(written + 3 * kHour), "brenvo-journal 1\nahead.txt\nend\n");
  plant("README", "not an entry");
  EXPECT_EQ(b.read(), (Paths{"ahead.txt", "old.txt"}));
  EXPECT_EQ(list_dir(journal()).size(), 3u) << "the entry from ahead goes once read";

  clock = written + 59 * kMinute;
  EXPECT_EQ(b.read(), Paths{});
  EXPECT_EQ(list_dir(journal()).size(), 3u) << "none old enough yet";

  // A computer that never read the journal before removes them as well.
  clock = written + 61 * kMinute;
  ChangeJournal c = computer();
  EXPECT_EQ(c.read(), Paths{});
  EXPECT_EQ(list_dir(journal()), Paths{"README"});

  // Removals are spaced, since each makes every computer list the folder.
  plant(entry_name(written + 5 * kMinute), "brenvo-journal 1\nlater.txt\nend\n");
  clock = written + 66 * kMinute;
  EXPECT_EQ(c.read(), Paths{"later.txt"});
  EXPECT_EQ(list_dir(journal()).size(), 2u) << "c removed entries five minutes ago";
  EXPECT_EQ(c.prune(), 1u);
  EXPECT_EQ(list_dir(journal()), Paths{"README"});
}

// A writer killed while it wrote leaves its temporary; a power cut on the
// server may leave an entry cut short under its name. Neither is read, and
// neither holds anyone up.
TEST_F(ChangeJournalTest, ATornOrUnfinishedEntryIsNeitherReadNorInTheWay) {
  ChangeJournal a = computer(), b = computer();
  b.read();
  plant("tmp-" + entry_name(clock), "brenvo-journal 1\nhalf.txt\nend\n");
  plant(entry_name(clock), "brenvo-journal 1\ntorn.txt\n");
  plant(entry_name(clock + 1), std::string(100, '\0'));
  a.announce({"whole.txt"});
  EXPECT_EQ(b.read(), Paths{"whole.txt"});
  a.announce({"after.txt"});
  EXPECT_EQ(b.read(), Paths{"after.txt"}) << "the torn entries are not read again";
}

TEST_F(ChangeJournalTest, AHostileEntryIsIgnoredWhole) {
  const std::string header = "brenvo-journal 1\n";
  const std::string outside = tmp / "outside";
  write_file(outside, header + "secret.txt\nend\n");
  static const struct {
    const char* what;
    std::string bytes;  ///< empty: `make` makes it
    std::function<void(const std::string& path)> make;
  } cases[] = {
      {"a parent component", header + "ok.txt\n../escape.txt\nend\n", {}},
      {"a parent at the start", header + "../../etc/passwd\nend\n", {}},
      {"an absolute path", header + "/etc/passwd\nend\n", {}},
      {"an empty component", header + "a//b.txt\nend\n", {}},
      {"a dot component", header + "a/./b.txt\nend\n", {}},
      {"an empty line", header + "\nend\n", {}},
      {"a path into the trash", header + ".brenvo-trash/x\nend\n", {}},
      {"a path into the journal", header + ".brenvo-tmp-journal/x\nend\n", {}},
      {"a name too long", header + std::string(NAME_MAX_BYTES + 1, 'n') + "\nend\n", {}},
      {"a path too long",
       header +
           [] {
             std::string rel;
             while (rel.size() <= kJournalPathMaxBytes) rel += std::string(200, 'p') + "/";
             return rel + "f";
           }() +
           "\nend\n",
       {}},
      {"a nul in a path", header + std::string("a\0b", 3) + "\nend\n", {}},
      {"no header", "ok.txt\nend\n", {}},
      {"another version", "brenvo-journal 2\nok.txt\nend\n", {}},
      {"bigger than an entry",
       header + std::string(kJournalEntryMaxBytes, 'x').append("\nend\n"),
       {}},
      {"a link to an entry outside the tree",
       {},
       [&](const std::string& path) { ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0); }},
      {"a pipe", {}, [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }},
      {"a folder", {}, [](const std::string& path) { make_dirs(path + "/inner"); }},
  };
  for (size_t row = 0; row < std::size(cases); ++row) {
    SCOPED_TRACE(cases[row].what);
    ChangeJournal a = computer(), b = computer();
    b.read();
    const std::string path = journal(entry_name(clock + static_cast<int64_t>(row)));
    make_dirs(journal());
    if (cases[row].make)
      cases[row].make(path);
    else
      write_file(path, cases[row].bytes);
    a.announce({"honest.txt"});
    EXPECT_EQ(b.read(), Paths{"honest.txt"});
    remove_tree(journal());
  }
}

TEST_F(ChangeJournalTest, AJournalFolderThatIsALinkIsNeitherReadNorWritten) {
  const std::string elsewhere = tmp / "elsewhere";
  make_dirs(elsewhere);
  ASSERT_EQ(::symlink(elsewhere.c_str(), join(server, JOURNAL_DIR).c_str()), 0);
  ChangeJournal a = computer(), b = computer();
  b.read();
  EXPECT_THROW(a.announce({"x.txt"}), SystemError);
  EXPECT_EQ(list_dir(elsewhere), Paths{});
  write_file(join(elsewhere, entry_name(clock)), "brenvo-journal 1\nx.txt\nend\n");
  EXPECT_EQ(b.read(), Paths{});
}

// The folder takes the root's permissions whatever the umask, so that a
// computer of another user of the household may announce and prune.
TEST_F(ChangeJournalTest, TheFolderIsMadeWithTheRootsPermissions) {
  ASSERT_EQ(::chmod(server.c_str(), 0775), 0);
  const mode_t before = ::umask(077);
  computer().announce({"x.txt"});
  ::umask(before);
  EXPECT_EQ(stat_of(journal()).st_mode & 07777, 0775u);
}

#ifdef BRENVO_FUSE_DRIVE_PATH
// A drive that renames as NFS does, with neither an exclusive rename nor a
// swap: an entry is linked into place, and no temporary stays.
TEST_F(ChangeJournalTest, OverADriveThatRenamesAsNfsDoesEntriesAreLinkedIntoPlace) {
  if (!stand_in::can_mount_fuse()) GTEST_SKIP() << "mounting needs root and /dev/fuse";
  const std::string backing = tmp / "backing";
  make_dirs(backing);
  stand_in::FuseMount drive(BRENVO_FUSE_DRIVE_PATH, backing, server, {.plain_rename = true});
  ChangeJournal a = computer(), b = computer();
  b.read();
  a.announce({"over/the/drive.txt"});
  EXPECT_EQ(b.read(), Paths{"over/the/drive.txt"});
  const Paths names = list_dir(join(backing, JOURNAL_DIR));
  ASSERT_EQ(names.size(), 1u);
  std::optional<JournalName> parsed = parse_journal_name(names[0]);
  ASSERT_TRUE(parsed.has_value()) << names[0];
  EXPECT_FALSE(parsed->temporary);
  EXPECT_EQ(parsed->writer, a.writer());
}
#endif

/// An engine on the fixture's trees with the journal on.
class JournalEngineTest : public EngineTest {
 protected:
  SyncEngine& start_with_journal(int leftover_seconds = LEFTOVER_SECONDS) {
    engine.reset();
    engine = std::make_unique<SyncEngine>(SyncOptions{.remote_root = server,
                                                      .cache_dir = offline,
                                                      .state_file = state_file,
                                                      .leftover_seconds = leftover_seconds,
                                                      .require_mount = false,
                                                      .change_journal = true});
    engine->on_action = [this](std::string_view action, std::string_view rel) {
      actions.push_back(std::string(action) + " " + std::string(rel));
    };
    return *engine;
  }
};

TEST_F(JournalEngineTest, APassAnnouncesWhatItWroteOnTheServer) {
  ChangeJournal other(server);
  other.read();
  start_with_journal();
  synced("Docs/gone.txt", "to delete", old);
  synced("kept.txt", "kept", old);
  internals().save();
  write_file(off("Photos/new.jpg"), "new offline", old + kDay);
  write_file(off("kept.txt"), "edited offline", old + kDay);
  write_file(srv("pulled.txt"), "new on the server", old + kDay);
  ASSERT_EQ(::unlink(off("Docs/gone.txt").c_str()), 0);
  sync();
  EXPECT_EQ(other.read(), (Paths{"Docs/gone.txt", "Photos/new.jpg", "kept.txt"}))
      << "pushes and trash moves, not pulls";
  EXPECT_EQ(sync(), 0);
  EXPECT_EQ(other.read(), Paths{}) << "a pass that writes nothing announces nothing";
}

TEST_F(JournalEngineTest, ADryRunAnnouncesNothing) {
  ChangeJournal other(server);
  other.read();
  engine = std::make_unique<SyncEngine>(SyncOptions{.remote_root = server,
                                                    .cache_dir = offline,
                                                    .state_file = state_file,
                                                    .require_mount = false,
                                                    .dry_run = true,
                                                    .change_journal = true});
  write_file(off("new.txt"), "new", old);
  engine->sync();
  EXPECT_FALSE(exists(srv(JOURNAL_DIR)));
  EXPECT_EQ(other.read(), Paths{});
}

// The journal is the engine's own, as the trash is: no pass pulls it
// offline, takes its entries for files deleted offline, nor removes an
// entry's temporary as a copy left over, however old. Its name falls under
// the rules by which every earlier version skips the engine's temporaries,
// which this test runs with as they were.
TEST_F(JournalEngineTest, NoPassSyncsTrashesOrTidiesTheJournal) {
  start_with_journal(0);
  ChangeJournal other(server);
  other.announce({"a.txt"});
  const std::string stale = "tmp-" + journal_entry_name(old, std::string(24, 'e'), 0);
  write_file(join(srv(JOURNAL_DIR), stale), "brenvo-journal 1\n", old);
  const std::vector<std::string> journal_before = files_below(srv(JOURNAL_DIR));
  write_file(srv("a.txt"), "server", old + kDay);
  sync();
  ASSERT_EQ(sync(), 0);
  EXPECT_EQ(files_below(offline), Paths{"a.txt"});
  EXPECT_EQ(files_below(srv(JOURNAL_DIR)), journal_before);
  for (const ScanResult::Entry& entry : scan(server))
    EXPECT_FALSE(std::string(entry.path).starts_with(JOURNAL_DIR)) << entry.path;
  EXPECT_TRUE(scan(server).temporaries().empty());

  // The offline folder deleted whole: the server's files go to the trash
  // once the user says so, the journal stays where it is.
  ASSERT_EQ(::unlink(off("a.txt").c_str()), 0);
  sync(1);
  EXPECT_EQ(trashed(), Paths{"a.txt"});
  EXPECT_TRUE(is_dir(srv(JOURNAL_DIR)));
  for (const std::string& name : journal_before) EXPECT_TRUE(exists(join(srv(JOURNAL_DIR), name)));
}

/// Two computers syncing one server folder, each with its own engine, the
/// second watching. Its own checks of the server's folders are spaced far
/// beyond the test, so that only the journal can tell it of a change.
class TwoWatchingComputers : public ::testing::Test {
 protected:
  struct Computer {
    std::string offline, state;
    std::unique_ptr<SyncEngine> engine;
  };

  /// Trees of their own for a row of a table, under `row`.
  void relocate(const std::string& row) {
    a.engine.reset();
    b.engine.reset();
    row_ = row;
    server = tmp / (row + "/server");
    make_dirs(server);
    // A folder quiet for a day, which the folder checks read once an hour.
    set_times(server, std::nullopt, now_ns() - kDay);
  }
  void start(Computer& computer, const std::string& name, bool journal) {
    computer.offline = tmp / (row_ + "/" + name + "/offline");
    computer.state = tmp / (row_ + "/" + name + "/state/sync_state.json");
    computer.engine = std::make_unique<SyncEngine>(SyncOptions{.remote_root = server,
                                                               .cache_dir = computer.offline,
                                                               .state_file = computer.state,
                                                               .require_mount = false,
                                                               .change_journal = journal});
    computer.engine->idle_settings.offline.now = [this] { return clock; };
    // The folder checks read a folder after as long as it has been quiet,
    // an hour at most: on a clock that stands still, only the journal tells.
    computer.engine->idle_settings.folders = {1, std::chrono::hours(1), 0};
    // Both computers' writes reach one folder of this machine, which a
    // watch of it would report: two computers see none of each other's.
    computer.engine->idle_settings.watch_server = false;
  }
  /// A tick of a computer's watching sync, and the pass it asks for.
  static NextPass tick(Computer& computer) {
    NextPass next = computer.engine->next_pass(false);
    if (next == NextPass::kFull) computer.engine->sync();
    if (next == NextPass::kQuick) computer.engine->quick_sync();
    return next;
  }
  NextPass tick_b() { return tick(b); }
  /// A computer's first ticks: its first full pass, then quiet.
  static void settle(Computer& computer) {
    ASSERT_EQ(tick(computer), NextPass::kFull);
    ASSERT_EQ(tick(computer), NextPass::kNone);
  }
  void settle_b() { settle(b); }
  /// Whether a computer's ticks come to rest: a folder that a pass made on
  /// the server is learnt by a pass that lists the folder above, which
  /// changes nothing.
  static bool comes_to_rest(Computer& computer) {
    for (int ticks = 0; ticks < 4; ++ticks)
      if (tick(computer) == NextPass::kNone) return true;
    return false;
  }

  TempDir tmp;
  std::string row_;
  std::string server;
  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();
  Computer a, b;
};

TEST_F(TwoWatchingComputers, WhatOnePushesTheOtherPullsAtItsNextTick) {
  for (bool journal : {false, true}) {
    SCOPED_TRACE(journal ? "with the journal" : "without it");
    relocate(journal ? "with" : "without");
    start(a, "a", journal);
    start(b, "b", journal);
    settle(a);
    settle_b();
    write_file(join(a.offline, "Photos/new.jpg"), "from a", now_ns() - kMinute);
    ASSERT_EQ(tick(a), NextPass::kQuick);
    ASSERT_TRUE(exists(join(server, "Photos/new.jpg")));
    EXPECT_TRUE(comes_to_rest(a)) << "a hears nothing of its own";
    if (!journal) {
      EXPECT_EQ(tick_b(), NextPass::kNone) << "the folder checks are not due";
      continue;
    }
    EXPECT_EQ(tick_b(), NextPass::kFull);
    EXPECT_EQ(read_file(join(b.offline, "Photos/new.jpg")), "from a");
    EXPECT_TRUE(comes_to_rest(b)) << "the entry is not read twice";
    EXPECT_TRUE(comes_to_rest(a)) << "b's pull is announced to nobody";
  }
}

// A hint is a reason to look, never to act: an entry for a file that changed
// again since, or that never arrived, makes b look and find what is there.
TEST_F(TwoWatchingComputers, AHintThatLiesLosesNothing) {
  relocate("lies");
  start(a, "a", true);
  start(b, "b", true);
  write_file(join(server, "kept.txt"), "kept", now_ns() - kDay);
  settle_b();
  ASSERT_EQ(read_file(join(b.offline, "kept.txt")), "kept");

  // a pushed a version that someone replaced on the server before b looked.
  write_file(join(a.offline, "doc.txt"), "a's version", now_ns() - kMinute);
  a.engine->sync();
  ASSERT_EQ(read_file(join(server, "doc.txt")), "a's version");
  write_file(join(server, "doc.txt"), "replaced since", now_ns() - 30 * kSecond);
  EXPECT_EQ(tick_b(), NextPass::kFull);
  EXPECT_EQ(read_file(join(b.offline, "doc.txt")), "replaced since");

  // Entries for files that never arrived, or did not change, and b's own
  // edit waiting: b pushes its edit and loses nothing of what it holds.
  write_file(join(b.offline, "kept.txt"), "b's edit", now_ns() - 20 * kSecond);
  ChangeJournal(server).announce({"ghost.txt", "kept.txt", "Missing/folder"});
  EXPECT_EQ(tick_b(), NextPass::kFull);
  EXPECT_EQ(read_file(join(server, "kept.txt")), "b's edit");
  EXPECT_EQ(read_file(join(b.offline, "kept.txt")), "b's edit");
  EXPECT_FALSE(exists(join(server, "ghost.txt")));
  EXPECT_FALSE(exists(join(b.offline, "ghost.txt")));
  EXPECT_EQ(read_file(join(b.offline, "doc.txt")), "replaced since");
  EXPECT_EQ(read_file(join(server, "doc.txt")), "replaced since");
  EXPECT_EQ(tick_b(), NextPass::kNone);
}

}  // namespace
}  // namespace brenvo::test
