// The local speech gateway: real speech (espeak-ng) streamed as a session would, transcribed
// by PocketSphinx; sign-in checked with the local identity service; the statistics endpoint
// on the same port.
#include "account_store.h"
#include "identity_server.h"
#include "recognizer.h"
#include "speech_gateway.h"

#include "core/http.h"
#include "gateway.grpc.pb.h"
#include "support/word_match.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;
using peld::localsvc::SpeechGateway;
using peld::localsvc::SpeechGatewayOptions;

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

struct Outcome {
  std::vector<gateway::SpeechResponse> responses;
  grpc::Status status;
  std::string final_text() const {
    for (const auto& r : responses) {
      if (r.has_llm_chunk() && r.llm_chunk().is_final()) return r.llm_chunk().full_text();
    }
    return {};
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
Outcome session(const SpeechGateway& gw, const std::string& pcm, const std::string& token = {}, bool wand = false,
                int sample_rate = 16000) {
  auto stub = gateway::SpeechGateway::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(gw.port()), grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  if (!token.empty()) ctx.AddMetadata("authorization", token);
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  auto stream = stub->StreamingSpeech(&ctx);
  gateway::SpeechRequest start;
  auto* s = start.mutable_start_request();
  s->set_input_language("en-US");
  s->set_mode(wand ? "WAND" : "CHAT");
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

TEST(LocalGateway, SilenceWandAndBadFormat) {
  SpeechGateway gw(SpeechGatewayOptions{});

  auto silent = session(gw, std::string(32000, '\0'));
  EXPECT_TRUE(silent.status.ok());
  EXPECT_EQ(silent.final_text(), "") << "nothing to paste";
  EXPECT_EQ(silent.events().back(), gateway::EVENT_TYPE_LLM_COMPLETE) << "the session need not wait for its time-out";

  auto wand = session(gw, speech(kInstruction), {}, /*wand=*/true);
  EXPECT_GE(peld::testing::word_match(kInstruction, wand.final_text()), kEnoughWords) << wand.final_text();

  auto bad = session(gw, speech(kInstruction), {}, false, 44100);
  ASSERT_FALSE(bad.responses.empty());
  ASSERT_TRUE(bad.responses.back().has_error());
  EXPECT_EQ(bad.responses.back().error().code(), gateway::ERROR_CODE_BAD_AUDIO_FORMAT);
  EXPECT_EQ(bad.final_text(), "");
}

TEST(LocalGateway, SignedInSessionsCountTowardsTheAccountsStatistics) {
  const fs::path dir = fs::temp_directory_path() / ("peld-local-gateway-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  peld::localsvc::AccountStore accounts(dir / "accounts.json");
  peld::localsvc::IdentityServer identity(accounts);
  auto ada = accounts.sign_up("ada@example.com", "secret-1");
  ASSERT_TRUE(ada.ok());
  SpeechGatewayOptions options;
  options.identity_url = identity.url();
  options.data_dir = dir;
  SpeechGateway gw(options);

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
  fs::remove_all(dir);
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
