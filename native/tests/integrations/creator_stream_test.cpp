// The agent creator's event stream relayed to the windows.
#include "rest_fixture.h"

namespace peld::testing {
namespace {

using nlohmann::json;

// This is the target that start() leads to with its default session "s1", so a reply set on it is
// what the relay reads. The answer to the command itself says nothing about the stream; the
// outcome shows in the creator events.
const std::string kStream = "/api/creator/s1/stream";

// Each chunk is a text, a delay in milliseconds and, optionally, how many times the text is sent.
// The pieces thus decide where the relay sees the stream cut.
CannedReply stream_of(std::vector<RestChunk> chunks) {
  CannedReply r;
  r.content_type = "text/event-stream";
  r.chunks = std::move(chunks);
  return r;
}

class CreatorStream : public RestTest {
 protected:
  // An empty base leaves the gateway address that args() filled in. The call returns before the
  // stream has been opened, so a test has to wait for an event before it looks at results.
  Reply start(const std::string& session = "s1", std::string base = "") {
    auto a = args({{"sessionId", session}});
    if (!base.empty()) a["gatewayUrl"] = base;
    return call("creator_stream", a);
  }
  // The creator events seen so far, as (name, payload) pairs.
  std::vector<std::pair<std::string, json>> seen() const {
    std::vector<std::pair<std::string, json>> out;
    for (auto& e : app_.events()) {
      // Other events of the app are left out, while the order of arrival is kept, so tests can
      // compare the complete sequence including the closing event.
      if (e.name.rfind("creator-", 0) == 0) out.emplace_back(e.name, e.payload);
    }
    return out;
  }
  bool wait_for(const char* name, std::size_t count = 1, int ms = 10'000) {
    return app_.wait_for_events(name, count, std::chrono::milliseconds(ms));
  }
};

using Events = std::vector<std::pair<std::string, json>>;

TEST_F(CreatorStream, RelaysDataLinesInOrderThenDone) {
  // Pieces cut inside "data: ", inside the blank line, and inside a three-byte character.
  gw_.set_reply("GET", kStream,
                stream_of({{": comment\n\nda", 0},
                           {"ta: {\"action\":\"thinking\"}\n", 30},
                           {"\n", 30},
                           {"event: x\nid: 3\ndata: first\ndata: second\r\ndata:no-space\n\nda", 30},
                           {"ta: caf\xE2\x82", 30},
                           {"\xAC \xFF\n\ndata: \n\n", 30},
                           {"data: never finished\n", 30}}));
  auto r = start();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, nullptr);
  ASSERT_TRUE(wait_for("creator-done"));
  // Each data line becomes an event of its own, even two in one block. Comments, "event:" and
  // "id:" lines give nothing, nor does "data:" without a space after it, but an empty data line
  // does count. The three-byte character survives its cut, the stray 0xFF is replaced, and the
  // last line is dropped because no blank line closed it.
  EXPECT_EQ(seen(), (Events{{"creator-event", "{\"action\":\"thinking\"}"},
                            {"creator-event", "first"},
                            {"creator-event", "second"},
                            {"creator-event", "caf\xE2\x82\xAC \xEF\xBF\xBD"},
                            {"creator-event", ""},
                            {"creator-done", nullptr}}));
  auto reqs = gw_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, kStream);
  EXPECT_EQ(own_headers(reqs[0]), (Headers{{"Authorization", "Bearer tok-123"}}));
  EXPECT_TRUE(log_.has("INFO", "peld::agents", "[creator_stream] connected, status: 200 OK"));
  EXPECT_TRUE(log_.has("INFO", "peld::agents", "[creator_stream] emitting event: first..."));
  // The token goes out in a header of this very request, so its absence from the log is checked
  // after a complete, successful stream.
  EXPECT_EQ(log_.text().find("tok-123"), std::string::npos);
}

TEST_F(CreatorStream, TheStreamUrlDropsTrailingSlashesAndEncodesTheSession) {
  // The slash and the question mark must be escaped, as they would otherwise split the session
  // into two segments and start a query. The reply has no pieces, so the stream ends at once and
  // "creator-done" follows.
  gw_.set_reply("GET", "/api/creator/a%2Fb%3Fc/stream", stream_of({}));
  start("a/b?c", gw_.url() + "///");
  ASSERT_TRUE(wait_for("creator-done"));
  ASSERT_EQ(gw_.requests().size(), 1u);
  EXPECT_EQ(gw_.requests()[0].target, "/api/creator/a%2Fb%3Fc/stream");
}

TEST_F(CreatorStream, ARefusedStreamReportsTheStatusAndBodyWithoutDone) {
  CannedReply refused;
  refused.status = 401;
  refused.content_type = "text/plain";
  refused.body = "unauthorized";
  gw_.set_reply("GET", kStream, refused);
  start();
  ASSERT_TRUE(wait_for("creator-error"));
  // The absence of an event cannot be waited for, so the test gives a wrong "creator-done" some
  // time to turn up before it compares the list.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(seen(), (Events{{"creator-error", "HTTP 401: unauthorized"}}));
  EXPECT_TRUE(log_.has("INFO", "peld::agents", "[creator_stream] connected, status: 401 Unauthorized"));
}

TEST_F(CreatorStream, ARefusalsBodyPastTheBoundIsNotRead) {
  // 64 MiB of refusal: its text cannot be read whole, so it is shown as empty.
  auto refused = stream_of({{std::string(64 * 1024, 'x'), 0, 1024}});
  refused.status = 500;
  gw_.set_reply("GET", kStream, refused);
  start();
  ASSERT_TRUE(wait_for("creator-error", 1, 60'000));
  EXPECT_EQ(seen(), (Events{{"creator-error", "HTTP 500: "}}));
}

TEST_F(CreatorStream, ABrokenStreamReportsTheErrorThenDone) {
  auto broken = stream_of({{"data: one\n\n", 0}, {"data: half", 50}});
  broken.drop = true;
  gw_.set_reply("GET", kStream, broken);
  start();
  ASSERT_TRUE(wait_for("creator-done"));
  auto events = seen();
  // The half line has no closing blank line and gives no event. A stream that had begun ends with
  // "creator-done" even after an error, unlike a refusal or a failed connection, which report the
  // error alone.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], (std::pair<std::string, json>{"creator-event", "one"}));
  EXPECT_EQ(events[1].first, "creator-error");
  EXPECT_EQ(events[1].second.get<std::string>().rfind("Stream error: ", 0), 0u) << events[1].second;
  EXPECT_EQ(events[2], (std::pair<std::string, json>{"creator-done", nullptr}));
  auto warn = log_.text().find("WARN  peld::agents] creator stream chunk error: ");
  EXPECT_NE(warn, std::string::npos);
}

TEST_F(CreatorStream, AGatewayThatCannotBeReachedIsAConnectionFailure) {
  std::string closed = "http://127.0.0.1:" + std::to_string(FakeRestGateway().port());
  setenv("PELD_GATEWAY_URL", closed.c_str(), 1);
  auto r = start("s1", closed);
  EXPECT_TRUE(r.ok);  // answered before anything was tried
  ASSERT_TRUE(wait_for("creator-error"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto events = seen();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second.get<std::string>().rfind("Connection failed: ", 0), 0u) << events[0].second;
}

TEST_F(CreatorStream, NoTokenLeavesForAnotherGatewayOrInAForgedHeader) {
  FakeRestGateway other;
  // The address differs from the configured gateway, so the relay must refuse it before
  // connecting; otherwise the token would go to a foreign server.
  start("s1", other.url());
  ASSERT_TRUE(wait_for("creator-error"));
  auto a = args({{"sessionId", "s1"}, {"token", "t\r\nX-Evil: 1"}});
  call("creator_stream", a);
  // Events add up over the three attempts, since nothing clears them, so each wait asks for one
  // more error than the last.
  ASSERT_TRUE(wait_for("creator-error", 2));
  // Percent-encoding leaves dots as they are, so ".." would remain a path segment that climbs out
  // of the creator's path. It has to be refused as a whole.
  start("..");
  ASSERT_TRUE(wait_for("creator-error", 3));
  for (auto& [name, payload] : seen()) {
    EXPECT_EQ(name, "creator-error");
    EXPECT_EQ(payload.get<std::string>().rfind("Connection failed: ", 0), 0u) << payload;
  }
  EXPECT_TRUE(other.requests().empty());
  EXPECT_TRUE(gw_.requests().empty());
}

TEST_F(CreatorStream, SilenceEndsTheStreamButTalkKeepsItOpen) {
  // Test bound 1.5 s of silence: pieces every 0.5 s for 3 s in all keep the stream alive.
  std::vector<RestChunk> steady;
  // Six pieces 500 ms apart last 3 s, twice the bound, while each gap is a third of it. The stream
  // therefore survives only if the count of silence starts afresh with each piece.
  for (int i = 0; i < 6; ++i) steady.push_back({"data: tick " + std::to_string(i) + "\n\n", 500});
  gw_.set_reply("GET", kStream, stream_of(steady));
  start();
  ASSERT_TRUE(wait_for("creator-done"));
  auto events = seen();
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[5].second, "tick 5");
  EXPECT_EQ(events[6].first, "creator-done");

  // Without this, the "creator-done" of the first stream would satisfy the next wait at once.
  app_.clear_events();
  auto silent = stream_of({{"data: hello\n\n", 0}});
  // The server keeps the connection open after its one event, so the end can come from the relay's
  // own bound on silence and from nothing on the server's side.
  silent.stay_open = true;
  gw_.set_reply("GET", kStream, silent);
  start();
  ASSERT_TRUE(wait_for("creator-done"));
  events = seen();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].second, "hello");
  EXPECT_EQ(events[1].first, "creator-error");
  EXPECT_EQ(events[1].second.get<std::string>().rfind("Stream error: ", 0), 0u) << events[1].second;
}

TEST_F(CreatorStream, ANewStreamSilencesThePreviousOne) {
  std::vector<RestChunk> first;
  // The old stream would run for 20 * 100 ms = 2 s, so it is still in full flow when the second
  // one starts after two events.
  for (int i = 0; i < 20; ++i) first.push_back({"data: old " + std::to_string(i) + "\n\n", 100});
  gw_.set_reply("GET", kStream, stream_of(first));
  gw_.set_reply("GET", "/api/creator/s2/stream", stream_of({{"data: new\n\n", 300}}));
  start("s1");
  ASSERT_TRUE(wait_for("creator-event", 2));
  start("s2");
  // The mark is set once start() has returned, when the old stream must already be silent. The
  // first piece of the new one comes 300 ms after its request, which leaves time to take the mark
  // before it arrives.
  auto at_switch = seen().size();
  ASSERT_TRUE(wait_for("creator-done"));
  // The old stream still has pieces to send during this pause, so an event that slipped through
  // would show up in the comparison.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  auto events = seen();
  // Nothing of the old stream after the switch (no late event, no "creator-done" of its own).
  Events after(events.begin() + static_cast<long>(at_switch), events.end());
  EXPECT_EQ(after, (Events{{"creator-event", "new"}, {"creator-done", nullptr}}));
}

TEST_F(CreatorStream, AnEventThatNeverEndsIsCutAtItsBound) {
  // 64 MiB of one event that never gets its blank line.
  gw_.set_reply("GET", kStream, stream_of({{"data: before\n\ndata: ", 0}, {std::string(64 * 1024, 'x'), 0, 1024}}));
  start();
  ASSERT_TRUE(wait_for("creator-done", 1, 60'000));
  auto events = seen();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], (std::pair<std::string, json>{"creator-event", "before"}));
  EXPECT_EQ(events[1], (std::pair<std::string, json>{
                           "creator-error",
                           "Stream error: an event grew past 1048576 bytes without its closing blank line"}));
  EXPECT_EQ(events[2], (std::pair<std::string, json>{"creator-done", nullptr}));
  EXPECT_TRUE(log_.has("WARN", "peld::agents",
                       "creator stream chunk error: an event grew past 1048576 bytes without its closing blank line"));
}

TEST(CreatorEvents, ABlockPastTheBoundEndsTheSplitting) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> want;
    bool overflowed;
  };
  // A bound of 16 bytes per block, blank line excluded.
  const Case cases[] = {
      {{"data: 0123456789\n\n"}, {"0123456789"}, false},             // 16 bytes: at the bound
      {{"data: 01234567890\n\n"}, {}, true},                         // 17, whole in one piece
      {{"data: a\n\ndata: 0123", "4567890", "\n\ndata: b\n\n"}, {"a"}, true},  // grows past it
      {{"data: 0123456789", "\n", "\ndata: b\n\n"}, {"0123456789", "b"}, false},
      {{"data: a\n\n", std::string(17, 'x'), "\n\ndata: b\n\n"}, {"a"}, true},  // nothing after
  };
  for (const auto& c : cases) {
    agents::CreatorEventSplitter splitter(16);
    std::vector<std::string> got;
    for (auto& piece : c.pieces) {
      for (auto& e : splitter.push(piece)) got.push_back(e);
    }
    EXPECT_EQ(got, c.want) << c.pieces[0];
    // Overflow is final: later pieces give no events even if they hold complete blocks, so a
    // caller must ask overflowed() to tell a cut stream from a quiet one.
    EXPECT_EQ(splitter.overflowed(), c.overflowed) << c.pieces[0];
  }
}

TEST(CreatorEvents, EverySplitOfAStreamGivesTheSameEvents) {
  const std::string stream =
      "data: {\"action\":\"thinking\"}\n\nevent: x\ndata: a\r\ndata: b\n\n: c\n\ndata: \xC3\xA9t\xC3\xA9\n\n"
      "data: one\r\n\r\ndata: two\n\ndata: tail";
  // The CRLF blank line ends no block: "one" and "two" come out together once "\n\n" arrives.
  const std::vector<std::string> want = {"{\"action\":\"thinking\"}", "a", "b", "\xC3\xA9t\xC3\xA9", "one", "two"};
  // The first cut visits each byte position and the second moves in steps of 7 to keep the number
  // of runs down. Pieces may be empty, when both cuts fall together or lie at an end of the
  // stream.
  for (std::size_t i = 0; i <= stream.size(); ++i) {
    for (std::size_t j = i; j <= stream.size(); j += 7) {
      // Both objects carry state from piece to piece, so each run needs fresh ones. The decoder
      // comes first and holds back an incomplete character, so the splitter gets whole characters
      // however the bytes were cut.
      http::Utf8StreamDecoder decoder;
      agents::CreatorEventSplitter splitter;
      std::vector<std::string> got;
      for (auto piece : {stream.substr(0, i), stream.substr(i, j - i), stream.substr(j)}) {
        for (auto& e : splitter.push(decoder.feed(piece))) got.push_back(e);
      }
      ASSERT_EQ(got, want) << "split at " << i << " and " << j;
    }
  }
}

TEST(CreatorEvents, TheLoggedPrefixEndsOnACharacterBoundary) {
  EXPECT_EQ(agents::log_prefix("short"), "short");
  EXPECT_EQ(agents::log_prefix(std::string(80, 'a')), std::string(80, 'a'));
  // The limit is 80 bytes, not characters: a text of exactly 80 stays whole and the 81st byte
  // goes.
  EXPECT_EQ(agents::log_prefix(std::string(81, 'a')), std::string(80, 'a'));
  // A two-byte character on bytes 80 and 81 is left out whole.
  EXPECT_EQ(agents::log_prefix(std::string(79, 'a') + "\xC3\xA9xyz"), std::string(79, 'a'));
  // A four-byte character on bytes 78 to 81.
  EXPECT_EQ(agents::log_prefix(std::string(77, 'a') + "\xF0\x9F\x98\x80xyz"), std::string(77, 'a'));
  // Here the four-byte character fills bytes 77 to 80 and just fits, so it must be kept. One byte
  // later, as in the case above, it would cross the limit and be dropped entirely.
  EXPECT_EQ(agents::log_prefix(std::string(76, 'a') + "\xF0\x9F\x98\x80xyz"), std::string(76, 'a') + "\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace peld::testing
