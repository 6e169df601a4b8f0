// Local tools, beside their floors measured in the same run:
//   1. program run: run_command("true") from a runtime task (spawn, both streams drained on
//      the runtime, reaped through a pidfd) against posix_spawnp with the same two pipes, read
//      to their end and waitpid on a plain thread;
//   2. the same with 16 runs at once;
//   3. reading a tool's argument record (SetTimerArgs) against nlohmann::json::parse of the
//      same text (a parse without types, duplicate checks or positions);
//   4. a program that prints 400 MB: time and growth of the process's peak memory, against
//      the same bare run reading into a fixed buffer (the floor runs first, as the peak only
//      grows).
//
//   local_tools [runs=300] [reads=200000]
#include "core/json_reader.h"
#include "core/logging.h"
#include "gateway/program_runner.h"
#include "gateway/tool_args.h"
#include "support/run_task.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

extern char** environ;

using namespace peld;
using namespace peld::gateway;

namespace {

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// The floor: what any program run costs, done the plain blocking way.
bool bare_run(std::vector<const char*> args) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> argv;
  for (const char* a : args) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  close(err[1]);
  char buf[16384];
  while (read(out[0], buf, sizeof buf) > 0) {
  }
  while (read(err[0], buf, sizeof buf) > 0) {
  }
  close(out[0]);
  close(err[0]);
  if (rc != 0) return false;
  int status;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The process's peak resident memory so far, in KiB.
long peak_kib() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

void report(const char* what, const std::vector<double>& v, const char* floor_what, const std::vector<double>& f) {
  std::printf("%-44s median %8.1f us  p95 %8.1f us\n", what, percentile(v, 0.5), percentile(v, 0.95));
  std::printf("%-44s median %8.1f us  p95 %8.1f us\n", floor_what, percentile(f, 0.5), percentile(f, 0.95));
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 300;
  const int reads = argc > 2 ? std::atoi(argv[2]) : 200000;
  peld::log::install({"off", peld::log::Style::Never, std::nullopt, 2});

  // ---- 1. one run at a time ----
  std::vector<double> program, floor;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    auto r = peld::testing::run_task(run_command("true", {}));
    program.push_back(us(Clock::now() - t0));
    if (!r.ok) {
      std::fprintf(stderr, "run failed: %s\n", r.text.c_str());
      return 1;
    }
    t0 = Clock::now();
    if (!bare_run({"true"})) return 1;
    floor.push_back(us(Clock::now() - t0));
  }
  report("run_command(\"true\")", program, "floor: posix_spawnp + read + waitpid", floor);

  // ---- 2. sixteen at once ----
  constexpr int kAtOnce = 16;
  std::vector<double> batch, batch_floor;
  for (int i = 0; i < std::max(1, runs / kAtOnce); ++i) {
    auto t0 = Clock::now();
    peld::testing::run_task([]() -> Task<void> {
      std::vector<std::shared_ptr<Notifier>> done;
      for (int k = 0; k < kAtOnce; ++k) {
        auto n = std::make_shared<Notifier>();
        done.push_back(n);
        spawn([](std::shared_ptr<Notifier> n) -> Task<void> {
          co_await run_command("true", {});
          n->notify_one();
        }(n));
      }
      for (auto& n : done) co_await n->notified();
    }());
    batch.push_back(us(Clock::now() - t0));
    t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int k = 0; k < kAtOnce; ++k) threads.emplace_back([] { bare_run({"true"}); });
    for (auto& t : threads) t.join();
    batch_floor.push_back(us(Clock::now() - t0));
  }
  report("16 x run_command(\"true\") at once", batch, "floor: 16 threads of posix_spawnp + waitpid", batch_floor);

  // ---- 3. argument records ----
  const std::string text = R"({"minutes":5,"seconds":30,"label":"Tea with \"milk\" and a longer label"})";
  auto t0 = Clock::now();
  std::size_t sink = 0;
  for (int i = 0; i < reads; ++i) {
    SetTimerArgs a;
    if (json::read_json(text, a)) return 1;
    sink += a.label->size();
  }
  const double reader = us(Clock::now() - t0) / reads;
  t0 = Clock::now();
  for (int i = 0; i < reads; ++i) {
    auto j = nlohmann::json::parse(text);
    sink += j["label"].get_ref<const std::string&>().size();
  }
  const double parse = us(Clock::now() - t0) / reads;
  std::printf("%-44s %8.3f us per record\n", "read_json<SetTimerArgs>", reader);
  std::printf("%-44s %8.3f us per text  (%zu)\n", "floor: nlohmann::json::parse", parse, sink % 10);

  // ---- 4. a program that prints 400 MB ----
  const std::vector<const char*> loud = {"head", "-c", "400000000", "/dev/zero"};
  long before = peak_kib();
  t0 = Clock::now();
  if (!bare_run(loud)) return 1;
  const double floor_ms = us(Clock::now() - t0) / 1000;
  const long floor_growth = peak_kib() - before;
  before = peak_kib();
  t0 = Clock::now();
  auto loud_run = testing::run_task(run_command("head", {"-c", "400000000", "/dev/zero"}), std::chrono::minutes(5));
  const double runner_ms = us(Clock::now() - t0) / 1000;
  const long runner_growth = peak_kib() - before;
  if (!loud_run.ok) return 1;
  std::printf("%-44s %8.0f ms  peak memory +%ld KiB  (answer %zu bytes)\n", "run_command: 400 MB of output", runner_ms,
              runner_growth, loud_run.text.size());
  std::printf("%-44s %8.0f ms  peak memory +%ld KiB\n", "floor: posix_spawnp + read into a buffer", floor_ms,
              floor_growth);
  return 0;
}
