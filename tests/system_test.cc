// Tests of the system functions against small stand-in programs (shell
// scripts written into a temporary folder) and loopback sockets. Nothing here
// connects to any address but 127.0.0.1.
#include "brenvo_system/system.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#ifdef __linux__
#include <sys/mount.h>
#endif
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "brenvo_system/mount_status.h"
#include "tests/mount_namespace.h"
#ifdef BRENVO_FUSE_DRIVE_PATH
#include "tests/stand_ins/fuse_mount.h"
#endif

extern char** environ;

namespace brenvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// These four texts are the failures ensure_tailscale can answer in the tests below, compared
// whole, so rewording one in the library has to be matched here. Success is nullopt, not a text.
const std::string NOT_INSTALLED =
    "Tailscale isn't installed. Install it from https://tailscale.com/download, then reopen "
    "BrenvoDrive.";
const std::string DID_NOT_START = "Tailscale didn't start. Open the Tailscale app manually.";
const std::string LOGGED_OUT = "Tailscale is logged out. Open the Tailscale app and log in.";
const std::string NOT_RESPONDING =
    "Tailscale is on, but the Brenvo server isn't responding. Check that the server is running.";

// Measured on the steady clock, so an adjustment of the system time during a test cannot stretch
// or shrink the result.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A temporary folder, removed with everything in it.
class TempDir {
 public:
  // mkdtemp overwrites the six X's in place, which is why the pattern is a mutable string.
  // canonical then resolves symbolic links in the temporary path, so that paths built from this
  // folder can equal the ones a real mount table shows.
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brenvo-system-XXXXXX");
    path_ = std::filesystem::canonical(mkdtemp(pattern.data())).string();
  }
  // The error_code overload reports a failed removal instead of throwing, because an exception
  // leaving a destructor would end the whole test program.
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // Joins by plain text and creates nothing, so a name may hold several components, such as
  // ".brenvo/remote".
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Written with close-on-exec: a child started meanwhile by another thread
// must not hold a script open for writing, or executing it fails (ETXTBSY).
void write_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  // A fatal assertion returns from this function alone, which is also why the function must return
  // void. The calling test is marked failed but carries on with its next line.
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  // open applies the mode only when it creates the file, and even then without the bits in the
  // umask. The explicit chmod gives a rewritten file, or one created under a strict umask, exactly
  // the requested bits.
  chmod(path.c_str(), mode);
}

// A missing file and an empty one both read as "". Callers that wait for a child's output
// therefore compare with the complete expected text instead of testing whether the file exists.
std::string read_file(const std::string& path) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, got);
  close(fd);
  return text;
}

// A /bin/sh stand-in for a system program.
std::string write_program(const TempDir& dir, const std::string& name, const std::string& body) {
  std::string path = dir / name;
  write_file(path, "#!/bin/sh\n" + body + "\n", 0755);
  return path;
}

// A reaped process is gone; a zombie still answers kill(pid, 0).
bool process_gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// Answers -1 while the file is missing or still empty; stoi stops at the line feed that echo
// wrote. Check the result for being positive before sending it a signal, because kill(-1, ...)
// addresses every process the caller may signal.
pid_t pid_in(const std::string& path) {
  std::string text = read_file(path);
  return text.empty() ? -1 : std::stoi(text);
}

// Polls every 5 ms for up to 5 seconds and looks once more after the deadline, so a condition that
// came true during the last sleep still counts. The condition is called repeatedly, so one with
// side effects, such as running a command, must stand being repeated.
bool eventually(const std::function<bool()>& condition) {
  for (auto deadline = Clock::now() + 5s; Clock::now() < deadline;) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

RunResult run_shell(const std::string& script, std::chrono::milliseconds timeout = 10s) {
  return run({"/bin/sh", "-c", script}, timeout);
}

// ---------------------------------------------------------------------------
// run

TEST(Run, AnswersNoResultAtOnceWhenTheProgramCannotStart) {
  TempDir dir;
  // Without an execute bit the file is refused even when the tests run as root, so this case gives
  // EACCES for each user.
  write_file(dir / "not-executable", "#!/bin/sh\necho hi\n", 0644);
  // A missing file gives ENOENT, a folder and a file without execute permission both give EACCES,
  // and an empty command, which names no program, gives EINVAL.
  const struct {
    std::vector<std::string> cmd;
    int error_number;
  } cases[] = {{{dir / "missing"}, ENOENT},
               {{dir.path()}, EACCES},
               {{dir / "not-executable"}, EACCES},
               {{}, EINVAL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd.empty() ? "(empty)" : c.cmd[0]);
    Clock::time_point start = Clock::now();
    RunResult result = run(c.cmd, 10s);
    // The time-out passed is 10 seconds, so an answer within one second shows that the failure to
    // start was reported directly and not found by waiting.
    EXPECT_LT(seconds_since(start), 1.0);
    EXPECT_FALSE(result.has_value());
    EXPECT_EQ(result.outcome, RunOutcome::not_started);
    EXPECT_EQ(result.error_number, c.error_number);
  }
}

// A nonzero status is still a result, not a failure of run. Death by a signal is folded into the
// status the way a shell does it: SIGTERM is 15, so the script that kills itself gives 128 + 15 =
// 143.
TEST(Run, KeepsTheExitStatusAndBothStreams) {
  static const struct {
    const char* script;
    int status;
    const char* out;
    const char* err;
  } cases[] = {
      {"echo 'mount: no such file' >&2; exit 1", 1, "", "mount: no such file\n"},
      {"printf 'a\\nb'", 0, "a\nb", ""},
      {"echo out; echo err >&2; exit 42", 42, "out\n", "err\n"},
      {"exit 255", 255, "", ""},
      {"kill -TERM $$", 128 + SIGTERM, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    RunResult result = run_shell(c.script);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->exit_status, c.status);
    EXPECT_EQ(result->out, c.out);
    EXPECT_EQ(result->err, c.err);
  }
}

TEST(Run, PassesEveryWordVerbatimAndTheEnvironment) {
  // printf repeats its format for each further argument, so the six words come out as six
  // bracketed lines, the empty word as []. Had a shell read the command, $HOME, * and ; would have
  // been expanded or split.
  RunResult result =
      run({"/usr/bin/printf", "[%s]\\n", "a b", "$HOME", "*", "'q' \"d\"", "", "x;y|z"});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->out, "[a b]\n[$HOME]\n[*]\n['q' \"d\"]\n[]\n[x;y|z]\n");

  // Set in the test process and read back by the child's shell, which shows that the environment
  // is inherited. It is removed again so that later tests in this process do not see it.
  setenv("BRENVO_SYSTEM_TEST", "inherited", 1);
  result = run_shell("printf %s \"$BRENVO_SYSTEM_TEST\"");
  unsetenv("BRENVO_SYSTEM_TEST");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->out, "inherited");
}

// A CR LF pair becomes one line feed and a lone CR becomes one as well. In "a\r\r\nb" the first CR
// stands alone and the second belongs to the pair, which makes two line feeds; in "a\n\rb" the LF
// comes first, so there is no pair and again two come out.
TEST(Run, TurnsCarriageReturnsIntoLineFeedsOnBothStreams) {
  static const struct {
    const char* bytes;
    const char* text;
  } cases[] = {
      {"a\r\nb\r\n", "a\nb\n"},       {"a\rb", "a\nb"},   {"a\r\r\nb", "a\n\nb"},
      {"a\n\rb", "a\n\nb"},           {"end\r", "end\n"}, {"\r\n\r\n", "\n\n"},
      {"no change\n", "no change\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    // The bytes travel as $1, with "sh" filling $0, so the shell hands them on without parsing
    // them. The same text goes to both streams because each has to be converted.
    RunResult result =
        run({"/bin/sh", "-c", "printf %s \"$1\"; printf %s \"$1\" >&2", "sh", c.bytes});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->out, c.text);
    EXPECT_EQ(result->err, c.text);
  }
}

// Every undecodable byte gets a replacement character of its own, not one for the whole broken
// sequence: the cut-off E2 82 becomes two and the surrogate ED A0 80 three. Bytes that are valid
// by themselves survive next to a bad one, as the "(" after C3 shows.
TEST(Run, ReplacesEachByteThatIsNotUtf8) {
  const std::string bad = "\xEF\xBF\xBD";  // U+FFFD
  // The literal "a\xFF" is split before "b" because a hex escape takes as many hex digits as
  // follow, and b is one of them.
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + bad + "b"},
      {"caf\xE9", "caf" + bad},                     // Latin-1
      {"\xC3(", bad + "("},                         // lead byte without its follower
      {"x\xE2\x82", "x" + bad + bad},               // cut short at the end
      {"\xC0\xAF", bad + bad},                      // overlong "/"
      {"\xED\xA0\x80", bad + bad + bad},            // UTF-16 surrogate
      {"\xF4\x90\x80\x80", bad + bad + bad + bad},  // above U+10FFFF
      {"\x80\xBF", bad + bad},                      // followers alone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    RunResult result = run({"/usr/bin/printf", "%s", c.bytes});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->out, c.text);
  }
}

// Builds the text that seq prints for the same range, both ends included, one number to a line.
std::string numbers(int first, int last) {
  std::string text;
  for (int n = first; n <= last; ++n) text += std::to_string(n) + "\n";
  return text;
}

// Standard error fills up first: a reader that waits for the end of standard
// output before it reads standard error would never see either end.
TEST(Run, CapturesSeveralMegabytesOnEachStream) {
  RunResult result =
      run_shell("seq 1 500000 >&2; seq 500001 1000000; seq 1000001 1100000 >&2", 20s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exit_status, 0);
  // The numbers 500001 to 999999 take 7 bytes each with their line feed and 1000000 takes 8,
  // together 3,500,001 bytes. That is far more than a pipe holds, so the program can finish only
  // while somebody keeps reading.
  EXPECT_GT(result->out.size(), 3'000'000u);
  // Comparing inside EXPECT_TRUE reports a plain false on a mismatch, where EXPECT_EQ would print
  // megabytes of numbers.
  EXPECT_TRUE(result->out == numbers(500001, 1000000));
  EXPECT_TRUE(result->err == numbers(1, 500000) + numbers(1000001, 1100000));
}

TEST(Run, KillsTheProgramAloneAtItsTimeOut) {
  TempDir dir;
  // The background sleep sends its output to /dev/null, so it does not keep the captured pipes
  // open after the shell is gone. The final exec keeps the shell's process id, so the "child" file
  // names the very process that is sleeping when the time-out strikes.
  std::string script = "sleep 30 >/dev/null 2>&1 & echo $! > " + (dir / "grandchild") +
                       "; echo $$ > " + (dir / "child") + "; echo partial; exec sleep 30";
  Clock::time_point start = Clock::now();
  RunResult result = run_shell(script, 1s);
  double elapsed = seconds_since(start);
  pid_t child = pid_in(dir / "child");
  pid_t grandchild = pid_in(dir / "grandchild");

  // The script had already printed "partial", yet a run that timed out gives no result at all, not
  // even the output so far.
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(result.outcome, RunOutcome::timed_out);
  EXPECT_GT(elapsed, 0.8);
  EXPECT_LT(elapsed, 3.0);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(process_gone(child)) << "killed and reaped, not left a zombie";
  ASSERT_GT(grandchild, 0);
  EXPECT_FALSE(process_gone(grandchild)) << "a program it started is not ours to kill";
  // The background sleep is meant to outlive the run, so the test has to end it itself; otherwise
  // it would linger for up to 30 seconds.
  kill(grandchild, SIGKILL);
}

#ifdef __linux__
// The state letter of a process ('S' sleeping, 'Z' zombie), or 0 when it is gone.
char process_state(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The line reads like "42 (name) S 1 ...", and the name may itself contain spaces and
  // parentheses. Searching from the end finds the parenthesis that closes the name, because the
  // fields after it contain none.
  size_t end_of_name = stat.rfind(") ");
  return end_of_name == std::string::npos ? 0 : stat[end_of_name + 2];
}

// Writes one letter to `fd`, or reads one within 20 seconds (0 when none came).
void tell(int fd, char letter) { ASSERT_EQ(write(fd, &letter, 1), 1); }
char hear(int fd) {
  pollfd ready{fd, POLLIN, 0};
  char letter = 0;
  // A closed pipe also wakes poll, but read then returns 0 bytes, so the end of the other process
  // gives 0 just as silence for 20 seconds does.
  if (poll(&ready, 1, 20000) == 1 && read(fd, &letter, 1) != 1) letter = 0;
  return letter;
}

// The command behind the password prompt runs as root, so its user may not
// kill it at the time-out. Reproduced as it happens: a process that has given
// up root runs a set-user-id root program that makes itself root through and
// through.
TEST(Run, AnswersAtItsTimeOutAProgramItMayNotKillAndReapsItOnceItEnds) {
  if (geteuid() != 0) GTEST_SKIP() << "installing a set-user-id root program takes root";
  TempDir dir;
  struct statvfs volume;
  ASSERT_EQ(statvfs(dir.path().c_str(), &volume), 0);
  // On a volume mounted with nosuid the helper would run with the caller's own rights, so run
  // could kill it and the case under test would not arise.
  if (volume.f_flag & ST_NOSUID) GTEST_SKIP() << dir.path() << " ignores set-user-id programs";
  // mkdtemp creates the folder for its owner alone. The user the test switches to must be able to
  // pass through it to reach the helper.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  std::string helper = dir / "become_root";
  std::filesystem::copy_file(BECOME_ROOT, helper);
  // The owner is set before the mode because Linux clears the set-user-id bit of an executable
  // when its owner changes, even when root does it.
  ASSERT_EQ(chown(helper.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(helper.c_str(), 04755), 0);
  std::string root_pid_file = dir / "root_pid";
  std::vector<std::string> command = {helper, "/bin/sh", "-c",
                                      "echo $$ > " + root_pid_file + "; exec sleep 60"};

  // One pipe for each direction: the test sends its go-ahead through to_user, and the forked
  // process reports single letters through from_user.
  int to_user[2], from_user[2];
  ASSERT_EQ(pipe(to_user), 0);
  ASSERT_EQ(pipe(from_user), 0);
  pid_t user = fork();
  ASSERT_GE(user, 0);
  if (user == 0) {
    // The user: runs the command, says how it ended, and on a word from the
    // test runs one more program.
    char answer = 'E';
    // Groups are given up before the user id, since a process that is no longer root may not
    // change its groups. If any step fails the answer stays 'E', which the test tells apart from
    // 'N', no result, and 'R', a result.
    if (setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 &&
        setresuid(65534, 65534, 65534) == 0) {
      answer = run(command, 3s) ? 'R' : 'N';
    }
    char word;
    if (write(from_user[1], &answer, 1) == 1 && read(to_user[0], &word, 1) == 1) {
      run({"/bin/true"});
      answer = 'D';
      if (write(from_user[1], &answer, 1) != 1) _exit(1);
    }
    // _exit ends the forked copy on the spot, without the TempDir destructor or the test runner's
    // exit handlers. Those belong to the parent, which still needs the folder.
    _exit(0);
  }
  close(to_user[0]);
  // With the test's own copy of the write end closed, the death of the forked process shows as an
  // end of file, and hear need not wait out its 20 seconds.
  close(from_user[1]);

  char answer = hear(from_user[0]);
  pid_t root_pid = pid_in(root_pid_file);
  EXPECT_EQ(answer, 'N') << "no result at the time-out, the program still running";
  ASSERT_GT(root_pid, 0);
  // kill(pid, 0) succeeds for a zombie as well, so the state letter from /proc is needed to show
  // that the program was still running.
  char state = process_state(root_pid);
  EXPECT_TRUE(state != 0 && state != 'Z') << "it was still running, not waited for";

  // Once it ends it is reaped, without another run; later runs work as ever.
  kill(root_pid, SIGKILL);
  EXPECT_TRUE(eventually([&] { return process_gone(root_pid); })) << "reaped, not left a zombie";
  tell(to_user[1], 'G');
  EXPECT_EQ(hear(from_user[0]), 'D');

  close(to_user[1]);
  close(from_user[0]);
  int status = 0;
  ASSERT_EQ(waitpid(user, &status, 0), user);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

#ifdef BRENVO_FUSE_DRIVE_PATH
// A program that reads a drive whose server went away waits in the kernel,
// where not even SIGKILL reaches it until the drive answers again.
TEST(Run, AnswersAtItsTimeOutAProgramHeldByADriveAndStartsItNoMoreMeanwhile) {
  if (!stand_in::can_mount_fuse()) GTEST_SKIP() << "mounting needs root and /dev/fuse";
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "backing").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "drive").c_str(), 0755), 0);
  stand_in::FuseMount drive(BRENVO_FUSE_DRIVE_PATH, dir / "backing", dir / "drive",
                            {.stop_file = dir / "stop"});
  // Each start adds one line to the "starts" file before the shell turns into ls, so counting
  // lines counts starts. Because of exec, the process that hangs on the drive is the one run
  // itself started.
  std::vector<std::string> command = {
      "/bin/sh", "-c",
      "echo start >> " + (dir / "starts") + "; exec /bin/ls " + (dir / "drive") + " >/dev/null"};
  drive.stop_answering();
  // Should a run wait for its child after all, the drive answers in the end.
  std::atomic<bool> held = false;
  // Whoever sets `held` first wins. The test sets it once both runs have returned; if that takes
  // 30 seconds the watchdog sets it and lets the drive answer, so a run that blocks gives a failed
  // test instead of one that hangs. The exchange makes sure that just one side sees false.
  std::thread watchdog([&] {
    for (auto end = Clock::now() + 30s; Clock::now() < end && !held;) {
      std::this_thread::sleep_for(10ms);
    }
    if (!held.exchange(true)) drive.answer_again();
  });

  RunResult first = run(command, 300ms);
  RunResult second = run(command, 300ms);
  bool watchdog_fired = held.exchange(true);
  watchdog.join();
  EXPECT_FALSE(watchdog_fired) << "a run waited for its child held by the drive";
  EXPECT_EQ(first.outcome, RunOutcome::timed_out);
  // The second run also reports a time-out, although its program was not started: the file checked
  // next still has a single line.
  EXPECT_EQ(second.outcome, RunOutcome::timed_out);
  EXPECT_EQ(read_file(dir / "starts"), "start\n") << "not started beside the one that hangs";

  drive.answer_again();
  // The held child ends, killed, and is reaped; then the program runs again.
  EXPECT_TRUE(eventually([&] { return run(command, 5s).has_value(); }));
  // Exactly one more line means that the attempts made while the old child was still being held
  // added no start of their own.
  EXPECT_EQ(read_file(dir / "starts"), "start\nstart\n");
}
#endif

// Descriptors of ours without close-on-exec, and the pipes that other threads
// create for their own children at the same moment, must stay out of every
// child.
TEST(Run, GivesEachChildOnlyTheStandardDescriptorsUnderManyThreads) {
  // Opened without close-on-exec, this file and the two pipe ends would pass into any child
  // through a plain exec. A child that lists a number above 2 has inherited something it should
  // not have.
  int stray_file = open("/dev/null", O_RDONLY);
  int stray_pipe[2];
  ASSERT_GE(stray_file, 0);
  ASSERT_EQ(pipe(stray_pipe), 0);
  // The expected list contains 0 only if the test process has a standard input itself, which need
  // not be so under every test runner.
  std::string standard = fcntl(STDIN_FILENO, F_GETFD) != -1 ? "0\n1\n2\n" : "1\n2\n";

  constexpr int THREADS = 8, RUNS = 6;
  // Each thread appends to its own list, so no lock is needed, and the failures are reported after
  // the join.
  std::vector<std::string> failures[THREADS];
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < RUNS; ++r) {
        std::string tag = std::to_string(t) + "." + std::to_string(r);
        // The listing shows the descriptors of the shell, not those of ls, which has one more open
        // to read the folder. The trailing "exit 0" keeps the shell from replacing itself with ls,
        // which would make $$ name ls. The tag ties each output to its run, so text that strayed
        // in from another thread's child is noticed.
        RunResult result =
            run({"/bin/sh", "-c", "echo $1; ls /proc/$$/fd; exit 0", "sh", tag}, 30s);
        if (!result) {
          failures[t].push_back(tag + ": no result");
        } else if (result->out != tag + "\n" + standard) {
          failures[t].push_back(tag + ": " + result->out);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  close(stray_file);
  close(stray_pipe[0]);
  close(stray_pipe[1]);
  for (const auto& list : failures) {
    for (const std::string& failure : list) ADD_FAILURE() << failure;
  }
}
#endif

// The answer is an optional status and nothing more, so a program that could not start and one
// that ran out of time look alike here, unlike in run, which tells them apart by its outcome.
TEST(RunUncaptured, AnswersTheStatusOrNothing) {
  TempDir dir;
  EXPECT_EQ(run_uncaptured({"/bin/sh", "-c", "exit 7"}, 10s), 7);
  EXPECT_FALSE(run_uncaptured({dir / "missing"}, 10s).has_value());
  Clock::time_point start = Clock::now();
  EXPECT_FALSE(
      run_uncaptured({"/bin/sh", "-c", "echo $$ > " + (dir / "pid") + "; exec sleep 30"}, 1s)
          .has_value());
  EXPECT_LT(seconds_since(start), 10.0);
  EXPECT_TRUE(process_gone(pid_in(dir / "pid")));
}

// ---------------------------------------------------------------------------
// Programs started in the background

TEST(StartProgram, ReturnsAtOnceAndReapsTheProgramWhenItEnds) {
  TempDir dir;
  std::optional<pid_t> pid = start_program({"/bin/sh", "-c", "echo ran > " + (dir / "ran")});
  ASSERT_TRUE(pid.has_value());
  EXPECT_TRUE(eventually([&] { return read_file(dir / "ran") == "ran\n"; }));
  // The test never waits for this child itself, and a zombie would still count as present, so a
  // vanished process means the library collected it. Only after that does the next line ask to
  // stop it, which must be refused because the system may hand out the id again.
  EXPECT_TRUE(eventually([&] { return process_gone(*pid); })) << "left a zombie";
  EXPECT_FALSE(stop_program(*pid)) << "an ended program's id may be someone else's";

  EXPECT_TRUE(start_detached({"/bin/sh", "-c", "echo detached > " + (dir / "detached")}));
  EXPECT_TRUE(eventually([&] { return read_file(dir / "detached") == "detached\n"; }));
}

TEST(StartProgram, StopSendsTerminationToARunningProgram) {
  TempDir dir;
  // The trap is set before the "ready" file appears, and the test waits for that file before it
  // stops the program. A signal that came earlier would end the shell without leaving a trace in
  // "signal". The short sleeps matter too, since a shell runs a trap only once its foreground
  // command has ended.
  std::string script = "trap 'echo term > " + (dir / "signal") + "; exit 0' TERM; : > " +
                       (dir / "ready") + "; while :; do sleep 0.05; done";
  std::optional<pid_t> pid = start_program({"/bin/sh", "-c", script});
  ASSERT_TRUE(pid.has_value());
  ASSERT_TRUE(eventually([&] { return access((dir / "ready").c_str(), F_OK) == 0; }));
  EXPECT_TRUE(stop_program(*pid));
  EXPECT_TRUE(eventually([&] { return read_file(dir / "signal") == "term\n"; }));
  EXPECT_TRUE(eventually([&] { return process_gone(*pid); }));
}

TEST(StartProgram, FailsForAMissingProgramAndStopsOnlyItsOwn) {
  TempDir dir;
  EXPECT_FALSE(start_program({dir / "missing"}).has_value());
  EXPECT_FALSE(start_detached({dir / "missing"}));

  pid_t stranger = -1;
  char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("30"), nullptr};
  // Started directly, this is a child of the test process that start_program knows nothing about,
  // which makes it the case of a valid process id that stop_program must still refuse.
  ASSERT_EQ(posix_spawn(&stranger, argv[0], nullptr, nullptr, argv, environ), 0);
  EXPECT_FALSE(stop_program(stranger));
  // With WNOHANG, 0 means the child exists and has not ended. An error here would mean that the
  // library had collected a child that was not its own.
  EXPECT_EQ(waitpid(stranger, nullptr, WNOHANG), 0) << "a program not started here was signalled";
  kill(stranger, SIGKILL);
  waitpid(stranger, nullptr, 0);
}

// ---------------------------------------------------------------------------
// Administrator command

TEST(AdminScript, WritesTheCommandAsAPureAsciiJsonString) {
  // Characters outside ASCII are written as UTF-16 escapes, those above U+FFFF as a surrogate
  // pair. For U+1F600, taking off 0x10000 leaves 0xF600; its upper ten bits are 0x3D and its lower
  // ten 0x200, which gives d83d and de00. DEL is escaped although it is ASCII, and a byte that is
  // not UTF-8 becomes ufffd.
  static const struct {
    const char* command;
    const char* literal;
  } cases[] = {
      {"/sbin/umount -f /Users/me/.brenvo/remote-2", "/sbin/umount -f /Users/me/.brenvo/remote-2"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"a\\b", "a\\\\b"},
      {"a\tb", "a\\tb"},
      {"caf\xC3\xA9", "caf\\u00e9"},
      {"\xF0\x9F\x98\x80", "\\ud83d\\ude00"},
      {"\b\f\n\r", "\\b\\f\\n\\r"},
      {"\x01\x1F\x7F", "\\u0001\\u001f\\u007f"},
      {"\xC2\x80\xEF\xBF\xBF", "\\u0080\\uffff"},
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", "\\ud800\\udc00\\udbff\\udfff"},
      {"\xFF", "\\ufffd"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.command)));
    EXPECT_EQ(admin_script(c.command),
              std::string("do shell script \"") + c.literal + "\" with administrator privileges");
  }
}

#ifndef __APPLE__
TEST(RunAsAdmin, RunsTheLineThroughTheShellWhenAlreadyRoot) {
  TempDir dir;
  SystemSettings settings;
  settings.already_root = true;
  settings.admin_program = write_program(dir, "pkexec", "touch " + (dir / "asked"));
  RunResult result = run_as_admin("printf '%s' \"it's a b\"; echo no >&2; exit 3", settings);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exit_status, 3);
  EXPECT_EQ(result->out, "it's a b");
  EXPECT_EQ(result->err, "no\n");
  EXPECT_NE(access((dir / "asked").c_str(), F_OK), 0) << "no password prompt for root";
}

TEST(RunAsAdmin, AsksThePromptToRunTheLineThroughTheShell) {
  TempDir dir;
  SystemSettings settings;
  settings.admin_program =
      write_program(dir, "pkexec", "printf '%s\\n' \"$@\" > " + (dir / "args") + "; exec \"$@\"");
  RunResult result = run_as_admin("echo ok; exit 4", settings);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(read_file(dir / "args"), "/bin/sh\n-c\necho ok; exit 4\n");
  EXPECT_EQ(result->exit_status, 4);
  EXPECT_EQ(result->out, "ok\n");
}

TEST(RunAsAdmin, ReportsOnlyADismissedPromptAsCanceled) {
  // Status 126 is what marks a dismissal, with or without a message; 127 and the failure of the
  // command itself are passed on unmarked. The mark is the text "User canceled" in the error
  // output, next to whatever the program had written there.
  static const struct {
    int status;
    const char* err;
    bool canceled;
  } cases[] = {
      {126, "Error executing command as another user: Request dismissed", true},
      {126, "", true},
      {127, "Error executing command as another user: Not authorized", false},
      {1, "mount.nfs: access denied", false},
  };
  TempDir dir;
  SystemSettings settings;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    settings.admin_program = write_program(
        dir, "pkexec",
        "printf '%s' '" + std::string(c.err) + "' >&2; exit " + std::to_string(c.status));
    RunResult result = run_as_admin("true", settings);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->exit_status, c.status);
    EXPECT_NE(result->err.find(c.err), std::string::npos);
    EXPECT_EQ(result->err.find("User canceled") != std::string::npos, c.canceled) << result->err;
  }
}

TEST(RunAsAdmin, AnswersNothingWhenThePromptCannotStartOrOutlastsItsTimeOut) {
  TempDir dir;
  SystemSettings settings;
  settings.admin_program = dir / "missing";
  RunResult missing = run_as_admin("true", settings);
  EXPECT_FALSE(missing.has_value());
  EXPECT_EQ(missing.outcome, RunOutcome::not_started);
  EXPECT_EQ(missing.error_number, ENOENT);
  EXPECT_EQ(admin_runner(settings), dir / "missing");

  settings.admin_program = write_program(dir, "pkexec", "exec sleep 30");
  settings.admin_timeout = 300ms;
  Clock::time_point start = Clock::now();
  RunResult slow = run_as_admin("true", settings);
  EXPECT_FALSE(slow.has_value());
  EXPECT_EQ(slow.outcome, RunOutcome::timed_out);
  EXPECT_LT(seconds_since(start), 10.0);
}
#endif

// ---------------------------------------------------------------------------
// Server probe

int tcp_socket(bool nonblocking = false) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  if (nonblocking) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// A TCP socket bound to an ephemeral port of 127.0.0.1. Until it listens,
// connections to the port are refused.
class LoopbackPort {
 public:
  LoopbackPort() {
    fd_ = tcp_socket();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The address was bound with port 0, which lets the system choose a free one; getsockname
    // reads back which one that is.
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackPort() {
    for (int client : clients_) close(client);
    close(fd_);
  }
  void listen(int backlog = 16) { ASSERT_EQ(::listen(fd_, backlog), 0); }
  int fd() const { return fd_; }
  int port() const { return port_; }

  // Fills the accept queue of a listener that never accepts, so that the
  // next connection attempt gets no answer at all.
  void fill_backlog() {
    for (int attempt = 0; attempt < 8; ++attempt) {
      int client = tcp_socket(true);
      // The clients, the hanging one included, are kept open until the destructor, so the queue
      // does not change while a test probes the port.
      clients_.push_back(client);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(port_);
      // The socket is non-blocking, so connect returns at once and the outcome shows in poll:
      // writable means that the connection was made and took a place in the queue, while 200 ms of
      // silence means that none was left.
      connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
      pollfd waiting{client, POLLOUT, 0};
      if (poll(&waiting, 1, 200) == 0) return;  // this one hangs: the queue is full
    }
    ADD_FAILURE() << "the accept queue never filled";
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> clients_;
};

SystemSettings probe_settings(int port) {
  SystemSettings settings;
  settings.server_ip = "127.0.0.1";
  settings.server_port = port;
  // The one second is what the silent-server test measures against with its bounds of 0.8 and 3
  // seconds.
  settings.connect_timeout = 1s;
  return settings;
}

TEST(ServerReachable, ConnectsAndClosesAtOnceWithoutSendingAnything) {
  LoopbackPort server;
  server.listen();
  EXPECT_TRUE(server_reachable(probe_settings(server.port())));

  // The probe has already returned, but its connection still waits in the queue, so it can be
  // accepted afterwards. poll wakes for data as well as for a close; the recv of 0 bytes then
  // shows that it was a close with nothing sent before it.
  int connection = accept(server.fd(), nullptr, nullptr);
  ASSERT_GE(connection, 0);
  pollfd waiting{connection, POLLIN, 0};
  ASSERT_EQ(poll(&waiting, 1, 2000), 1) << "the probe left its connection open";
  char byte;
  EXPECT_EQ(recv(connection, &byte, 1, 0), 0) << "the probe sent data";
  close(connection);
}

TEST(ServerReachable, IsFalseAtOnceWhenRefusedOrNotAnAddress) {
  LoopbackPort closed;
  // The last two rows have a good address and a port no server can have. Cut to 16 bits, 70000
  // would turn into 4464, a real port, so it has to be rejected and not truncated.
  const struct {
    const char* ip;
    int port;
  } cases[] = {
      {"127.0.0.1", closed.port()},
      {"not-an-ip", closed.port()},
      {"", closed.port()},
      {"127.0.0.1.5", closed.port()},
      {"127.0.0.1", 0},
      {"127.0.0.1", 70000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + ":" + std::to_string(c.port));
    SystemSettings settings = probe_settings(c.port);
    settings.server_ip = c.ip;
    Clock::time_point start = Clock::now();
    EXPECT_FALSE(server_reachable(settings));
    EXPECT_LT(seconds_since(start), 2.0);
  }
}

TEST(ServerReachable, IsFalseAfterItsTimeOutWhenNothingAnswers) {
  LoopbackPort silent;
  silent.listen(0);
  silent.fill_backlog();
  Clock::time_point start = Clock::now();
  EXPECT_FALSE(server_reachable(probe_settings(silent.port())));
  double elapsed = seconds_since(start);
  EXPECT_GT(elapsed, 0.8);
  EXPECT_LT(elapsed, 3.0);
}

// ---------------------------------------------------------------------------
// wait_for

// The pauses show in the times of the calls: each call after the first comes
// at least one pause after the one before, and the answer comes a pause after
// the last call when that call failed, at once when it succeeded.
TEST(WaitFor, CallsAndPausesUntilTrueOrTheCountRunsOut) {
  // `seconds` is really a number of calls, since the pause between them is a setting of its own.
  // With 5, 3 and 200 ms the calls come at about 0, 200 and 400 ms and the third ends the wait. A
  // count of zero or less answers false without a call, even though the first one would have
  // succeeded.
  static const struct {
    int seconds;
    int true_on_call;  // 0: never
    std::chrono::milliseconds pause;
    bool answer;
    int calls;
  } cases[] = {
      {5, 3, 200ms, true, 3},  {15, 0, 10ms, false, 15}, {0, 1, 10ms, false, 0},
      {-2, 1, 10ms, false, 0}, {1, 1, 200ms, true, 1},   {1, 0, 10ms, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "seconds " << c.seconds << ", true on " << c.true_on_call);
    std::vector<Clock::time_point> calls;
    auto check = [&] {
      calls.push_back(Clock::now());
      return static_cast<int>(calls.size()) == c.true_on_call;
    };
    bool answer = wait_for(check, c.seconds, c.pause);
    Clock::time_point done = Clock::now();

    EXPECT_EQ(answer, c.answer);
    ASSERT_EQ(static_cast<int>(calls.size()), c.calls);
    for (size_t i = 1; i < calls.size(); ++i) EXPECT_GE(calls[i] - calls[i - 1], c.pause);
    // Without a call there is no last time to measure the pause from.
    if (calls.empty()) continue;
    if (c.answer) {
      EXPECT_LT(done - calls.back(), c.pause) << "paused after the check succeeded";
    } else {
      EXPECT_GE(done - calls.back(), c.pause) << "no pause after the last failed check";
    }
  }
}

// ---------------------------------------------------------------------------
// Mount listing and disk figures

class Probes : public testing::Test {
 protected:
  Probes() {
    // The two programs are only named here, not written, so a test that does not call fake gets
    // the case of programs that cannot start.
    settings_.mount_path = dir_ / ".brenvo/remote";
    settings_.mount_program = dir_ / "mount";
    settings_.df_program = dir_ / "df";
  }

  // A stand-in that records its arguments and answers with `output` on one
  // of its streams and `status`.
  void fake(const std::string& name, const std::string& output, int status,
            bool to_stderr = false) {
    // The output is kept in a file and printed with cat, so a listing with quotes, tabs or
    // parentheses needs no quoting for the shell.
    write_file(dir_ / (name + ".output"), output);
    write_program(dir_, name,
                  "printf '%s\\n' \"$@\" > " + (dir_ / (name + ".args")) + "; cat " +
                      (dir_ / (name + ".output")) + (to_stderr ? " >&2" : "") + "; exit " +
                      std::to_string(status));
  }

  // Replaces the mount path's placeholder in a listing.
  std::string with_mount_path(std::string text) const {
    for (size_t at; (at = text.find("MP")) != std::string::npos;) {
      text.replace(at, 2, settings_.mount_path);
    }
    return text;
  }

  TempDir dir_;
  SystemSettings settings_;
};

TEST_F(Probes, IsMountedLooksForTheMountPathAfterOnInStandardOutput) {
  // The path must match as a whole after " on ": MP-old, MP/inner and MPx are other mounts, and a
  // path in front of " on " is a source. The listing counts even when the program exits with 1,
  // but what it writes to standard error does not.
  static const struct {
    const char* listing;
    int status;
    bool to_stderr;
    bool mounted;
  } cases[] = {
      {"srv:/mnt/brenvo-storage on MP type nfs4 (rw,relatime)\n", 0, false, true},
      {"/dev/disk3s1 on / (apfs, local)\nsrv:/mnt/brenvo-storage on MP (nfs, nodev)\n", 0, false,
       true},
      {"srv:/mnt/brenvo-storage on MP (nfs)\n", 1, false, true},
      {"srv:/a on MP-old (nfs)\nsrv:/b on MP/inner (nfs)\nsrv:/c on MPx (nfs)\n", 0, false, false},
      {"srv:MP on /elsewhere (nfs)\n", 0, false, false},
      {"srv:/mnt/brenvo-storage on MP (nfs)\n", 0, true, false},
      {"", 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listing);
    fake("mount", with_mount_path(c.listing), c.status, c.to_stderr);
    EXPECT_EQ(is_mounted(settings_), c.mounted);
    // Given no arguments, printf still prints its format once, so a lone line feed in the record
    // stands for an empty argument list.
    EXPECT_EQ(read_file(dir_ / "mount.args"), "\n") << "the listing takes no arguments";
  }
}

// The mount listing writes the mount point with single slashes; a path kept
// as HOME spelled it would never be found there.
TEST(MountPath, HasOneSlashBetweenComponentsHoweverHomeIsWritten) {
  // Runs of slashes shrink to one and trailing ones go, while other characters stay as they are,
  // such as the two spaces in the last row. For "/" the result is "/.brenvo/remote", without a
  // doubled slash at the front.
  static const struct {
    const char* home;
    const char* mount_path;
  } cases[] = {
      {"/home/ann", "/home/ann/.brenvo/remote"},
      {"/home//ann", "/home/ann/.brenvo/remote"},
      {"/home/ann/", "/home/ann/.brenvo/remote"},
      {"//home///ann//", "/home/ann/.brenvo/remote"},
      {"/", "/.brenvo/remote"},
      {"/Users/Ann  Lee", "/Users/Ann  Lee/.brenvo/remote"},
  };
  for (const auto& c : cases) EXPECT_EQ(mount_path_below(c.home), c.mount_path) << c.home;
}

TEST_F(Probes, IsMountedFindsTheDriveBelowAHomeWithADoubledSlash) {
  std::string home = dir_.path() + "//home";
  settings_.mount_path = mount_path_below(home);
  fake("mount", "srv:/mnt/brenvo-storage on " + dir_.path() + "/home/.brenvo/remote (nfs)\n", 0);
  EXPECT_TRUE(is_mounted(settings_));
}

TEST_F(Probes, StorageInfoReadsTheLastLineOfDf) {
  using Figures = std::optional<std::pair<long long, long long>>;
  const std::string header = "Filesystem 1024-blocks Used Available Capacity Mounted on\n";
  // Figures are the used bytes followed by the total, taken from the third and second columns of
  // the last line that is not blank: "4 1" gives 1 * 1024 = 1024 used of 4 * 1024 = 4096. Signs,
  // fractions and suffixes are refused. 9007199254740993 fits a long long, but times 1024 it is
  // 2^63 + 1024, just past the largest value.
  const struct {
    std::string output;
    int status;
    Figures figures;
  } cases[] = {
      {header + "srv:/mnt/brenvo-storage 4 1 3 25% MP\n", 0, std::make_pair(1024LL, 4096LL)},
      {header + "srv:/mnt/brenvo-storage 4 1 3 25% MP\n", 1, std::nullopt},
      {header, 0, std::nullopt},
      {"", 0, std::nullopt},
      {" \n\t\n", 0, std::nullopt},
      {header + "tmpfs 4096 12 4084 1% MP\n\n  \n", 0, std::make_pair(12288LL, 4194304LL)},
      {"x\t8\t2", 0, std::make_pair(2048LL, 8192LL)},
      {"x 0 0", 0, std::make_pair(0LL, 0LL)},
      {"only 4", 0, std::nullopt},
      {"x 4.5 1", 0, std::nullopt},
      {"x 4 -1", 0, std::nullopt},
      {"x +4 1", 0, std::nullopt},
      {"x 4 1k", 0, std::nullopt},
      {"x 99999999999999999999 1", 0, std::nullopt},
      {"x 9007199254740993 1", 0, std::nullopt},  // overflows once counted in bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.output) + " status " + std::to_string(c.status));
    fake("df", with_mount_path(c.output), c.status);
    EXPECT_EQ(storage_info(settings_), c.figures);
    EXPECT_EQ(read_file(dir_ / "df.args"), "-k\n" + settings_.mount_path + "\n");
  }
}

TEST_F(Probes, AnswerNothingWhenTheProgramCannotStartOrHangs) {
  EXPECT_FALSE(is_mounted(settings_));  // no stand-ins written yet
  EXPECT_FALSE(storage_info(settings_).has_value());

  settings_.command_timeout = 300ms;
  write_program(dir_, "mount",
                "echo 'srv:/x on " + settings_.mount_path + " (nfs)'; exec sleep 30");
  write_program(dir_, "df", "echo 'x 4 1'; exec sleep 30");
  Clock::time_point start = Clock::now();
  EXPECT_FALSE(is_mounted(settings_));
  EXPECT_FALSE(storage_info(settings_).has_value());
  EXPECT_LT(seconds_since(start), 10.0);
}

#ifdef __linux__
// A tmpfs mounted here stands in for the drive; it takes root.
class TmpfsMount {
 public:
  explicit TmpfsMount(const std::string& path, const char* size) : path_(path) {
    std::filesystem::create_directories(path);
    mounted_ = mount("tmpfs", path.c_str(), "tmpfs", 0, size) == 0;
  }
  ~TmpfsMount() {
    // MNT_DETACH takes the mount out of the tree even while something still uses it. The test's
    // mounts are destroyed before the fixture's TempDir, so the folder removal does not run into a
    // mounted file system.
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

TEST_F(Probes, ReadTheRealMountTableAndDf) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs takes root";
  settings_.mount_program = "/bin/mount";
  settings_.df_program = "/bin/df";
  std::filesystem::create_directories(settings_.mount_path);
  EXPECT_FALSE(is_mounted(settings_));

  // Mounted first, at a path that begins with the drive's own path, to show against the real
  // listing that a shared beginning is not enough.
  TmpfsMount longer(settings_.mount_path + "-old", "size=1m");
  if (!longer.mounted()) GTEST_SKIP() << "this system does not let us mount a tmpfs";
  EXPECT_FALSE(is_mounted(settings_)) << "a mount at a longer path counted";
  {
    TmpfsMount drive(settings_.mount_path, "size=4m");
    ASSERT_TRUE(drive.mounted());
    EXPECT_TRUE(is_mounted(settings_));
    auto figures = storage_info(settings_);
    ASSERT_TRUE(figures.has_value());
    EXPECT_EQ(figures->second, 4 * 1024 * 1024);
    EXPECT_LT(figures->first, 1024 * 1024);

    // Two MiB written into the 4 MiB file system must show up as used space, which proves that
    // `first` is the used figure and that it is asked afresh.
    write_file(settings_.mount_path + "/filler", std::string(2 * 1024 * 1024, 'x'));
    figures = storage_info(settings_);
    ASSERT_TRUE(figures.has_value());
    EXPECT_GE(figures->first, 2 * 1024 * 1024);
  }
  EXPECT_FALSE(is_mounted(settings_));
}

// Stand-in mount and df programs that count their runs, with the mount table
// watched in a mount namespace of the test's own, where only it mounts.
class WatchedProbes : public Probes {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running at all, so no test of this fixture mounts
    // anything in the namespace of the system.
    if (!own_mount_namespace()) GTEST_SKIP() << "a mount namespace of its own takes root";
    settings_.watch_mount_table = true;
    // Each run adds a line to the ".runs" file that runs() counts. Without an ".output" file cat
    // prints nothing and its failing status becomes that of the script: for the listing this is a
    // valid answer with no mounts in it, for df it is a failure.
    for (const char* name : {"mount", "df"}) {
      write_program(dir_, name,
                    std::string("echo run >> ") + (dir_ / name) + ".runs; cat " + (dir_ / name) +
                        ".output 2>/dev/null");
    }
    write_file(dir_ / "df.output", "Filesystem 1K-blocks Used Available\nsrv 1000 250 750\n");
  }
  int runs(const std::string& name) const {
    std::string text = read_file(dir_ / (name + ".runs"));
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  void list_drive(bool mounted) {
    write_file(dir_ / "mount.output",
               mounted ? with_mount_path("srv:/mnt/brenvo-storage on MP (nfs)\n") : "");
  }
};

TEST_F(WatchedProbes, AskTheProgramsAgainOnlyWhenTheDriveMayHaveChanged) {
  MountStatus status(settings_, std::chrono::hours(1));
  EXPECT_FALSE(status.mounted());
  EXPECT_TRUE(status.storage().has_value());
  // The listing changes without a mount: the answer stands, no program runs.
  list_drive(true);
  for (int look = 0; look < 3; ++look) {
    EXPECT_FALSE(status.mounted());
    // df reports 1000 blocks with 250 used, so the pair is 250 * 1024 = 256000 and 1000 * 1024 =
    // 1024000.
    EXPECT_EQ(status.storage(), std::make_pair(256000LL, 1024000LL));
  }
  EXPECT_EQ(runs("mount"), 1);
  EXPECT_EQ(runs("df"), 1);

  // A write to the drive can change its figures but not whether it is mounted, so df runs again
  // while the count for mount stays at 1.
  status.drive_written();
  status.storage();
  EXPECT_EQ(runs("df"), 2) << "the figures of a drive written to are asked again";
  EXPECT_EQ(runs("mount"), 1);

  {
    TmpfsMount elsewhere(dir_ / "elsewhere", "size=1m");
    if (!elsewhere.mounted()) GTEST_SKIP() << "this system does not let us mount a tmpfs";
    EXPECT_TRUE(status.mounted()) << "a mount anywhere changes the table";
    status.storage();
    EXPECT_EQ(runs("mount"), 2);
    EXPECT_EQ(runs("df"), 3);
    EXPECT_TRUE(status.mounted());
    EXPECT_EQ(runs("mount"), 2);
    list_drive(false);
  }
  EXPECT_FALSE(status.mounted()) << "an unmount changes the table";
  EXPECT_EQ(runs("mount"), 3);
}

TEST_F(WatchedProbes, AskAgainAfterAListingOrADfThatFailed) {
  // Two different failures: without its script mount cannot start at all, and df starts but fails
  // for lack of its output file. Neither may be kept as an answer, so both are asked again below
  // without any change to the mount table.
  std::filesystem::remove(dir_ / "mount");
  std::filesystem::remove(dir_ / "df.output");
  MountStatus status(settings_, std::chrono::hours(1));
  EXPECT_FALSE(status.mounted());
  EXPECT_FALSE(status.storage().has_value());
  write_program(dir_, "mount", "echo run >> " + (dir_ / "mount.runs") + "; cat " +
                                   (dir_ / "mount.output") + " 2>/dev/null");
  write_file(dir_ / "df.output", "Filesystem 1K-blocks Used Available\nsrv 1000 250 750\n");
  list_drive(true);
  EXPECT_TRUE(status.mounted()) << "a listing that did not run is no answer";
  EXPECT_TRUE(status.storage().has_value()) << "figures that df did not give are asked again";
  // The first attempt had no script to run and left no line, so only the second is counted; df ran
  // both times.
  EXPECT_EQ(runs("mount"), 1);
  EXPECT_EQ(runs("df"), 2);
}
#endif

// ---------------------------------------------------------------------------
// Tailscale bring-up

// Stand-ins for the Tailscale command-line program and the launcher, which
// record every call, and a server port that refuses until a test listens.
class BringUp : public testing::Test {
 protected:
  BringUp() {
    settings_.server_ip = "127.0.0.1";
    settings_.server_port = server_.port();
    settings_.connect_timeout = 1s;
    settings_.pause = 10ms;
    // Generous, so that a stand-in slowed down by a loaded machine is never
    // taken for one that hangs; the cases that hang sleep far longer.
    settings_.command_timeout = 3s;
    settings_.up_timeout = 3s;
    settings_.launcher_timeout = 1s;
    settings_.tailscale = dir_ / "tailscale";
    // "$*" joins the arguments into one line and >> appends it, so the log holds one line for each
    // launch.
    settings_.launcher_program =
        write_program(dir_, "open", "printf '%s\\n' \"$*\" >> " + (dir_ / "open.log"));
  }

  // `status` and `up` are shell lines; `$n` counts the calls of the same
  // command so far, this one included.
  void fake_tailscale(const std::string& status, const std::string& up = ":") {
    // The call is logged before grep counts the matching lines, so $n is 1 on the first call. The
    // count lives in the log file: deleting it, as the table test does between cases, starts $n
    // over. Commands other than status and up are logged and succeed.
    std::string log = dir_ / "tailscale.log";
    write_program(dir_, "tailscale",
                  "printf '%s\\n' \"$*\" >> " + log + "\nn=$(grep -c \"^$1\\$\" " + log +
                      ")\ncase \"$1\" in\n  status)\n    " + status + "\n    ;;\n  up)\n    " + up +
                      "\n    ;;\nesac");
  }

  std::string calls() const { return read_file(dir_ / "tailscale.log"); }
  std::string launches() const { return read_file(dir_ / "open.log"); }

  static std::string repeat(const std::string& line, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += line;
    return text;
  }

  TempDir dir_;
  LoopbackPort server_;
  SystemSettings settings_;
};

TEST_F(BringUp, DoesNothingWhenTheServerAnswersAtOnce) {
  server_.listen();
  fake_tailscale("echo 'Logged out.'");
  EXPECT_EQ(ensure_tailscale(settings_), std::nullopt);
  // With the server answering, even a missing program is no error, so the server probe must come
  // before the check that Tailscale is installed.
  settings_.tailscale = dir_ / "missing";
  EXPECT_EQ(ensure_tailscale(settings_), std::nullopt);
  EXPECT_EQ(calls(), "");
  EXPECT_EQ(launches(), "");
}

TEST_F(BringUp, ReportsAMissingTailscaleWithoutLaunchingIt) {
  Clock::time_point start = Clock::now();
  EXPECT_EQ(ensure_tailscale(settings_), NOT_INSTALLED);
  EXPECT_LT(seconds_since(start), 2.0);
  EXPECT_EQ(launches(), "");
}

TEST_F(BringUp, FollowsTheStepsToTheRightAnswer) {
  const std::string failed = "echo 'failed to connect to local tailscaled' >&2; exit 1";
  // The expected calls spell out the sequence: status is repeated, at most 15 times, until the
  // client answers; one more status looks for "Logged out"; then comes up. In the second case
  // calls 1 and 2 fail, call 3 answers and call 4 is the login check, hence four lines before up.
  // A login check that times out, or an up that fails, does not stop the sequence.
  const struct {
    const char* name;
    std::string status;
    std::string up;
    std::optional<std::string> answer;
    std::string calls;
  } cases[] = {
      {"client never answers", failed, ":", DID_NOT_START, repeat("status\n", 15)},
      {"client answers on the third check", "if [ $n -lt 3 ]; then " + failed + "; fi", ":",
       NOT_RESPONDING, repeat("status\n", 4) + "up\n"},
      {"failing status without the words passes", "echo 'NeedsLogin' >&2; exit 1", ":",
       NOT_RESPONDING, "status\nstatus\nup\n"},
      {"the words on standard output do not count", "echo 'failed to connect'", ":", NOT_RESPONDING,
       "status\nstatus\nup\n"},
      {"logged out on standard output", "echo 'Logged out.'", ":", LOGGED_OUT, "status\nstatus\n"},
      {"logged out only on standard error", "echo 'Logged out.' >&2; exit 1", ":", LOGGED_OUT,
       "status\nstatus\n"},
      {"logged out across the joined streams", "printf Logged; printf ' out' >&2", ":", LOGGED_OUT,
       "status\nstatus\n"},
      {"lower-case words", "echo 'logged out'; echo 'LOGGED OUT' >&2", ":", NOT_RESPONDING,
       "status\nstatus\nup\n"},
      {"second status times out", "if [ $n -ge 2 ]; then exec sleep 30; fi; echo 'Logged out.'",
       ":", NOT_RESPONDING, "status\nstatus\nup\n"},
      {"up fails", ":", "echo 'backend error' >&2; exit 1", NOT_RESPONDING, "status\nstatus\nup\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The logs are appended to, so without this the calls of the previous case would be compared
    // too and $n would start too high.
    std::filesystem::remove(dir_ / "tailscale.log");
    std::filesystem::remove(dir_ / "open.log");
    fake_tailscale(c.status, c.up);
    Clock::time_point start = Clock::now();
    EXPECT_EQ(ensure_tailscale(settings_), c.answer);
    EXPECT_EQ(calls(), c.calls);
    EXPECT_EQ(launches(), "-g -a Tailscale\n");
    // Both answers come only after a full round of 15 failed checks, of the client in one case and
    // of the server in the other, each followed by a pause. Being logged out is answered without
    // such a round.
    if (c.answer == DID_NOT_START || c.answer == NOT_RESPONDING) {
      EXPECT_GE(Clock::now() - start, 15 * settings_.pause) << "fewer than 15 pauses";
    }
  }
}

TEST_F(BringUp, GoesOnWhenTheLauncherCannotStartOrHangs) {
  fake_tailscale("echo 'Logged out.'");
  const std::string hanging =
      write_program(dir_, "hanging-open", "echo $$ > " + (dir_ / "open.pid") + "; exec sleep 30");
  settings_.launcher_timeout = 1s;
  // An empty name, a missing file and a program that hangs must all be survivable: the launch is
  // only an attempt, and the answer still comes from the status calls that follow.
  for (const std::string& launcher : {std::string(), dir_ / "missing", hanging}) {
    SCOPED_TRACE(launcher);
    settings_.launcher_program = launcher;
    Clock::time_point start = Clock::now();
    EXPECT_EQ(ensure_tailscale(settings_), LOGGED_OUT);
    EXPECT_LT(seconds_since(start), 10.0);
  }
  EXPECT_TRUE(process_gone(pid_in(dir_ / "open.pid"))) << "the hanging launcher was left running";
}

TEST_F(BringUp, KillsUpAtItsTimeOutAndWaitsForTheServer) {
  settings_.up_timeout = 1s;
  // The exec makes the recorded process id that of the sleeping program itself, so its absence
  // afterwards shows that up was killed at its time-out and collected.
  fake_tailscale(":", "echo $$ > " + (dir_ / "up.pid") + "; exec sleep 30");
  Clock::time_point start = Clock::now();
  EXPECT_EQ(ensure_tailscale(settings_), NOT_RESPONDING);
  EXPECT_LT(seconds_since(start), 20.0);
  EXPECT_EQ(calls(), "status\nstatus\nup\n");
  EXPECT_TRUE(process_gone(pid_in(dir_ / "up.pid")));
}

// The server starts to listen between the 14th and the 15th probe after "up",
// so only the last probe can find it. The pause is long enough for the switch
// to fall clearly between two probes.
TEST_F(BringUp, SucceedsWhenTheServerFirstAnswersOnTheLastProbe) {
  settings_.pause = 150ms;
  fake_tailscale(":", ": > " + (dir_ / "up.done"));
  std::atomic<bool> up_seen = false;
  std::thread server([&] {
    auto deadline = Clock::now() + 10s;
    // Waits for the file that up creates, since the probes to be counted start after it. The
    // 10-second limit lets the thread end, and the join return, even if up is never called;
    // up_seen then fails the test with the real cause.
    while (access((dir_ / "up.done").c_str(), F_OK) != 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    up_seen = Clock::now() < deadline;
    // With a 150 ms pause this is 150 * 27 / 2 = 2025 ms, or 13.5 pauses. The 14th probe comes
    // about 13 pauses after up, at 1950 ms, and the 15th at 2100 ms, so the switch falls midway.
    // Multiplying first matters: 27 / 2 by itself would be cut to 13 and land on the 14th probe.
    std::this_thread::sleep_for(settings_.pause * 27 / 2);
    server_.listen();
  });
  std::optional<std::string> answer = ensure_tailscale(settings_);
  server.join();
  ASSERT_TRUE(up_seen);
  EXPECT_EQ(answer, std::nullopt);
  EXPECT_EQ(calls(), "status\nstatus\nup\n");
}

}  // namespace
}  // namespace brenvo
