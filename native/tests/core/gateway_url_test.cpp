// The rule for where and how the program speaks to the gateway.
#include "core/gateway_url.h"

#include <gtest/gtest.h>

namespace peld {
namespace {

// The host decides, compared whole and without regard to case. Plain http survives only for the
// two loopback addresses and the name localhost; a plain http URL for another host gets https and
// keeps the rest of its text, so an explicit port 80 stays 80. The scheme comes back in lower
// case, while the host keeps its spelling.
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
  for (const auto& c : cases) EXPECT_EQ(gateway_url::normalize(c.url), c.normalized) << c.url;
}

TEST(GatewayUrl, EndpointOfANormalizedUrl) {
  struct Case {
    std::string url;
    // Rows with ok false leave tls and target at false and empty, since neither is compared when
    // no endpoint comes back.
    bool ok, tls;
    std::string target;
  };
  // A missing port is filled in from the scheme, 80 for http and 443 for https, and the path is
  // dropped. Ports 0, 99999 and 12ab are refused, as are a missing host and an unclosed bracket.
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
    auto ep = gateway_url::parse_endpoint(c.url, &error);
    // The first mismatch ends the test, because the branch below is picked by ep and means
    // something only when ep agrees with ok.
    ASSERT_EQ(ep.has_value(), c.ok) << error;
    if (ep) {
      EXPECT_EQ(ep->tls, c.tls);
      EXPECT_EQ(ep->target, c.target);
    } else {
      // Searching backwards from position 0 can match only at the start, so a result of 0 means
      // the message begins with this prefix.
      EXPECT_EQ(error.rfind("invalid URI: ", 0), 0u) << error;
    }
  }
}

TEST(GatewayUrl, SameOriginComparesSchemeHostAndPort) {
  // Normalizing first means the comparisons see the scheme that would really be used. The
  // dereference needs a URL that parses, and no error text is asked for.
  auto ep = [](const char* url) { return *gateway_url::parse_endpoint(gateway_url::normalize(url), nullptr); };
  EXPECT_TRUE(ep("http://127.0.0.1:50051").same_origin(ep("http://127.0.0.1:50051/api/")));
  // Host case is ignored and a missing port counts as 443.
  EXPECT_TRUE(ep("https://Gateway.Example").same_origin(ep("https://gateway.example:443")));
  EXPECT_TRUE(ep("http://gateway.example").same_origin(ep("https://gateway.example")));  // both https
  EXPECT_FALSE(ep("http://127.0.0.1:50051").same_origin(ep("http://127.0.0.1:50052")));
  // Hosts are compared by name, not by what they resolve to.
  EXPECT_FALSE(ep("http://localhost:50051").same_origin(ep("http://127.0.0.1:50051")));
  EXPECT_FALSE(ep("https://gateway.example").same_origin(ep("https://gateway.example.evil")));
  // Host and port are equal here, so only the scheme, kept as http for loopback, separates the
  // two.
  EXPECT_FALSE(ep("http://127.0.0.1:443").same_origin(ep("https://127.0.0.1:443")));
}

}  // namespace
}  // namespace peld
