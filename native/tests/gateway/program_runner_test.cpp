#include "gateway/program_runner.h"

#include "fake_programs.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

using namespace peld;
using namespace peld::gateway;
using peld::testing::FakePrograms;
using peld::testing::run_task;

namespace {

RunOutcome run(const std::string& program, std::vector<std::string> args) {
  return run_task(run_command(program, std::move(args)));
}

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
  // after the program itself has ended.
  FakePrograms fakes;
  const auto helper_pid = fakes.dir() / "helper.pid";
  fakes.write("opener",
              "#!/bin/sh\n"
              "sleep 60 &\n"
              "echo $! > '" + helper_pid.string() + "'\n"
              "echo opened; echo 'a warning' >&2\n",
              true);
  auto r = run_task(run_command("opener", {}), std::chrono::seconds(30));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, "opened");
  std::ifstream pid_file(helper_pid);
  pid_t pid = 0;
  pid_file >> pid;
  if (pid > 0) ::kill(pid, SIGTERM);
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

TEST(ProgramRunner, AProgramPastTheTimeBoundIsStoppedAndSaysSo) {
  // A short bound for the test; each program records its process id first, so the test can
  // tell that nothing of it is left running.
  struct Bound {
    Bound() { set_run_time_bound_for_tests(std::chrono::milliseconds(1500)); }
    ~Bound() { set_run_time_bound_for_tests(std::nullopt); }
  } bound;
  FakePrograms fakes;
  const std::string pid_file = (fakes.dir() / "pid").string();
  struct Case {
    const char* what;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"never ends", "echo partial; echo warning >&2; exec sleep 1000"},
      {"closes its output and runs on", "exec >/dev/null 2>&1; exec sleep 1000"},
      {"busy, and deaf to a polite end", "trap '' TERM; echo busy; while :; do :; done"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(pid_file);
    fakes.write("stuck", "#!/bin/sh\necho $$ > '" + pid_file + "'\n" + c.body + "\n", true);
    auto r = run("stuck", {});
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.text, "Failed to run stuck: it did not end within 1500 milliseconds and was stopped") << c.what;
    std::ifstream in(pid_file);
    pid_t pid = 0;
    in >> pid;
    if (pid > 0) {
      EXPECT_NE(::kill(pid, 0), 0) << c.what << ": the program still runs";
    }
  }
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
