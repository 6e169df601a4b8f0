#include "gateway/channel.h"

#include "core/logging.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <cctype>
#include <charconv>

// The trust store for TLS: the root certificates of gRPC's Mozilla bundle, built into the
// program so the system's certificate store plays no part (see CMakeLists.txt).
asm(".section .rodata\n"
    ".global peld_gateway_roots_pem_begin\n"
    ".global peld_gateway_roots_pem_end\n"
    ".balign 16\n"
    "peld_gateway_roots_pem_begin:\n"
    ".incbin \"" PELD_GATEWAY_ROOTS_FILE "\"\n"
    "peld_gateway_roots_pem_end:\n"
    ".previous\n");
extern "C" const char peld_gateway_roots_pem_begin[];
extern "C" const char peld_gateway_roots_pem_end[];

namespace peld::gateway {

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(10);
// Keep-alive pings find a connection that died without a word (a dropped NAT entry, a
// sleeping laptop); gRPC then reconnects on the next call. Thirty seconds stays well inside
// what servers tolerate, and gRPC sends at most two pings while no data flows.
constexpr int kKeepaliveTimeMs = 30'000;
constexpr int kKeepaliveTimeoutMs = 10'000;

auto& logger() { return log::target("peld::gateway::client"); }

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

struct Authority {
  std::string_view userinfo;
  std::string_view host;  // without IPv6 brackets
  std::string_view port;
  bool bracketed = false;
  bool ok = true;
};

// The authority of "scheme://authority/path?query#fragment" (`rest` starts after "://").
Authority split_authority(std::string_view rest) {
  Authority a;
  std::string_view auth = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = auth.rfind('@'); at != std::string_view::npos) {
    a.userinfo = auth.substr(0, at);
    auth.remove_prefix(at + 1);
  }
  if (!auth.empty() && auth.front() == '[') {
    auto close = auth.find(']');
    if (close == std::string_view::npos) {
      a.ok = false;
      return a;
    }
    a.bracketed = true;
    a.host = auth.substr(1, close - 1);
    auto tail = auth.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') a.ok = false;
      a.port = tail.substr(1);
    }
    return a;
  }
  auto colon = auth.rfind(':');
  if (colon != std::string_view::npos) {
    a.host = auth.substr(0, colon);
    a.port = auth.substr(colon + 1);
  } else {
    a.host = auth;
  }
  return a;
}

bool is_exact_loopback(std::string_view host) {
  auto h = lower(host);
  return h == "localhost" || h == "127.0.0.1" || h == "::1";
}

const std::string& builtin_root_certificates() {
  static const std::string pem(peld_gateway_roots_pem_begin,
                               static_cast<size_t>(peld_gateway_roots_pem_end - peld_gateway_roots_pem_begin));
  return pem;
}

ChannelResult build_and_connect(const GatewayEndpoint& ep) {
  grpc::ChannelArguments args;
  // A new channel must mean a new connection: without a pool of its own, gRPC would hand
  // the rebuilt channel the very connection the reconnect is trying to get away from.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // gRPC takes the per-attempt connect deadline from this argument.
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, static_cast<int>(std::chrono::milliseconds(kConnectTimeout).count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepaliveTimeMs);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kKeepaliveTimeoutMs);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);

  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (ep.tls) {
    grpc::SslCredentialsOptions opts;
    opts.pem_root_certs = builtin_root_certificates();
    creds = grpc::SslCredentials(opts);
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  auto channel = grpc::CreateCustomChannel("dns:///" + ep.target, creds, args);
  if (!channel) return {nullptr, "transport error: could not create a channel for " + ep.target};

  // Connect now, so the first session does not pay for it and a gateway that is down is
  // reported at once. A failed attempt ends the wait without sitting out the time-out.
  auto deadline = std::chrono::system_clock::now() + kConnectTimeout;
  auto state = channel->GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      return {nullptr, "transport error: failed to connect to " + ep.target};
    }
    if (!channel->WaitForStateChange(state, deadline)) {
      return {nullptr, "transport error: connecting to " + ep.target + " timed out after 10 s"};
    }
    state = channel->GetState(true);
  }
  return {channel, {}};
}

// Not a coroutine: GCC 12 mishandles lambda captures made inside a coroutine body.
Task<ChannelResult> build_on_blocking_pool(GatewayEndpoint ep) {
  return run_blocking([ep = std::move(ep)] { return build_and_connect(ep); });
}

struct ChannelSlot {
  AsyncMutex mutex;
  ChannelHandle channel;
};

// Never destroyed: a gRPC channel torn down among the static destructors at exit could
// touch parts of gRPC that are already gone.
ChannelSlot& channel_slot() {
  static auto* slot = new ChannelSlot;
  return *slot;
}

}  // namespace

std::string normalize_gateway_url(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  auto scheme = lower(url.substr(0, sep));
  auto rest = url.substr(sep + 3);
  if (scheme == "https") return "https://" + std::string(rest);
  if (scheme == "http") {
    auto a = split_authority(rest);
    if (a.ok && a.userinfo.empty() && is_exact_loopback(a.host)) return "http://" + std::string(rest);
    return "https://" + std::string(rest);
  }
  return std::string(url);
}

std::optional<GatewayEndpoint> parse_gateway_endpoint(std::string_view url, std::string* error) {
  auto fail = [&](std::string text) -> std::optional<GatewayEndpoint> {
    if (error) *error = std::move(text);
    return std::nullopt;
  };
  if (url.empty()) return fail("invalid URI: empty string");
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return fail("invalid URI: no scheme or authority in \"" + std::string(url) + "\"");
  auto scheme = lower(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return fail("invalid URI: unsupported scheme \"" + scheme + "\"");
  auto a = split_authority(url.substr(sep + 3));
  if (!a.ok) return fail("invalid URI: malformed authority");
  if (!a.userinfo.empty()) return fail("invalid URI: user information is not allowed");
  if (a.host.empty()) return fail("invalid URI: no host");
  GatewayEndpoint ep;
  ep.tls = url.substr(0, 8) == "https://";
  ep.host = std::string(a.host);
  ep.port = scheme == "https" ? 443 : 80;
  if (!a.port.empty()) {
    int port = 0;
    auto [p, ec] = std::from_chars(a.port.data(), a.port.data() + a.port.size(), port);
    if (ec != std::errc() || p != a.port.data() + a.port.size() || port < 1 || port > 65535) {
      return fail("invalid URI: invalid port \"" + std::string(a.port) + "\"");
    }
    ep.port = port;
  }
  bool ipv6 = a.bracketed || ep.host.find(':') != std::string::npos;
  ep.target = (ipv6 ? "[" + ep.host + "]" : ep.host) + ":" + std::to_string(ep.port);
  return ep;
}

Task<ChannelResult> connect_gateway_channel(std::string url) {
  auto& slot = channel_slot();
  auto guard = co_await slot.mutex.lock();
  if (slot.channel) {
    logger().debug("Reusing cached gRPC channel");
    co_return ChannelResult{slot.channel, {}};
  }
  logger().info("Creating new gRPC channel");
  auto normalized = normalize_gateway_url(url);
  logger().info("Connecting to gateway via gRPC: {}", normalized);
  std::string error;
  auto endpoint = parse_gateway_endpoint(normalized, &error);
  if (!endpoint) co_return ChannelResult{nullptr, error};
  auto built = co_await build_on_blocking_pool(*endpoint);
  if (!built.channel) co_return built;
  logger().info("gRPC channel established");
  slot.channel = built.channel;
  co_return built;
}

Task<void> clear_gateway_channel_cache() {
  auto& slot = channel_slot();
  auto guard = co_await slot.mutex.lock();
  slot.channel.reset();
}

}  // namespace peld::gateway
