// The one rule for where the program may speak to the gateway, and how: shared by the gRPC
// channel and every REST request that carries the user's ID token.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace peld::gateway_url {

// True for exactly localhost, 127.0.0.1 or ::1 (letters in any case).
bool is_exact_loopback(std::string_view host);

// Decides the transport from the URL. The scheme is compared without regard to case and
// written back in lower case. "http://" stays unencrypted only when the URL's host is
// exactly localhost, 127.0.0.1 or ::1; every other http URL becomes https, so the ID token,
// audio and screenshots never cross the network in clear. Anything else is returned as it
// is (and then refused by parse_endpoint unless it is https).
std::string normalize(std::string_view url);

// The base with every trailing "/" removed, one "/", then the path without its leading ones.
std::string join(std::string_view base, std::string_view path);

// What follows the authority of "scheme://authority/path?query#fragment": the path, query
// and fragment as written ("" when there is none).
std::string_view tail(std::string_view url);

// Where a normalized URL points.
struct Endpoint {
  bool tls = false;
  std::string host;    // without IPv6 brackets, as written
  int port = 0;        // the URL's port, or 443 / 80 by scheme
  std::string target;  // "host:port", IPv6 in brackets
  // Host compared without regard to case.
  bool same_origin(const Endpoint& other) const;
};

// Parses a normalized URL; nullopt with *error set when it names no usable endpoint (an
// empty text, a scheme other than http or https, no host, user information, a bad port).
std::optional<Endpoint> parse_endpoint(std::string_view normalized_url, std::string* error);

}  // namespace peld::gateway_url
