#include "gateway/program_runner.h"

#include "fake_programs.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace peld;
using namespace peld::gateway;
using peld::testing::FakePrograms;
using peld::testing::run_task;

namespace {

RunOutcome run(const std::string& program, std::vector<std::string> args) {
  return run_task(run_command(program, std::move(args)));
}

// A process's state letter and process group, from /proc; nullopt when it does not exist.
struct ProcState {
  char state;
  pid_t group;
};
std::optional<ProcState> proc_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  ProcState s{};
  pid_t parent = 0;
  if (!(rest >> s.state >> parent >> s.group)) return std::nullopt;
  return s;
}

// Whether a process still runs: it exists and is not a zombie (a helper whose parent died is
// reaped by whoever adopted it, maybe later).
bool still_runs(pid_t pid) {
  const auto s = proc_state(pid);
  return s && s->state != 'Z' && s->state != 'X';
}

// The running processes among `pids` and in the process group `group`.
std::vector<pid_t> running_of(const std::vector<pid_t>& pids, pid_t group) {
  std::vector<pid_t> left;
  for (pid_t p : pids) {
    if (still_runs(p)) left.push_back(p);
  }
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t p = static_cast<pid_t>(std::stol(name));
    const auto s = proc_state(p);
    if (s && s->group == group && s->state != 'Z' && s->state != 'X' &&
        std::find(left.begin(), left.end(), p) == left.end()) {
      left.push_back(p);
    }
  }
  return left;
}

// Waits (with a generous bound) until none of `pids` and nothing of the process group led by
// the first of them runs; answers what still does.
std::vector<pid_t> left_running(const std::vector<pid_t>& pids) {
  if (pids.empty()) return {};
  std::vector<pid_t> left;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    left = running_of(pids, pids.front());
    if (left.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return left;
}

// The process ids a script wrote to `file`, one a line.
std::vector<pid_t> read_pids(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<pid_t> pids;
  for (pid_t p; in >> p;) pids.push_back(p);
  return pids;
}

pid_t group_of(pid_t pid) { return ::getpgid(pid); }

// Restores the usual way of watching a program's end when a test that changed it ends.
struct PidfdRestored {
  ~PidfdRestored() { set_use_pidfd_for_tests(true); }
};

}  // namespace

TEST(ProgramRunner, OutcomesOfAProgram) {
  FakePrograms fakes;
  fakes.add("tool");
  struct Case {
    const char* what;
    std::string out, err;
    int code;
    bool ok;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"output trimmed", "  42\n", "", 0, true, "42"},
      {"standard error ignored on success", "yes", "warning\n", 0, true, "yes"},
      {"only standard error, exit 0", "", "noise", 0, true, ""},
      {"exit code 1: standard error, output dropped", "partial", "  it broke\n", 1, false, "tool error: it broke"},
      {"exit code without standard error", "x", "", 3, false, "tool error: "},
      {"invalid UTF-8 replaced", "a\xff" "b\xe2\x82" "c", "", 0, true, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c"},
      {"Unicode white space trimmed", "\xe3\x80\x80\xc2\xa0 x y\xe2\x80\xa8\r\n", "", 0, true, "x y"},
  };
  for (const auto& c : cases) {
    fakes.answer("tool", c.out, c.err, c.code);
    auto r = run("tool", {});
    EXPECT_EQ(r.ok, c.ok) << c.what;
    EXPECT_EQ(r.text, c.text) << c.what;
  }
}

TEST(ProgramRunner, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  FakePrograms fakes;
  fakes.add("tool");
  fakes.answer("tool", "");
  const std::vector<std::string> args = {"two words", "\"quoted\" 'single'", "$HOME `id` ; rm -rf /", "", "line\nbreak",
                                         "back\\slash", "-e"};
  ASSERT_TRUE(run("tool", args).ok);
  auto calls = fakes.calls();
  ASSERT_EQ(calls.size(), 1u);
  std::vector<std::string> want = {"tool"};
  want.insert(want.end(), args.begin(), args.end());
  EXPECT_EQ(calls[0], want);
}

TEST(ProgramRunner, StartFailures) {
  FakePrograms fakes(/*keep_system_path=*/false);
  fakes.add("tool");
  fakes.write("not-executable", "#!/bin/sh\n", false);

  auto missing = run("osascript", {"-e", "x"});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text, "Failed to run osascript: No such file or directory (os error 2)");

  auto denied = run("not-executable", {});
  EXPECT_FALSE(denied.ok);
  EXPECT_EQ(denied.text, "Failed to run not-executable: Permission denied (os error 13)");

  // A NUL would cut the argument short: nothing is started.
  for (const auto& bad : {std::string("a\0b", 3), std::string("\0", 1)}) {
    auto r = run("tool", {"ok", bad});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "Failed to run tool: an argument contains a NUL byte");
  }
  auto r = run(std::string("tool\0x", 6), {});
  EXPECT_EQ(r.text.rfind("Failed to run tool", 0), 0u) << r.text;
  EXPECT_TRUE(fakes.calls().empty());
}

TEST(ProgramRunner, AProgramEndedByASignalFailsWithItsStandardError) {
  FakePrograms fakes;
  fakes.add("osascript");
  fakes.die_by("osascript", "TERM", "terminated early\n");
  auto r = run_task(run_osascript("beep"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "osascript error: terminated early");
  EXPECT_EQ(fakes.calls(), (std::vector<std::vector<std::string>>{{"osascript", "-e", "beep"}}));
}

TEST(ProgramRunner, BothStreamsAreDrainedWhileTheProgramRuns) {
  // More than a pipe holds on standard error before anything on standard output: reading
  // one stream to its end before the other would never finish.
  FakePrograms fakes;
  fakes.write("chatty",
              "#!/bin/sh\n"
              "head -c 300000 /dev/zero | tr '\\0' e >&2\n"
              "head -c 300000 /dev/zero | tr '\\0' o\n",
              true);
  auto r = run_task(run_command("chatty", {}), std::chrono::seconds(20));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, std::string(300000, 'o'));
}

TEST(ProgramRunner, AProgramThatLeavesAHelperRunningIsAnsweredWhenItEnds) {
  // Like an opener that starts a browser: the helper keeps the program's output open long
  // after the program itself has ended. The answer comes when the program ends (not at the
  // time bound), and the helper, meant to outlive it, is left running in the program's own
  // process group.
  FakePrograms fakes;
  const auto pids = fakes.dir() / "pids";
  PidfdRestored restored;
  for (const bool pidfd : {true, false}) {
    SCOPED_TRACE(pidfd ? "process descriptor" : "no process descriptor");
    set_use_pidfd_for_tests(pidfd);
    std::filesystem::remove(pids);
    fakes.write("opener",
                "#!/bin/sh\n"
                "echo $$ >> '" + pids.string() + "'\n"
                "sleep 60 &\n"
                "echo $! >> '" + pids.string() + "'\n"
                "echo opened; echo 'a warning' >&2\n",
                true);
    auto r = run_task(run_command("opener", {}), std::chrono::seconds(30));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.text, "opened");
    const auto ids = read_pids(pids);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_TRUE(still_runs(ids[1])) << "the helper was stopped";
    EXPECT_EQ(group_of(ids[1]), ids[0]) << "the program did not run in a group of its own";
    EXPECT_NE(group_of(ids[1]), ::getpgrp());
    ::kill(ids[1], SIGKILL);
  }
}

TEST(ProgramRunner, OtherDescriptorsOfThisProcessAreClosedInTheProgram) {
  const int inherited = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(inherited, 3);
  auto r = run("sh", {"-c", "ls /proc/$$/fd"});
  ::close(inherited);
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, "0\n1\n2");
}

TEST(ProgramRunner, ManyRunsAtOnceDoNotHoldTheRuntimeThreads) {
  // More waiting programs than the runtime has threads; they go on only once a quick run
  // that started after them has answered.
  FakePrograms fakes;
  const auto go = fakes.dir() / "go";
  fakes.write("waiting", "#!/bin/sh\nwhile [ ! -f '" + go.string() + "' ]; do sleep 0.02; done\necho waited\n", true);
  fakes.write("quick", "#!/bin/sh\necho quick\n", true);
  std::vector<std::future<RunOutcome>> waiting;
  for (int i = 0; i < 12; ++i) {
    waiting.push_back(std::async(std::launch::async, [] { return run("waiting", {}); }));
  }
  EXPECT_EQ(run("quick", {}).text, "quick");
  fakes.write("go", "", false);
  for (auto& f : waiting) EXPECT_EQ(f.get().text, "waited");
}

TEST(ProgramRunner, AProgramPastTheTimeBoundIsStoppedWithAllItStartedAndSaysSo) {
  // A short bound for the test. Each program records its process id and those of the helpers
  // it starts, so the test can tell that nothing of it is left running.
  struct Bound {
    Bound() { set_run_time_bound_for_tests(std::chrono::milliseconds(1500)); }
    ~Bound() { set_run_time_bound_for_tests(std::nullopt); }
  } bound;
  FakePrograms fakes;
  const std::string pids = (fakes.dir() / "pids").string();
  const std::string note = "echo $! >> '" + pids + "'";
  struct Case {
    const char* what;
    std::string body;
    std::size_t processes;  // the program and its helpers
  };
  const std::vector<Case> cases = {
      {"never ends", "echo partial; echo warning >&2; exec sleep 1000", 1},
      {"closes its output and runs on", "exec >/dev/null 2>&1; exec sleep 1000", 1},
      {"busy, and deaf to a polite end", "trap '' TERM; echo busy; while :; do :; done", 1},
      {"a helper in the background, no exec", "sleep 1000 &\n" + note + "\nsleep 1000", 2},
      {"helpers that closed the output, deaf to a polite end, one started by the other",
       "(trap '' TERM HUP; sleep 1000 & echo $! >> '" + pids + "'; exec sleep 1000) >/dev/null 2>&1 &\n" + note +
           "\nwait",
       3},
  };
  PidfdRestored restored;
  for (const auto& c : cases) {
    for (const bool pidfd : {true, false}) {
      SCOPED_TRACE(pidfd ? "process descriptor" : "no process descriptor");
      set_use_pidfd_for_tests(pidfd);
      std::filesystem::remove(pids);
      fakes.write("stuck", "#!/bin/sh\necho $$ >> '" + pids + "'\n" + c.body + "\n", true);
      auto r = run("stuck", {});
      EXPECT_FALSE(r.ok) << c.what;
      EXPECT_EQ(r.text, "Failed to run stuck: it did not end within 1500 milliseconds and was stopped") << c.what;
      const auto ids = read_pids(pids);
      EXPECT_EQ(ids.size(), c.processes) << c.what;
      const auto left = left_running(ids);
      EXPECT_TRUE(left.empty()) << c.what << ": " << left.size() << " of its processes still run";
      for (pid_t p : left) ::kill(p, SIGKILL);
    }
  }
}

// In a child process of the test: runs a program that starts a helper and never ends, quits
// while it runs, and answers 0 when nothing of it is left, else what went wrong.
int quit_while_a_program_runs() {
  FakePrograms fakes;
  const std::string pids = (fakes.dir() / "pids").string();
  fakes.write("stuck", "#!/bin/sh\necho $$ >> '" + pids + "'\nsleep 1000 &\necho $! >> '" + pids + "'\nsleep 1000\n",
              true);
  auto done = std::make_shared<std::atomic<bool>>(false);
  peld::spawn([](std::shared_ptr<std::atomic<bool>> done) -> Task<void> {
    co_await run_command("stuck", {});
    *done = true;
  }(done));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (read_pids(pids).size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto ids = read_pids(pids);
  runtime().shutdown(std::chrono::seconds(10));
  const auto left = left_running(ids);
  for (pid_t p : left) ::kill(p, SIGKILL);
  if (ids.size() != 2) return 2;  // the program did not start its helper
  if (*done) return 3;            // the run ended by itself
  return left.empty() ? 0 : 1;
}

TEST(ProgramRunnerDeathTest, QuittingStopsARunningProgramWithAllItStarted) {
  // Quitting is once per process: it happens in a child process of the test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(quit_while_a_program_runs()), ::testing::ExitedWithCode(0), "");
}

TEST(ProgramRunner, OutputPastTheBoundIsCutAndSaysSo) {
  // The first bytes of each stream are kept, the rest is read and dropped (the program is not
  // held up and ends normally), and the text says how much there was.
  FakePrograms fakes;
  fakes.write("chatty",
              "#!/bin/sh\n"
              "head -c 3145728 /dev/zero | tr '\\0' o\n"
              "head -c 2097152 /dev/zero | tr '\\0' e >&2\n"
              "exit \"$1\"\n",
              true);
  const std::string kept = std::to_string(kKeptOutputBytes);
  auto out = run("chatty", {"0"});
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.text, std::string(kKeptOutputBytes, 'o') + "\n[output cut: the program printed 3145728 bytes, only the first " +
                          kept + " are kept]");
  auto err = run("chatty", {"1"});
  EXPECT_FALSE(err.ok);
  EXPECT_EQ(err.text, "chatty error: " + std::string(kKeptOutputBytes, 'e') +
                          "\n[output cut: the program printed 2097152 bytes, only the first " + kept + " are kept]");
}

TEST(ScriptQuoting, EscapesBackslashesAndDoubleQuotesOnly) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"\"", "\\\""},
      {R"(C:\Users\me)", R"(C:\\Users\\me)"},
      {"ends in \\", "ends in \\\\"},
      {"say \"hi\"\nand 'bye'\t€", "say \\\"hi\\\"\nand 'bye'\t€"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_applescript_quotes(c.in), c.want) << c.in;
}

TEST(ScriptQuoting, NoTextLeavesItsLiteral) {
  // Whatever the text, the literal it is put in ends at the template's closing quote: every
  // double quote inside is preceded by an odd number of backslashes.
  for (std::string text : {"\"", "\\", "\\\"", "a\\\"; do shell script \"rm\" --", "x\\\\\"", "\"\"\\\\\"\\"}) {
    std::string literal = escape_applescript_quotes(text);
    for (std::size_t i = 0; i < literal.size(); ++i) {
      if (literal[i] != '"') continue;
      std::size_t backslashes = 0;
      while (backslashes < i && literal[i - 1 - backslashes] == '\\') ++backslashes;
      EXPECT_EQ(backslashes % 2, 1u) << text;
    }
    std::size_t trailing = 0;
    while (trailing < literal.size() && literal[literal.size() - 1 - trailing] == '\\') ++trailing;
    EXPECT_EQ(trailing % 2, 0u) << text;
  }
}
