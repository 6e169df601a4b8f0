// Dictation while network calls hang: the session controller with the fake gateway, a fake
// microphone (a 640-byte chunk every 20 ms) and an in-memory paste, run calm and then with
// 12 weather look-ups and 20 REST commands stalled on hosts that read and never answer (the
// blocking steps of a session still go through the runtime's pool, as in the program):
//
//   network_stall [sessions]     (10 of each unless given)
//
// Prints, calm beside stalled: session start to the first audio chunk at the gateway, and
// stop to the result text; the floor beside them, a bare gRPC stream to the same fake gateway
// (new channel to the first chunk received, stop to the first answer). Then the process's
// threads idle and with 40 stalled agent calls, beside a bare libcurl multi handle driving 40
// stalled transfers from one thread.
#include "agents/agents.h"
#include "audio/capture.h"
#include "core/commands.h"
#include "core/logging.h"
#include "fake_gateway.h"
#include "gateway.grpc.pb.h"
#include "gateway/local_tools.h"
#include "integrations/gateway_rest.h"
#include "integrations/integrations.h"
#include "session/session.h"
#include "support/fake_app.h"
#include "support/run_task.h"
#include "support/silent_server.h"

#include <curl/curl.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace peld;
namespace gw_step = peld::testing::gw_step;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!cond()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct Figures {
  std::vector<double> to_first_chunk, to_text;
  int failed = 0;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double worst(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

// Instants of the running session.
struct Marks {
  std::mutex m;
  std::optional<Clock::time_point> first_chunk, text;
  void reset() {
    std::lock_guard lk(m);
    first_chunk = text = std::nullopt;
  }
  void mark(std::optional<Clock::time_point>& slot) {
    std::lock_guard lk(m);
    if (!slot) slot = Clock::now();
  }
};
Marks marks;
std::atomic<int> g_chunks{0};

Figures run_sessions(testing::FakeApp& app, int sessions) {
  Figures f;
  for (int i = 0; i < sessions; ++i) {
    marks.reset();
    g_chunks = 0;
    const auto idle_before = app.events_named("result-text").size();
    const auto press = Clock::now();
    if (testing::run_task(session::begin_voice_session(app)).has_value()) {
      ++f.failed;
      continue;
    }
    // About a second of speech, then the release.
    if (!wait_until([] { return g_chunks.load() >= 50; }, 60s)) {
      ++f.failed;
      continue;
    }
    const auto release = Clock::now();
    testing::run_task(session::request_stop_session(session::active_session_id()));
    if (!wait_until([&] { return app.events_named("result-text").size() > idle_before; }, 60s) ||
        !wait_until([] { return !session::session_active(); }, 60s)) {
      ++f.failed;
      continue;
    }
    std::lock_guard lk(marks.m);
    if (marks.first_chunk) f.to_first_chunk.push_back(ms(*marks.first_chunk - press));
    if (marks.text) f.to_text.push_back(ms(*marks.text - release));
    std::this_thread::sleep_for(50ms);
  }
  return f;
}

// The floor: a bare gRPC stream on a new channel to the fake gateway, to the first audio chunk
// it receives; then stop to the first answer read.
std::pair<std::vector<double>, std::vector<double>> bare_grpc(const std::string& url, int rounds) {
  std::vector<double> to_chunk, to_answer;
  const std::string target = url.substr(url.find("://") + 3);
  for (int i = 0; i < rounds; ++i) {
    marks.reset();
    const auto start = Clock::now();
    grpc::ChannelArguments args;
    args.SetInt("grpc.use_local_subchannel_pool", 1);  // a connection of its own, as a new session's
    auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
    auto stub = ::gateway::SpeechGateway::NewStub(channel);
    grpc::ClientContext ctx;
    auto stream = stub->StreamingSpeech(&ctx);
    ::gateway::SpeechRequest req;
    req.mutable_start_request()->set_input_language("en-US");
    stream->Write(req);
    ::gateway::SpeechRequest audio;
    audio.mutable_audio_chunk()->set_data(std::string(640, '\0'));
    stream->Write(audio);
    if (!wait_until([] {
          std::lock_guard lk(marks.m);
          return marks.first_chunk.has_value();
        }, 10s)) {
      continue;
    }
    {
      std::lock_guard lk(marks.m);
      to_chunk.push_back(ms(*marks.first_chunk - start));
    }
    ::gateway::SpeechRequest stop;
    stop.mutable_stop_request();
    const auto stop_at = Clock::now();
    stream->Write(stop);
    ::gateway::SpeechResponse resp;
    if (stream->Read(&resp)) to_answer.push_back(ms(Clock::now() - stop_at));
    stream->WritesDone();
    while (stream->Read(&resp)) {
    }
    stream->Finish();
  }
  return {to_chunk, to_answer};
}

// The floor of the thread count: a bare multi handle with 40 stalled transfers, driven here.
int bare_curl_threads_added(const std::string& url, int transfers) {
  const int before = testing::thread_count();
  CURLM* multi = curl_multi_init();
  std::vector<CURL*> easy;
  for (int i = 0; i < transfers; ++i) {
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_multi_add_handle(multi, c);
    easy.push_back(c);
  }
  // Every transfer connects and sends, then waits.
  int running = 0;
  for (int i = 0; i < 20; ++i) {
    curl_multi_perform(multi, &running);
    curl_multi_poll(multi, nullptr, 0, 20, nullptr);
  }
  const int during = testing::thread_count();
  for (auto* c : easy) {
    curl_multi_remove_handle(multi, c);
    curl_easy_cleanup(c);
  }
  curl_multi_cleanup(multi);
  return during - before;
}

void print_row(const char* what, const std::vector<double>& calm, const std::vector<double>& stalled) {
  const double ratio = median(calm) > 0 ? median(stalled) / median(calm) : 0;
  std::printf("  %-34s %8.1f ms (worst %7.1f)   %8.1f ms (worst %7.1f)   %5.2fx\n", what, median(calm), worst(calm),
              median(stalled), worst(stalled), ratio);
}

}  // namespace

int main(int argc, char** argv) {
  const int sessions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  log::install({"off", log::Style::Never, std::nullopt, 2});
  setenv("NO_PROXY", "*", 1);

  testing::FakeGateway gw(testing::FakeGatewayScript{
      .steps = {gw_step::wait_stop(), gw_step::llm_chunk("Benchmark answer."), gw_step::event(9)}});
  gw.on_request([](size_t, const ::gateway::SpeechRequest& r) {
    if (r.has_audio_chunk()) marks.mark(marks.first_chunk);
  });
  testing::FakeApp app;
  app.add_window("bubble");
  app.add_window("main");
  app.listen("result-text", [](const nlohmann::json&) { marks.mark(marks.text); });

  auto& sv = session::session_services();
  sv.capture_audio = [](std::shared_ptr<Channel<audio::PcmChunk>> chunks,
                        std::shared_ptr<Channel<std::string>>) -> std::optional<std::string> {
    audio::CAPTURING.store(true);
    while (audio::CAPTURING.load() && !chunks->closed()) {
      chunks->send(audio::PcmChunk(640, 0));
      g_chunks.fetch_add(1);
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  };
  sv.is_text_field = [] { return focus::FocusInfo{true, std::string("edit")}; };
  sv.paste = [](const std::string&, std::optional<bool>) -> std::optional<std::string> { return std::nullopt; };
  sv.get_clipboard_text = []() -> std::optional<std::string> { return std::nullopt; };
  sv.save_clipboard = []() -> std::optional<platform::SelectionContent> { return std::nullopt; };
  sv.restore_clipboard = [](const platform::SelectionContent&) -> std::optional<std::string> { return std::nullopt; };
  sv.clear_clipboard = []() -> std::optional<std::string> { return std::nullopt; };
  sv.send_copy_keystroke = []() -> std::optional<std::string> { return std::nullopt; };
  sv.id_token = [](AppHandle&) -> Task<std::optional<std::string>> { co_return std::string("bench-token"); };
  sv.gateway_url = [&gw] { return gw.url(); };
  sv.main_window_focused = [](AppHandle&) { return false; };
  sv.popup_monitor = [](AppHandle&) -> std::optional<MonitorArea> { return MonitorArea{0, 0, 1280, 720}; };
  sv.reset_pressed_keys = [] {};

  // The floor first, then the program calm.
  auto [floor_chunk, floor_answer] = bare_grpc(gw.url(), sessions);
  auto calm = run_sessions(app, sessions);

  // Then with the network calls hanging.
  testing::SilentServer weather, rest;
  setenv("PELD_TEST_WEATHER_GEOCODING_URL", weather.url().c_str(), 1);
  setenv("PELD_GATEWAY_URL", rest.url().c_str(), 1);
  peld::gateway::set_weather_bound_for_tests(std::chrono::hours(1));
  integrations::RestTimeouts unbounded;
  unbounded.standard = unbounded.agent_connect = std::chrono::hours(1);
  integrations::set_rest_timeouts_for_tests(unbounded);
  integrations::register_integrations_commands();
  agents::register_agents_commands();
  auto answered = std::make_shared<std::atomic<int>>(0);
  const nlohmann::json rest_args = {{"gatewayUrl", rest.url()}, {"token", "t"}};
  for (int i = 0; i < 12; ++i) {
    spawn([](std::shared_ptr<std::atomic<int>> done) -> Task<void> {
      co_await peld::gateway::execute_local_tool("get_weather", R"({"location":"Oslo"})");
      done->fetch_add(1);
    }(answered));
  }
  for (int i = 0; i < 20; ++i) {
    commands::dispatch_command(app, "composio_list_apps", rest_args,
                               [answered](bool, const nlohmann::json&) { answered->fetch_add(1); });
  }
  if (!weather.wait_for_requests(12, 30s) || !rest.wait_for_requests(20, 30s)) {
    std::fprintf(stderr, "the stalled calls did not all reach their hosts\n");
    return 1;
  }
  auto stalled = run_sessions(app, sessions);
  const bool still_stalled = answered->load() == 0;

  // Threads: idle, then with 40 stalled agent calls.
  const int threads_idle = testing::thread_count();
  nlohmann::json proxy_args = rest_args;
  proxy_args.update({{"method", "GET"}, {"path", "/api/agents"}, {"body", nullptr}});
  for (int i = 0; i < 40; ++i) {
    commands::dispatch_command(app, "agent_api_call", proxy_args,
                               [answered](bool, const nlohmann::json&) { answered->fetch_add(1); });
  }
  const bool proxied = rest.wait_for_requests(60, 30s);
  const int threads_stalled = testing::thread_count();
  testing::SilentServer bare_host;
  const int bare_added = bare_curl_threads_added(bare_host.url(), 40);

  std::printf("dictation sessions: %d calm, %d with 12 weather look-ups and 20 REST commands hanging (%d and %d"
              " failed; the hosts %s)\n",
              sessions, sessions, calm.failed, stalled.failed,
              still_stalled ? "never answered" : "ANSWERED, so the figures are not stalled ones");
  std::printf("  %-34s %-30s %-30s %s\n", "", "calm", "stalled", "stalled/calm");
  print_row("start to first chunk at gateway", calm.to_first_chunk, stalled.to_first_chunk);
  print_row("stop to result text", calm.to_text, stalled.to_text);
  std::printf("  floor, bare gRPC: new channel to first chunk %.1f ms, stop to first answer %.1f ms (medians)\n",
              median(floor_chunk), median(floor_answer));
  std::printf("threads: %d idle with the stalled calls above, %d with 40 stalled agent calls more (%+d)%s;"
              " floor: bare libcurl multi, 40 stalled transfers on one thread: %+d\n",
              threads_idle, threads_stalled, threads_stalled - threads_idle, proxied ? "" : " (not all sent)",
              bare_added);

  weather.hang_up();
  rest.hang_up();
  wait_until([&] { return answered->load() == 72; }, 30s);
  runtime().shutdown();
  return calm.failed == 0 && stalled.failed == 0 ? 0 : 1;
}
