// The local speech gateway: real speech (espeak-ng) streamed as a session would, transcribed
// by PocketSphinx; sign-in checked with the local identity service; the statistics endpoint
// on the same port.
#include "account_store.h"
#include "identity_server.h"
#include "recognizer.h"
#include "speech_gateway.h"

#include "localsvc/neighbours.h"
#include "localsvc/raw_connection.h"

#include "core/http.h"
#include "gateway.grpc.pb.h"
#include "support/log_capture.h"
#include "support/silent_server.h"
#include "support/word_match.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using peld::localsvc::SpeechGateway;
using peld::localsvc::SpeechGatewayOptions;
using peld::testing::RawConnection;
using namespace std::chrono_literals;

namespace {

// Words as the gateway counts them for the statistics.
std::size_t blank_separated(const std::string& text) {
  std::istringstream in(text);
  std::size_t n = 0;
  for (std::string w; in >> w;) ++n;
  return n;
}

// 16 kHz mono 16-bit PCM of a sentence in espeak-ng's Klatt voice, which this model
// understands best of the voices it ships, with a little silence around it.
std::string speech(const std::string& sentence) {
  const std::string cmd = "espeak-ng -v en-us+klatt --stdout '" + sentence +
                          "' | sox -t wav - -r 16000 -c 1 -b 16 -e signed -t raw - pad 0.3 0.3";
  std::string pcm;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[8192];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) pcm.append(buf, n);
    pclose(p);
  }
  return pcm;
}

// A gateway that checks sign-ins with a local identity service holding one account, Ada's,
// and keeps its statistics in a folder of its own, removed however the test ends.
struct SignedInGateway {
  static SpeechGatewayOptions options_for(const peld::localsvc::IdentityServer& identity, const fs::path& dir) {
    SpeechGatewayOptions options;
    options.identity_url = identity.url();
    options.data_dir = dir;
    return options;
  }
  explicit SignedInGateway(const std::string& name)
      : dir(fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()))),
        accounts((fs::remove_all(dir), dir / "accounts.json")),
        identity(accounts),
        ada(accounts.sign_up("ada@example.com", "secret-1")),
        gw(options_for(identity, dir)) {}
  ~SignedInGateway() { fs::remove_all(dir); }

  fs::path dir;
  peld::localsvc::AccountStore accounts;
  peld::localsvc::IdentityServer identity;
  peld::localsvc::AccountResult ada;
  SpeechGateway gw;
};

struct Outcome {
  std::vector<gateway::SpeechResponse> responses;
  grpc::Status status;
  std::string final_text() const {
    for (const auto& r : responses) {
      if (r.has_llm_chunk() && r.llm_chunk().is_final()) return r.llm_chunk().full_text();
    }
    return {};
  }
  // The errors, as the program shows them: the code's number and the message.
  std::vector<std::pair<int, std::string>> errors() const {
    std::vector<std::pair<int, std::string>> out;
    for (const auto& r : responses) {
      if (r.has_error()) out.emplace_back(r.error().code(), r.error().message());
    }
    return out;
  }
  std::vector<int> events() const {
    std::vector<int> out;
    for (const auto& r : responses) {
      if (r.has_event()) out.push_back(r.event().type());
    }
    return out;
  }
};

// One session as the program runs it: start, audio in 100 ms chunks, stop, then the end of
// its half once LlmComplete has arrived.
Outcome session(const SpeechGateway& gw, const std::string& pcm, const std::string& token = {}, std::string mode = "CHAT",
                int sample_rate = 16000) {
  const bool wand = mode == "WAND";
  auto stub = gateway::SpeechGateway::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(gw.port()), grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  if (!token.empty()) ctx.AddMetadata("authorization", token);
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  auto stream = stub->StreamingSpeech(&ctx);
  gateway::SpeechRequest start;
  auto* s = start.mutable_start_request();
  s->set_input_language("en-US");
  s->set_mode(mode);
  s->set_is_wand(wand);
  s->mutable_audio_format()->set_encoding(1);
  s->mutable_audio_format()->set_sample_rate_hz(sample_rate);
  s->mutable_audio_format()->set_channels(1);
  stream->Write(start);
  for (std::size_t at = 0, seq = 0; at < pcm.size(); at += 3200, ++seq) {
    gateway::SpeechRequest chunk;
    chunk.mutable_audio_chunk()->set_data(pcm.substr(at, 3200));
    chunk.mutable_audio_chunk()->set_sequence(seq);
    stream->Write(chunk);
  }
  gateway::SpeechRequest stop;
  stop.mutable_stop_request();
  stream->Write(stop);
  Outcome out;
  gateway::SpeechResponse r;
  bool closed = false;
  while (stream->Read(&r)) {
    out.responses.push_back(r);
    if (r.has_event() && r.event().type() == gateway::EVENT_TYPE_LLM_COMPLETE && !closed) {
      stream->WritesDone();
      closed = true;
    }
  }
  if (!closed) stream->WritesDone();
  out.status = stream->Finish();
  return out;
}

// The voice adds random noise, so each run speaks a little differently; with these
// sentences this model found every word in each of many runs. "Most of the words" is then
// judged with a margin: at least seven in ten.
constexpr const char* kSentence = "Today the weather is nice and the sun is shining.";
constexpr const char* kInstruction = "I would like a cup of coffee.";
constexpr double kEnoughWords = 0.7;

TEST(LocalGateway, DictationAnswersWithWhatWasSaidInTheExpectedOrder) {
  SpeechGateway gw(SpeechGatewayOptions{});
  const auto pcm = speech(kSentence);
  ASSERT_GT(pcm.size(), 32000u) << "espeak-ng and sox must be installed";
  auto out = session(gw, pcm);
  ASSERT_TRUE(out.status.ok()) << out.status.error_message();
  const std::string text = out.final_text();
  EXPECT_GE(peld::testing::word_match(kSentence, text), kEnoughWords) << text;
  EXPECT_TRUE(std::isupper(static_cast<unsigned char>(text.front())) && text.back() == '.') << text;
  // What the program acts on: the final chunk between LlmProcessing and LlmComplete, which
  // comes last.
  const auto events = out.events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), gateway::EVENT_TYPE_SESSION_STARTED);
  EXPECT_EQ(events[events.size() - 2], gateway::EVENT_TYPE_LLM_PROCESSING);
  EXPECT_EQ(events.back(), gateway::EVENT_TYPE_LLM_COMPLETE);
  EXPECT_TRUE(out.responses.back().has_event());
  for (const auto& r : out.responses) {
    if (r.has_transcript() && r.transcript().is_final()) {
      EXPECT_FALSE(r.transcript().is_processed());
    }
  }
}

// Whatever a session gets instead of text, it ends with LlmComplete, so that the program
// does not wait for an answer, and nothing that would be pasted.
TEST(LocalGateway, SessionsWithoutTextGetAnErrorTheProgramShows) {
  SpeechGateway gw(SpeechGatewayOptions{});
  const auto instruction = speech(kInstruction);
  ASSERT_GT(instruction.size(), 32000u) << "espeak-ng and sox must be installed";
  struct Case {
    const char* what;
    std::string pcm;
    std::string mode;
    int sample_rate;
    int code;
    std::string message;
    bool completes;
  };
  const Case cases[] = {
      {"silence", std::string(32000, '\0'), "CHAT", 16000, gateway::ERROR_CODE_UNSPECIFIED, "No speech recognised", true},
      {"a wand instruction", instruction, "WAND", 16000, gateway::ERROR_CODE_UPSTREAM_UNAVAILABLE,
       peld::localsvc::kNoLanguageModel, true},
      {"an agent question", instruction, "AGENT", 16000, gateway::ERROR_CODE_UPSTREAM_UNAVAILABLE,
       peld::localsvc::kNoLanguageModel, true},
      {"audio at 44.1 kHz", instruction, "CHAT", 44100, gateway::ERROR_CODE_BAD_AUDIO_FORMAT,
       "only 16 kHz mono 16-bit linear PCM is understood", false},
  };
  for (const auto& c : cases) {
    auto out = session(gw, c.pcm, {}, c.mode, c.sample_rate);
    EXPECT_TRUE(out.status.ok()) << c.what << ": " << out.status.error_message();
    EXPECT_EQ(out.final_text(), "") << c.what << ": nothing to paste";
    ASSERT_EQ(out.errors().size(), 1u) << c.what;
    EXPECT_EQ(out.errors()[0], std::make_pair(c.code, c.message)) << c.what;
    if (c.completes) {
      EXPECT_EQ(out.events().back(), gateway::EVENT_TYPE_LLM_COMPLETE) << c.what << ": the session need not wait for its time-out";
    }
  }
}

// The wand's error comes at once, while the user still holds the key, not after the stop.
TEST(LocalGateway, AWandLearnsAtItsStartThatThereIsNoLanguageModel) {
  SpeechGateway gw(SpeechGatewayOptions{});
  auto stub = gateway::SpeechGateway::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(gw.port()), grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  auto stream = stub->StreamingSpeech(&ctx);
  gateway::SpeechRequest start;
  start.mutable_start_request()->set_mode("WAND");
  start.mutable_start_request()->set_is_wand(true);
  auto* f = start.mutable_start_request()->mutable_audio_format();
  f->set_encoding(1);
  f->set_sample_rate_hz(16000);
  f->set_channels(1);
  ASSERT_TRUE(stream->Write(start));
  gateway::SpeechResponse r;
  ASSERT_TRUE(stream->Read(&r));
  ASSERT_TRUE(r.has_error());
  EXPECT_EQ(r.error().message(), peld::localsvc::kNoLanguageModel);
  gateway::SpeechRequest stop;
  stop.mutable_stop_request();
  stream->Write(stop);
  ASSERT_TRUE(stream->Read(&r));
  EXPECT_EQ(r.event().type(), gateway::EVENT_TYPE_LLM_COMPLETE);
  stream->WritesDone();
  while (stream->Read(&r)) {
  }
  EXPECT_TRUE(stream->Finish().ok());
}

// One decoder serves every session here, so the second and third sessions reuse the first
// one's: identical audio must give identical words whether the decoder is fresh or not, and
// the first session must recognise as well as a later one. (Without a time budget for the
// second decoding, which a busy machine could cut in one session and not in another.)
TEST(LocalGateway, TheFirstSessionIsAsGoodAsALaterOne) {
  SpeechGatewayOptions options;
  options.max_sessions = 1;
  options.redecode_budget = std::chrono::minutes(1);
  SpeechGateway gw(options);
  const char* const first_dictation = "We will meet at the office on Monday morning.";
  const auto hello = speech(first_dictation);
  const auto weather = speech(kSentence);
  const auto first = session(gw, hello).final_text();
  const auto other = session(gw, weather).final_text();
  const auto again = session(gw, hello).final_text();
  EXPECT_EQ(first, again);
  EXPECT_GE(peld::testing::word_match(first_dictation, first), kEnoughWords) << first;
  EXPECT_GE(peld::testing::word_match(kSentence, other), kEnoughWords) << other;
}

// The second decoding at the end of an utterance is bounded in time: past its budget the
// answer is the first decoding's words, never none.
TEST(LocalGateway, ASecondDecodingPastItsBudgetGivesTheFirstOnesWords) {
  peld::localsvc::Recognizer decoder(peld::localsvc::default_model_dir());
  const auto pcm = speech(kSentence);
  std::vector<std::int16_t> samples(pcm.size() / 2);
  std::memcpy(samples.data(), pcm.data(), samples.size() * 2);
  struct Case {
    std::chrono::milliseconds budget;
    bool redecoded;
  };
  for (const auto& c : {Case{0ms, false}, Case{60s, true}}) {
    decoder.set_redecode_budget(c.budget);
    decoder.begin();
    for (std::size_t at = 0; at < samples.size(); at += 1600) {
      decoder.feed(std::span<const std::int16_t>(samples.data() + at, std::min<std::size_t>(1600, samples.size() - at)));
    }
    const auto words = decoder.finish();
    EXPECT_EQ(decoder.redecoded(), c.redecoded) << c.budget.count();
    EXPECT_FALSE(words.empty()) << c.budget.count();
  }
}

TEST(LocalGateway, BadHttpRequestsGetAnErrorAndTheGatewayGoesOn) {
  SpeechGateway gw(SpeechGatewayOptions{});
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const std::string host = "Host: 127.0.0.1:" + std::to_string(gw.port()) + "\r\n";
  const Case cases[] = {
      {"a path of undecodable bytes", "GET /\xff HTTP/1.1\r\n" + host + "\r\n", 404},
      {"a head over 16 KiB", "GET /api/subscription/status HTTP/1.1\r\nX-Filler: " + std::string(20000, 'x') + "\r\n\r\n", 431},
      {"a body announced and never sent",
       "POST /api/subscription/status HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: 1000000000\r\n\r\n",
       413},
      {"a request line without a version", "GET /\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    RawConnection conn(gw.port());
    conn.send(c.request);
    bool closed = false;
    const auto reply = conn.read_until_closed(20s, &closed);
    EXPECT_TRUE(closed) << c.what;
    EXPECT_EQ(peld::testing::http_status(reply), c.status) << c.what << ": " << reply;
  }
  // Both of its interfaces still answer.
  peld::http::Request req;
  req.url = gw.url() + "api/subscription/status";
  auto res = peld::http::request(req);
  ASSERT_TRUE(res.response) << res.error;
  EXPECT_EQ(res.response->status, 401);
  EXPECT_EQ(session(gw, std::string(3200, '\0'), {}, "CHAT", 8000).errors().size(), 1u);
}

// A call that the gateway keeps open: started (the gateway has taken it on) and no further.
struct OpenCall {
  explicit OpenCall(const SpeechGateway& gw, const std::string& token = {})
      : stub(gateway::SpeechGateway::NewStub(
            grpc::CreateChannel("127.0.0.1:" + std::to_string(gw.port()), grpc::InsecureChannelCredentials()))),
        stream(open(token)) {
    stream->WaitForInitialMetadata();
  }
  std::unique_ptr<grpc::ClientReaderWriter<gateway::SpeechRequest, gateway::SpeechResponse>> open(const std::string& token) {
    if (!token.empty()) ctx.AddMetadata("authorization", token);
    return stub->StreamingSpeech(&ctx);
  }
  // Everything the gateway sends until it ends the call, and how it ended it.
  std::pair<std::vector<gateway::SpeechResponse>, grpc::Status> rest() {
    std::vector<gateway::SpeechResponse> out;
    gateway::SpeechResponse r;
    while (stream->Read(&r)) out.push_back(r);
    return {out, stream->Finish()};
  }
  void start() {
    gateway::SpeechRequest start;
    auto* f = start.mutable_start_request()->mutable_audio_format();
    f->set_encoding(1);
    f->set_sample_rate_hz(16000);
    f->set_channels(1);
    stream->Write(start);
  }
  std::unique_ptr<gateway::SpeechGateway::Stub> stub;
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientReaderWriter<gateway::SpeechRequest, gateway::SpeechResponse>> stream;
};

TEST(LocalGateway, CallsBeyondTheBoundAreRefusedWithAnError) {
  SpeechGatewayOptions options;
  options.max_calls = 2;
  SpeechGateway gw(options);
  auto one = std::make_unique<OpenCall>(gw);
  OpenCall two(gw);
  {
    OpenCall three(gw);
    auto [responses, status] = three.rest();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    ASSERT_EQ(responses.size(), 2u);
    EXPECT_EQ(responses[0].error().code(), gateway::ERROR_CODE_UPSTREAM_UNAVAILABLE);
    EXPECT_EQ(responses[0].error().message(), "too many sessions at once");
    EXPECT_EQ(responses[1].event().type(), gateway::EVENT_TYPE_LLM_COMPLETE);
  }
  // Once a call ends there is room again.
  one->stream->WritesDone();
  EXPECT_TRUE(one->rest().second.ok());
  one.reset();
  bool taken = false;
  for (auto deadline = std::chrono::steady_clock::now() + 20s; !taken && std::chrono::steady_clock::now() < deadline;) {
    taken = session(gw, std::string(16000, '\0')).status.ok();
  }
  EXPECT_TRUE(taken);
}

TEST(LocalGateway, OverdueSessionsEndWithATimeoutError) {
  SpeechGatewayOptions options;
  options.start_within = 300ms;
  options.silence_limit = 300ms;
  options.longest_session = 2s;
  SpeechGateway gw(options);
  struct Case {
    const char* what;
    bool start;
    std::size_t audio_bytes;
    std::string message;
  };
  const Case cases[] = {
      {"no start message", false, 0, "no start message within 1 s"},
      {"silent after its start", true, 3200, "nothing received for 1 s"},
      {"longer than a session may be", true, 4 * 32000, "more than 2 s of audio"},
  };
  for (const auto& c : cases) {
    OpenCall call(gw);
    if (c.start) call.start();
    for (std::size_t at = 0; at < c.audio_bytes; at += 3200) {
      gateway::SpeechRequest chunk;
      chunk.mutable_audio_chunk()->set_data(std::string(3200, '\0'));
      if (!call.stream->Write(chunk)) break;
    }
    auto [responses, status] = call.rest();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << c.what;
    ASSERT_GE(responses.size(), 2u) << c.what;
    const auto& error = responses[responses.size() - 2];
    EXPECT_EQ(error.error().code(), gateway::ERROR_CODE_SESSION_TIMEOUT) << c.what;
    EXPECT_EQ(error.error().message(), c.message) << c.what;
    EXPECT_EQ(responses.back().event().type(), gateway::EVENT_TYPE_LLM_COMPLETE) << c.what;
  }
}

// Audio sent as fast as the connection takes it is read only as fast as it is decoded.
TEST(LocalGateway, AudioFasterThanRealTimeWaitsForTheDecoder) {
  peld::testing::LogCapture log("local_gateway=debug");
  SpeechGatewayOptions options;
  options.longest_session = 4s;
  SpeechGateway gw(options);
  std::string noise(3200, '\0');
  std::uint32_t x = 12345;
  for (auto& b : noise) b = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
  OpenCall call(gw);
  call.start();
  std::size_t written = 0;
  for (; written < 64u * 1024 * 1024; written += noise.size()) {
    gateway::SpeechRequest chunk;
    chunk.mutable_audio_chunk()->set_data(noise);
    if (!call.stream->Write(chunk)) break;
  }
  auto [responses, status] = call.rest();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << "ended by its length, not by running out of memory";
  const std::string text = log.text();
  const auto at = text.find("bytes waited for the decoder");
  ASSERT_NE(at, std::string::npos) << text;
  const auto most = std::stoul(text.substr(text.rfind("at most ", at) + 8));
  EXPECT_LE(most, peld::localsvc::kReadAheadBytes + 2 * noise.size());
  EXPECT_LT(written, 32u * 1024 * 1024);
}

TEST(LocalGateway, SignedInSessionsCountTowardsTheAccountsStatistics) {
  SignedInGateway setup("peld-local-gateway");
  [[maybe_unused]] auto& [dir, accounts, identity, ada, gw] = setup;
  ASSERT_TRUE(ada.ok());

  const auto pcm = speech(kSentence);
  for (const std::string token : {"", "made-up"}) {
    auto refused = session(gw, pcm, token);
    EXPECT_EQ(refused.status.error_code(), grpc::StatusCode::UNAUTHENTICATED) << "token '" << token << "'";
    ASSERT_FALSE(refused.responses.empty());
    EXPECT_EQ(refused.responses.back().error().code(), gateway::ERROR_CODE_AUTH_FAILED);
    EXPECT_EQ(refused.final_text(), "");
  }
  auto ok = session(gw, pcm, ada.tokens.id_token);
  ASSERT_TRUE(ok.status.ok()) << ok.status.error_message();
  const auto words = static_cast<std::int64_t>(blank_separated(ok.final_text()));
  ASSERT_GT(words, 0);

  // The statistics endpoint shares the gateway's base URL, as the program forms it.
  auto get = [&](const std::string& path, const std::string& token) {
    peld::http::Request req;
    req.url = gw.url() + path;
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
    auto res = peld::http::request(req);
    EXPECT_TRUE(res.response) << res.error;
    return res.response.value_or(peld::http::Response{});
  };
  auto stats = get("api/subscription/status", ada.tokens.id_token);
  ASSERT_EQ(stats.status, 200) << stats.body;
  auto j = nlohmann::json::parse(stats.body);
  EXPECT_EQ(j["total_words"], words);
  EXPECT_EQ(j["streak"], 1);
  EXPECT_GT(j["total_time_saved_ms"].get<std::int64_t>(), 0);
  EXPECT_EQ(get("api/subscription/status", "").status, 401);
  EXPECT_EQ(get("api/subscription/status", "made-up").status, 401);
  EXPECT_EQ(get("api/agents", ada.tokens.id_token).status, 404);

  // Another account starts from zero.
  auto bob = accounts.sign_up("bob@example.com", "secret-2");
  EXPECT_EQ(nlohmann::json::parse(get("api/subscription/status", bob.tokens.id_token).body)["total_words"], 0);
}

// Clients that open connections to the identity service and never finish a request cannot
// keep a signed-in user's session from its token check.
TEST(LocalGateway, SlowClientsOfTheIdentityServiceDoNotFailTheTokenCheck) {
  SignedInGateway setup("peld-local-gateway-slow");
  [[maybe_unused]] auto& [dir, accounts, identity, ada, gw] = setup;
  ASSERT_TRUE(ada.ok());
  std::vector<std::unique_ptr<RawConnection>> drips;
  for (int i = 0; i < 100; ++i) {
    drips.push_back(std::make_unique<RawConnection>(identity.port()));
    drips.back()->send("POST /v1/accounts:lookup HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  }
  auto out = session(gw, std::string(16000, '\0'), ada.tokens.id_token);
  EXPECT_TRUE(out.status.ok()) << out.status.error_message();
  ASSERT_EQ(out.errors().size(), 1u);
  EXPECT_EQ(out.errors()[0].second, "No speech recognised") << "the session was taken, not refused";
}

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout) {
  for (const auto deadline = std::chrono::steady_clock::now() + timeout; !pred();) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The first error of a session as the program shows it ("<code>: <message>"), or "none".
std::string first_error(const Outcome& out) {
  const auto errors = out.errors();
  return errors.empty() ? "none" : std::to_string(errors[0].first) + ": " + errors[0].second;
}

std::string error_text(int code, const std::string& message) { return std::to_string(code) + ": " + message; }

const std::string kSignInError = error_text(gateway::ERROR_CODE_AUTH_FAILED, peld::localsvc::kSignInFirst);
const std::string kNotCheckedError = error_text(gateway::ERROR_CODE_UPSTREAM_UNAVAILABLE, peld::localsvc::kSignInNotChecked);
const std::string kTooManyError = error_text(gateway::ERROR_CODE_UPSTREAM_UNAVAILABLE, "too many sessions at once");
// What a session of half a second of silence gets once the gateway has taken it on.
const std::string kTakenError = error_text(gateway::ERROR_CODE_UNSPECIFIED, "No speech recognised");

// An identity service whose answer to a token look-up the test chooses.
class StandInIdentity {
 public:
  enum class Answer { Vouch, Invalid, Busy, Failing, Unreadable, Hang };
  StandInIdentity() : server_(0, {}, [this](const peld::localsvc::HttpRequest&) { return answer(); }) {}
  ~StandInIdentity() { set(Answer::Busy); }
  void set(Answer a) {
    {
      std::lock_guard lk(m_);
      answer_ = a;
    }
    cv_.notify_all();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  int lookups() const { return lookups_; }

 private:
  peld::localsvc::HttpReply answer() {
    ++lookups_;
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return answer_ != Answer::Hang; });
    switch (answer_) {
      case Answer::Vouch: return {200, R"({"users":[{"localId":"uid-1"}],"expiresIn":"3600"})"};
      case Answer::Invalid:
        return {400, R"({"error":{"code":400,"message":"INVALID_ID_TOKEN","errors":[{"message":"INVALID_ID_TOKEN"}]}})"};
      case Answer::Busy: return {503, R"({"error":"busy, try again"})"};
      case Answer::Failing: return {500, R"({"error":"internal error"})"};
      default: return {200, "<html>a proxy's page</html>", "text/html"};
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  Answer answer_ = Answer::Vouch;
  std::atomic<int> lookups_{0};
  peld::localsvc::LoopbackHttpServer server_;
};

// The statistics request as the program makes it.
long stats_status(const SpeechGateway& gw, const std::string& token) {
  peld::http::Request req;
  req.url = gw.url() + "api/subscription/status";
  req.headers.emplace_back("Authorization", "Bearer " + token);
  auto res = peld::http::request(req);
  EXPECT_TRUE(res.response) << res.error;
  return res.response ? res.response->status : 0;
}

// Only the identity service's "this token is invalid" asks the user to sign in; a service
// that is busy, failing, silent or gone gives an error to try again, and the program does
// not wait for an answer.
TEST(LocalGateway, ATokenThatCouldNotBeCheckedIsNotARefusedOne) {
  StandInIdentity stand_in;
  peld::testing::SilentServer silent;
  std::string closed_url;
  {
    peld::testing::SilentServer gone;
    closed_url = gone.url();
  }
  using Answer = StandInIdentity::Answer;
  struct Case {
    const char* what;
    std::string url;
    Answer answer;
    std::string error;
    grpc::StatusCode status;
    long stats;
  };
  const Case cases[] = {
      {"the service says the token is invalid", stand_in.url(), Answer::Invalid, kSignInError,
       grpc::StatusCode::UNAUTHENTICATED, 401},
      {"busy (503)", stand_in.url(), Answer::Busy, kNotCheckedError, grpc::StatusCode::UNAVAILABLE, 503},
      {"failing (500)", stand_in.url(), Answer::Failing, kNotCheckedError, grpc::StatusCode::UNAVAILABLE, 503},
      {"an answer that does not read", stand_in.url(), Answer::Unreadable, kNotCheckedError, grpc::StatusCode::UNAVAILABLE,
       503},
      {"no answer in time", silent.url(), Answer::Busy, kNotCheckedError,
       grpc::StatusCode::UNAVAILABLE, 503},
      {"nothing listening", closed_url, Answer::Busy, kNotCheckedError,
       grpc::StatusCode::UNAVAILABLE, 503},
  };
  std::map<std::string, std::unique_ptr<SpeechGateway>> gateways;  // one for each identity service
  int n = 0;
  for (const auto& c : cases) {
    stand_in.set(c.answer);
    auto& gateway = gateways[c.url];
    if (!gateway) {
      SpeechGatewayOptions options;
      options.identity_url = c.url;
      options.check_within = 500ms;
      gateway = std::make_unique<SpeechGateway>(options);
    }
    const SpeechGateway& gw = *gateway;
    const std::string token = "token-" + std::to_string(++n);
    auto out = session(gw, std::string(16000, '\0'), token);
    EXPECT_EQ(first_error(out), c.error) << c.what;
    EXPECT_EQ(out.status.error_code(), c.status) << c.what;
    EXPECT_EQ(out.final_text(), "") << c.what;
    if (c.error == kNotCheckedError) {
      EXPECT_EQ(out.events(), std::vector<int>{gateway::EVENT_TYPE_LLM_COMPLETE}) << c.what << ": the program need not wait";
    }
    EXPECT_EQ(stats_status(gw, token), c.stats) << c.what;
  }
}

// A token the identity service vouched for is not asked about again while it is good, so
// sessions go on while the service is busy; tokens not yet checked wait for their check
// outside the calls' places, within a bound of their own.
TEST(LocalGateway, AGoodTokenIsRememberedAndChecksWaitOutsideTheCallsPlaces) {
  StandInIdentity stand_in;
  SpeechGatewayOptions options;
  options.identity_url = stand_in.url();
  options.max_calls = 2;
  options.max_checks = 2;
  options.check_within = 60s;
  SpeechGateway gw(options);
  const std::string silence(16000, '\0');
  EXPECT_EQ(first_error(session(gw, silence, "ada")), kTakenError);
  EXPECT_EQ(stand_in.lookups(), 1);

  stand_in.set(StandInIdentity::Answer::Busy);
  EXPECT_EQ(first_error(session(gw, silence, "ada")), kTakenError);
  EXPECT_EQ(stats_status(gw, "ada"), 200);
  EXPECT_EQ(stand_in.lookups(), 1) << "the remembered token was not asked about again";
  EXPECT_EQ(first_error(session(gw, silence, "bob")), kNotCheckedError);

  // Two checks that hang fill the checks' bound: a third unchecked call is refused at once,
  // while the remembered token still finds a call's place.
  stand_in.set(StandInIdentity::Answer::Hang);
  const int before = stand_in.lookups();
  OpenCall one(gw, "carol"), two(gw, "dave");
  ASSERT_TRUE(wait_until([&] { return stand_in.lookups() == before + 2; }, 20s));
  {
    OpenCall three(gw, "eve");
    auto [responses, status] = three.rest();
    ASSERT_FALSE(responses.empty());
    EXPECT_EQ(error_text(responses[0].error().code(), responses[0].error().message()), kTooManyError);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  }
  EXPECT_EQ(first_error(session(gw, silence, "ada")), kTakenError);
  stand_in.set(StandInIdentity::Answer::Busy);
  for (auto* call : {&one, &two}) {
    auto [responses, status] = call->rest();
    ASSERT_FALSE(responses.empty());
    EXPECT_EQ(error_text(responses[0].error().code(), responses[0].error().message()), kNotCheckedError);
  }
}

TEST(LocalGateway, GoodTokensAreKeptNoLongerThanTheirExpiryOrTheBound) {
  using peld::localsvc::GoodTokens;
  const auto t0 = GoodTokens::Clock::now();
  struct Case {
    const char* what;
    std::chrono::seconds expires_in;
    std::chrono::seconds kept;  // 0: not kept at all
  };
  const Case cases[] = {
      {"a token good for an hour: the bound", 3600s, 300s},
      {"a token about to expire: its expiry", 10s, 10s},
      {"an expired token", 0s, 0s},
      {"a token with a negative life", -5s, 0s},
  };
  for (const auto& c : cases) {
    GoodTokens tokens(4, 300s);
    tokens.keep("t", "uid", c.expires_in, t0);
    if (c.kept == 0s) {
      EXPECT_FALSE(tokens.account("t", t0)) << c.what;
      continue;
    }
    EXPECT_EQ(tokens.account("t", t0 + c.kept - 1ms), "uid") << c.what;
    EXPECT_FALSE(tokens.account("t", t0 + c.kept)) << c.what;
    EXPECT_EQ(tokens.size(), 0u) << c.what << ": a token found expired leaves";
  }
  // Full: the token that would leave first makes room; expired ones leave first of all.
  GoodTokens tokens(2, 300s);
  tokens.keep("soon", "u1", 20s, t0);
  tokens.keep("late", "u2", 200s, t0);
  tokens.keep("new", "u3", 100s, t0);
  EXPECT_EQ(tokens.size(), 2u);
  EXPECT_FALSE(tokens.account("soon", t0));
  EXPECT_EQ(tokens.account("late", t0), "u2");
  tokens.keep("later", "u4", 300s, t0 + 150s);
  EXPECT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens.account("late", t0 + 150s), "u2");
  EXPECT_EQ(tokens.account("later", t0 + 150s), "u4");
}

// What other programs on the machine, and pages in the user's browser, can do to the gateway
// and to the identity service it asks: each row's neighbours run while the signed-in user
// dictates. Nothing of the user's changes, and the user's sessions and statistics go through.
TEST(LocalGateway, HostileNeighboursChangeNothingAndTheUsersSessionsGoThrough) {
  SignedInGateway setup("peld-local-gateway-hostile");
  [[maybe_unused]] auto& [dir, accounts, identity, ada, gw] = setup;
  ASSERT_TRUE(ada.ok());
  // The user has dictated once: the statistics have something to lose, and the token has
  // been checked.
  const auto first = session(gw, speech(kSentence), ada.tokens.id_token);
  ASSERT_FALSE(first.final_text().empty()) << first_error(first);
  const std::string usage = slurp(dir / "usage.json");
  ASSERT_FALSE(usage.empty());

  const std::string gw_host = "Host: 127.0.0.1:" + std::to_string(gw.port()) + "\r\n";
  const auto http = [](int port, const std::string& request) {
    RawConnection c(port);
    c.send(request);
    return std::to_string(peld::testing::http_status(c.read_until_closed(20s)));
  };
  std::vector<std::unique_ptr<gateway::SpeechGateway::Stub>> stubs;
  for (int i = 0; i < 20; ++i) stubs.push_back(peld::testing::own_gateway_client(gw.port()));
  const auto never_started = [&](int i, const std::string& token) {
    return peld::testing::call_never_started(*stubs[static_cast<std::size_t>(i)], token);
  };
  std::atomic<int> sign_ups{0};
  const std::string sign_up_head = "POST /v1/accounts:signUp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(identity.port()) +
                                   "\r\nContent-Type: application/json\r\n";
  struct Case {
    const char* what;
    int clients;
    std::function<std::string(int)> visit;
    std::set<std::string> answers;  // what the neighbours may get
    std::string shows_it_bit;       // an answer that must have come before the user's sessions
  };
  const Case cases[] = {
      {"a page's cross-origin request for the statistics", 4,
       [&](int) {
         return http(gw.port(), "GET /api/subscription/status HTTP/1.1\r\n" + gw_host +
                                    "Origin: http://127.0.0.1:8000\r\nAuthorization: Bearer " + ada.tokens.id_token + "\r\n\r\n");
       },
       {"403"}, ""},
      {"text/plain JSON posted to the gateway", 4,
       [&](int) {
         return http(gw.port(), "POST /api/subscription/status HTTP/1.1\r\n" + gw_host +
                                    "Content-Type: text/plain;charset=UTF-8\r\nContent-Length: 2\r\n\r\n{}");
       },
       {"415"}, ""},
      {"a foreign Host", 4,
       [&](int) { return http(gw.port(), "GET /api/subscription/status HTTP/1.1\r\nHost: example.com\r\n\r\n"); }, {"421"}, ""},
      {"a host name made to resolve to 127.0.0.1, with the gateway's port", 4,
       [&](int) {
         return http(gw.port(), "GET /api/subscription/status HTTP/1.1\r\nHost: rebound.example:" + std::to_string(gw.port()) +
                                    "\r\nAuthorization: Bearer " + ada.tokens.id_token + "\r\n\r\n");
       },
       {"421"}, ""},
      {"20 clients re-opening calls without a token that never start", 20, [&](int i) { return never_started(i, ""); },
       {kSignInError}, ""},
      {"20 clients re-opening calls with made-up tokens that never start", 20,
       [&](int i) { return never_started(i, "made-up-" + std::to_string(i)); },
       {kSignInError, kTooManyError, kNotCheckedError}, ""},
      {"40 clients flooding the identity service with sign-ups", 40,
       [&](int) {
         const std::string body = R"({"email":"flood-)" + std::to_string(++sign_ups) + R"(@example.com","password":"secret-1"})";
         return http(identity.port(), sign_up_head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
       },
       {"200", "503"}, "503"},
  };
  const std::string silence(16000, '\0');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    peld::testing::Neighbours neighbours(c.clients, c.visit);
    ASSERT_TRUE(wait_until(
        [&] {
          return neighbours.visits() >= 2 * c.clients && (c.shows_it_bit.empty() || neighbours.seen().count(c.shows_it_bit));
        },
        60s))
        << neighbours.described();
    for (int i = 0; i < 2; ++i) EXPECT_EQ(first_error(session(gw, silence, ada.tokens.id_token)), kTakenError);
    EXPECT_EQ(stats_status(gw, ada.tokens.id_token), 200);
    // A token the gateway has not seen yet may have to be tried again, but is never taken
    // for a bad one.
    const auto fresh = accounts.refresh(ada.tokens.refresh_token);
    ASSERT_TRUE(fresh.ok());
    const auto with_fresh = first_error(session(gw, silence, fresh.tokens.id_token));
    EXPECT_TRUE(with_fresh == kTakenError || with_fresh == kNotCheckedError || with_fresh == kTooManyError) << with_fresh;
    neighbours.stop();
    for (const auto& [answer, n] : neighbours.seen()) EXPECT_TRUE(c.answers.count(answer)) << "[" << answer << "] x" << n;
    EXPECT_EQ(slurp(dir / "usage.json"), usage);
  }
  EXPECT_TRUE(accounts.sign_in("ada@example.com", "secret-1").ok());
}

TEST(LocalGateway, AnswerIsASentence) {
  struct Case {
    const char* heard;
    const char* text;
  };
  const Case cases[] = {{"", ""},
                        {"hello world", "Hello world."},
                        {"i think i'm late", "I think I'm late."},
                        {"  spaced   out  ", "Spaced out."}};
  for (const auto& c : cases) EXPECT_EQ(peld::localsvc::as_sentence(c.heard), c.text) << c.heard;
}

}  // namespace
