#include "gateway/channel.h"

#include "core/gateway_url.h"
#include "core/logging.h"

#include <grpcpp/grpcpp.h>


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

const std::string& builtin_root_certificates() {
  static const std::string pem(peld_gateway_roots_pem_begin,
                               static_cast<size_t>(peld_gateway_roots_pem_end - peld_gateway_roots_pem_begin));
  return pem;
}

ChannelResult build_and_connect(const gateway_url::Endpoint& ep) {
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
Task<ChannelResult> build_on_blocking_pool(gateway_url::Endpoint ep) {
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

Task<ChannelResult> connect_gateway_channel(std::string url) {
  auto& slot = channel_slot();
  auto guard = co_await slot.mutex.lock();
  if (slot.channel) {
    logger().debug("Reusing cached gRPC channel");
    co_return ChannelResult{slot.channel, {}};
  }
  logger().info("Creating new gRPC channel");
  auto normalized = gateway_url::normalize(url);
  logger().info("Connecting to gateway via gRPC: {}", normalized);
  std::string error;
  auto endpoint = gateway_url::parse_endpoint(normalized, &error);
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
