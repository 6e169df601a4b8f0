#include "gateway_fixture.h"

#include "gateway/channel.h"
#include "support/log_capture.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <grpcpp/grpcpp.h>

namespace peld::gateway::testing {
namespace {

using peld::testing::LogCapture;

TEST(GatewayUrl, PlainTextOnlyForAnExactLoopbackHost) {
  struct Case {
    std::string url, normalized;
  };
  const Case cases[] = {
      {"http://localhost:50051", "http://localhost:50051"},
      {"http://127.0.0.1:50051/", "http://127.0.0.1:50051/"},
      {"http://[::1]:50051", "http://[::1]:50051"},
      {"http://LocalHost:8080", "http://LocalHost:8080"},
      {"HTTP://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://gateway.example.com", "https://gateway.example.com"},
      {"http://gateway.example.com:8443/v1?x=1", "https://gateway.example.com:8443/v1?x=1"},
      // The loopback names anywhere but in the host do not keep a URL in clear.
      {"http://gateway.example.com/localhost", "https://gateway.example.com/localhost"},
      {"http://evil.example?host=127.0.0.1", "https://evil.example?host=127.0.0.1"},
      {"http://localhost.evil.example", "https://localhost.evil.example"},
      {"http://127.0.0.1.evil.example:80", "https://127.0.0.1.evil.example:80"},
      {"http://localhost@evil.example", "https://localhost@evil.example"},
      {"http://127.0.0.2:50051", "https://127.0.0.2:50051"},
      {"HTTP://gateway.example.com", "https://gateway.example.com"},
      {"Https://gateway.example.com", "https://gateway.example.com"},
      {"https://localhost:443", "https://localhost:443"},
      {"ftp://gateway.example.com", "ftp://gateway.example.com"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_gateway_url(c.url), c.normalized) << c.url;
}

TEST(GatewayUrl, EndpointOfANormalizedUrl) {
  struct Case {
    std::string url;
    bool ok, tls;
    std::string target;
  };
  const Case cases[] = {
      {"http://127.0.0.1:50051/some/path", true, false, "127.0.0.1:50051"},
      {"http://localhost", true, false, "localhost:80"},
      {"https://gateway.example.com", true, true, "gateway.example.com:443"},
      {"https://gateway.example.com:8443/", true, true, "gateway.example.com:8443"},
      {"http://[::1]:9000", true, false, "[::1]:9000"},
      {"", false, false, ""},
      {"gateway.example.com", false, false, ""},
      {"ftp://gateway.example.com", false, false, ""},
      {"https://", false, false, ""},
      {"https://host:0", false, false, ""},
      {"https://host:99999", false, false, ""},
      {"https://host:12ab", false, false, ""},
      {"https://[::1", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::string error;
    auto ep = parse_gateway_endpoint(c.url, &error);
    ASSERT_EQ(ep.has_value(), c.ok) << error;
    if (ep) {
      EXPECT_EQ(ep->tls, c.tls);
      EXPECT_EQ(ep->target, c.target);
    } else {
      EXPECT_EQ(error.rfind("invalid URI: ", 0), 0u) << error;
    }
  }
}

TEST_F(GatewayFixture, TheChannelIsBuiltOnceAndServesEveryUrl) {
  start_gateway();
  LogCapture log;
  auto first = run_task(connect_gateway_channel(gw->url()));
  ASSERT_TRUE(first.channel) << first.error;
  EXPECT_EQ(first.channel->GetState(false), GRPC_CHANNEL_READY);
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
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Creating new gRPC channel"), 1);
  EXPECT_EQ(log.text().find("Streaming failed"), std::string::npos);
}

}  // namespace
}  // namespace peld::gateway::testing
