/*
 * Checks connect_gateway_channel against a fake gateway on loopback: a built channel is cached and
 * handed to later callers, two callers at once cause one build, and a failed build leaves nothing
 * behind. The cache outlives a single call, so the fixture clears it before and after each test.
 * Whether a channel was built or reused is read from captured log lines as well as from the
 * channel pointers.
 */
#include "gateway_fixture.h"

#include "gateway/channel.h"
#include "support/log_capture.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <grpcpp/grpcpp.h>

namespace peld::gateway::testing {
namespace {

using peld::testing::LogCapture;

TEST_F(GatewayFixture, TheChannelIsBuiltOnceAndServesEveryUrl) {
  start_gateway();
  LogCapture log;
  auto first = run_task(connect_gateway_channel(gw->url()));
  ASSERT_TRUE(first.channel) << first.error;
  // Passing false asks for the state without starting a connection, so READY shows that the call
  // had already connected.
  EXPECT_EQ(first.channel->GetState(false), GRPC_CHANNEL_READY);
  // The cached channel is returned whatever the URL, so this host is not contacted.
  auto second = run_task(connect_gateway_channel("https://somewhere.else.example"));
  EXPECT_EQ(second.channel, first.channel);
  auto lines = log.messages();
  EXPECT_EQ(lines, (std::vector<std::string>{"Creating new gRPC channel", "Connecting to gateway via gRPC: " + gw->url(),
                                             "gRPC channel established", "Reusing cached gRPC channel"}));
}

TEST_F(GatewayFixture, ConcurrentCallersShareOneBuild) {
  start_gateway();
  LogCapture log;
  auto pair = run_task([&]() -> Task<std::pair<ChannelResult, ChannelResult>> {
    using namespace asio::experimental::awaitable_operators;
    // The && operator starts both calls and finishes when both have, so the second can ask while
    // the first is still building.
    auto [a, b] = co_await (spawn_and_join(connect_gateway_channel(gw->url())) &&
                            spawn_and_join(connect_gateway_channel(gw->url())));
    co_return std::pair{a, b};
  }());
  ASSERT_TRUE(pair.first.channel);
  EXPECT_EQ(pair.first.channel, pair.second.channel);
  auto lines = log.messages();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Creating new gRPC channel"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Reusing cached gRPC channel"), 1);
}

TEST_F(GatewayFixture, AFailedBuildCachesNothing) {
  start_gateway();
  const int port = gw->port();
  gw->stop();  // nothing listens there now
  struct Case {
    std::string url;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"", "invalid URI: "},
      {"http://127.0.0.1:" + std::to_string(port), "transport error: "},
      // TLS is spoken to a server that answers in plain text (loopback, but not an exact host).
  };
  for (const auto& c : cases) {
    auto r = run_task(connect_gateway_channel(c.url));
    EXPECT_FALSE(r.channel) << c.url;
    // rfind with position 0 can match only at the start, which makes this a starts-with test.
    EXPECT_EQ(r.error.rfind(c.error_prefix, 0), 0u) << r.error;
  }
  gw->start();
  auto tls = run_task(connect_gateway_channel("https://127.0.0.1:" + std::to_string(gw->port())));
  EXPECT_FALSE(tls.channel);
  EXPECT_EQ(tls.error.rfind("transport error: ", 0), 0u) << tls.error;
  // The next call builds again and succeeds.
  auto ok = run_task(connect_gateway_channel(gw->url()));
  EXPECT_TRUE(ok.channel) << ok.error;
}

TEST_F(GatewayFixture, AFailedChannelBuildIsNotRetriedByTheOpener) {
  start_gateway();
  const std::string url = gw->url();
  gw->stop();
  LogCapture log;
  auto r = run_task(open_gateway_stream(url, std::nullopt, app));
  EXPECT_FALSE(r.ok());
  auto lines = log.messages();
  // A single line here means the opener gave up after the first failed build.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Creating new gRPC channel"), 1);
  EXPECT_EQ(log.text().find("Streaming failed"), std::string::npos);
}

}  // namespace
}  // namespace peld::gateway::testing
