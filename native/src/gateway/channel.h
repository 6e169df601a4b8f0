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

struct ChannelResult {
  ChannelHandle channel;  // null on failure
  std::string error;
};

// The cached channel, or a newly built and connected one for the URL as gateway_url::normalize
// reads it (core/gateway_url.h: plain text only to an exact loopback host; 10 s connect time-out; TLS with the
// program's built-in root certificates for https; HTTP/2 keep-alive pings). The slot's lock is
// held for the whole build, so concurrent callers wait and then reuse the result.
Task<ChannelResult> connect_gateway_channel(std::string url);

// Empties the slot; streams already open on the old channel keep it.
Task<void> clear_gateway_channel_cache();

}  // namespace peld::gateway
