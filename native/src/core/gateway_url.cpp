/*
 * Splits URLs by hand to decide whether a connection is encrypted and which host and port it goes
 * to. normalize settles the scheme, and parse_endpoint then turns the result into an Endpoint or
 * an error text. Both rely on split_authority, so they agree on which part of the URL is the host.
 * join and tail only cut and glue text and check nothing.
 */
#include "core/gateway_url.h"

#include "core/text.h"

#include <charconv>

namespace peld::gateway_url {

namespace {

// The views point into the URL that was split and must not outlive it.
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
  // Cutting at the first of these characters keeps an @ or a colon in the path or query from being
  // taken for part of the authority.
  std::string_view auth = rest.substr(0, rest.find_first_of("/?#"));
  // The last @ separates the user information: a@b@host gives a@b and host.
  if (auto at = auth.rfind('@'); at != std::string_view::npos) {
    a.userinfo = auth.substr(0, at);
    auth.remove_prefix(at + 1);
  }
  // Brackets are handled first because an IPv6 address contains colons itself. [::1]:8080 gives
  // the host ::1 and the port 8080; anything but a colon after the bracket marks the authority as
  // malformed.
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

}  // namespace

bool is_exact_loopback(std::string_view host) {
  auto h = text::lower_ascii(host);
  return h == "localhost" || h == "127.0.0.1" || h == "::1";
}

std::string join(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(base) + "/" + std::string(path);
}

std::string_view tail(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  auto rest = url.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  return end == std::string_view::npos ? std::string_view() : rest.substr(end);
}

bool Endpoint::same_origin(const Endpoint& other) const {
  return tls == other.tls && port == other.port && text::lower_ascii(host) == text::lower_ascii(other.host);
}

std::string normalize(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  auto scheme = text::lower_ascii(url.substr(0, sep));
  auto rest = url.substr(sep + 3);
  if (scheme == "https") return "https://" + std::string(rest);
  if (scheme == "http") {
    auto a = split_authority(rest);
    if (a.ok && a.userinfo.empty() && is_exact_loopback(a.host)) return "http://" + std::string(rest);
    return "https://" + std::string(rest);
  }
  return std::string(url);
}

std::optional<Endpoint> parse_endpoint(std::string_view url, std::string* error) {
  auto fail = [&](std::string text) -> std::optional<Endpoint> {
    if (error) *error = std::move(text);
    return std::nullopt;
  };
  if (url.empty()) return fail("invalid URI: empty string");
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return fail("invalid URI: no scheme or authority in \"" + std::string(url) + "\"");
  auto scheme = text::lower_ascii(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return fail("invalid URI: unsupported scheme \"" + scheme + "\"");
  auto a = split_authority(url.substr(sep + 3));
  if (!a.ok) return fail("invalid URI: malformed authority");
  if (!a.userinfo.empty()) return fail("invalid URI: user information is not allowed");
  if (a.host.empty()) return fail("invalid URI: no host");
  Endpoint ep;
  ep.tls = scheme == "https";
  ep.host = std::string(a.host);
  ep.port = scheme == "https" ? 443 : 80;
  if (!a.port.empty()) {
    int port = 0;
    auto [p, ec] = std::from_chars(a.port.data(), a.port.data() + a.port.size(), port);
    // The number must use up the whole text: 80a stops early, 0 and 70000 are out of range, and a
    // value too big for int sets ec.
    if (ec != std::errc() || p != a.port.data() + a.port.size() || port < 1 || port > 65535) {
      return fail("invalid URI: invalid port \"" + std::string(a.port) + "\"");
    }
    ep.port = port;
  }
  bool ipv6 = a.bracketed || ep.host.find(':') != std::string::npos;
  ep.target = (ipv6 ? "[" + ep.host + "]" : ep.host) + ":" + std::to_string(ep.port);
  return ep;
}

}  // namespace peld::gateway_url
