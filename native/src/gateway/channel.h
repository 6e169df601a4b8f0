// The process's one connection to the speech gateway.
//
// Every session opens its own stream on a single cached channel. The cache is not keyed by
// URL: once a channel stands, every later caller gets it, whatever URL it passes, until
// clear_gateway_channel_cache() empties the slot (the one reconnect of opening a stream).
#pragma once

#include "core/runtime.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace grpc {
class Channel;
}

namespace peld::gateway {

using ChannelHandle = std::shared_ptr<grpc::Channel>;

// Decides the transport from the URL. The scheme is compared without regard to case and
// written back in lower case. "http://" stays unencrypted only when the URL's host is
// exactly localhost, 127.0.0.1 or ::1; every other http URL becomes https, so the ID token,
// audio and screenshots never cross the network in clear. Anything else is returned as it
// is (and then refused by connect_gateway_channel unless it is https).
std::string normalize_gateway_url(std::string_view url);

// Where a normalized URL points the channel.
struct GatewayEndpoint {
  bool tls = false;
  std::string host;    // without IPv6 brackets
  int port = 0;        // the URL's port, or 443 / 80 by scheme
  std::string target;  // the gRPC target ("host:port", IPv6 in brackets)
};

// Parses a normalized URL; nullopt with *error set when it names no usable endpoint (an
// empty text, a scheme other than http or https, no host, a bad port).
std::optional<GatewayEndpoint> parse_gateway_endpoint(std::string_view normalized_url, std::string* error);

struct ChannelResult {
  ChannelHandle channel;  // null on failure
  std::string error;
};

// The cached channel, or a newly built and connected one (10 s connect time-out; TLS with the
// program's built-in root certificates for https; HTTP/2 keep-alive pings). The slot's lock is
// held for the whole build, so concurrent callers wait and then reuse the result.
Task<ChannelResult> connect_gateway_channel(std::string url);

// Empties the slot; streams already open on the old channel keep it.
Task<void> clear_gateway_channel_cache();

}  // namespace peld::gateway
