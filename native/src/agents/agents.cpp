#include "agents/agents.h"

#include "core/commands.h"
#include "core/http.h"
#include "core/logging.h"
#include "core/text.h"
#include "integrations/gateway_rest.h"

#include <asio/post.hpp>

#include <cctype>
#include <memory>
#include <mutex>

namespace peld::agents {

namespace {

using commands::Args;
using commands::Json;
using commands::Outcome;
using integrations::check_gateway_base;
using integrations::rest_timeouts;
using integrations::token_is_header_safe;

auto& logger() { return log::target("peld::agents"); }

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// ---- agent_api_call ----------------------------------------------------------------------

Task<Outcome> agent_api_call(AppHandle&, Args args) {
  const auto& path = args.text("path");
  if (!proxy_path_allowed(path)) co_return Outcome::fail("Only /api/ paths are allowed");
  const auto& method_given = args.text("method");
  auto method = proxy_method(method_given);
  if (!method) co_return Outcome::fail("Unsupported method: " + method_given);

  auto base = check_gateway_base(args.text("gatewayUrl"));
  if (!base.error.empty()) co_return Outcome::fail("HTTP request failed: " + base.error);
  const auto& token = args.text("token");
  if (!token_is_header_safe(token)) co_return Outcome::fail("HTTP request failed: the token holds a control character");

  std::string body = args.opt_text("body").value_or("");
  integrations::RestRequest req;
  req.method = *method;
  req.url = without_trailing_slashes(base.base) + path;
  req.https_only = base.https_only;
  req.headers = {{"Authorization", "Bearer " + token},
                 {"Content-Type", "application/json"},
                 {"Content-Length", std::to_string(body.size())}};
  req.body = std::move(body);
  // No overall bound (an agent's answer may take long), but a gateway that cannot be reached
  // is given up on.
  req.connect_timeout = rest_timeouts().agent_connect;
  auto reply = co_await integrations::send_rest(std::move(req));
  if (!reply.head) co_return Outcome::fail("HTTP request failed: " + reply.error);
  if (!reply.body_complete()) co_return Outcome::fail("Failed to read response: " + reply.error);
  Json out;
  out["status"] = static_cast<std::uint16_t>(reply.status);
  out["body"] = reply.text();
  co_return Outcome::reply(std::move(out));
}

// ---- creator_stream ----------------------------------------------------------------------

// One relayed stream. Its events go out on a strand of the runtime, in order, and only while
// it is the current stream: a newer creator_stream silences it at once.
struct CreatorStream {
  AppHandle* app = nullptr;
  asio::any_io_executor strand;
  std::atomic<bool> cancelled{false};
};

struct CreatorSlot {
  std::mutex m;  // held while an event goes out, so a replaced stream can never slip one in
  std::shared_ptr<CreatorStream> current;
};

CreatorSlot& creator_slot() {
  static auto* slot = new CreatorSlot;
  return *slot;
}

void emit_from(const std::shared_ptr<CreatorStream>& stream, std::string event, nlohmann::json payload) {
  asio::post(stream->strand, [stream, event = std::move(event), payload = std::move(payload)] {
    auto& slot = creator_slot();
    std::lock_guard lk(slot.m);
    if (stream->cancelled.load()) return;
    stream->app->emit(event, payload);
  });
}

// What one stream's callbacks gather while it runs.
struct CreatorRun {
  long status = 0;
  bool head = false;
  std::string error_body;
  bool error_body_too_large = false;
  http::Utf8StreamDecoder decoder;
  CreatorEventSplitter splitter;
};

// The stream's request, relaying events as they arrive. (Not in the coroutine: GCC 12
// mishandles lambda captures made inside a coroutine body.)
http::Request creator_request(const std::shared_ptr<CreatorStream>& stream, const std::string& url, bool https_only,
                              const std::string& token, CreatorRun& run) {
  http::Request req;
  req.url = url;
  req.https_only = https_only;
  req.headers = {{"Authorization", "Bearer " + token}};
  req.timeout_ms = 0;
  req.connect_timeout_ms = static_cast<long>(rest_timeouts().creator_idle.count());
  req.idle_timeout_ms = static_cast<long>(rest_timeouts().creator_idle.count());
  req.cancel = &stream->cancelled;
  // A stream has no length of its own: the splitter bounds each event, and the body of a
  // refusal is bounded below like any other reply's.
  req.max_body_bytes = http::kNoBodyBound;
  req.on_response = [&run](long s, const std::vector<std::pair<std::string, std::string>>&) {
    run.head = true;
    run.status = s;
    logger().info("[creator_stream] connected, status: {}", http::status_line(s));
  };
  req.on_data = [&run, stream](std::string_view chunk) {
    if (run.status < 200 || run.status > 299) {
      if (chunk.size() > http::kDefaultMaxBodyBytes - run.error_body.size()) {
        run.error_body_too_large = true;  // unreadable: shown as empty
        return false;
      }
      run.error_body.append(chunk);
      return true;
    }
    for (auto& data : run.splitter.push(run.decoder.feed(chunk))) {
      logger().info("[creator_stream] emitting event: {}...", log_prefix(data));
      emit_from(stream, "creator-event", std::move(data));
    }
    return !run.splitter.overflowed() && !stream->cancelled.load();
  };
  return req;
}

Task<void> run_creator_stream(std::shared_ptr<CreatorStream> stream, std::string url, bool https_only,
                              std::string token) {
  CreatorRun run;
  auto req = creator_request(stream, url, https_only, token, run);
  auto result = co_await http::fetch(std::move(req));
  if (stream->cancelled.load()) co_return;  // replaced by a newer stream: it says nothing more
  if (!run.head) {
    emit_from(stream, "creator-error", "Connection failed: " + result.error);
    co_return;
  }
  if (run.status < 200 || run.status > 299) {
    std::string text;
    if (result && !run.error_body_too_large) {
      auto ct = http::header_value(*result.response, "content-type");
      text = http::decode_text(run.error_body, ct);
    }
    emit_from(stream, "creator-error", "HTTP " + std::to_string(run.status) + ": " + text);
    co_return;
  }
  std::string broken = result ? std::string() : result.error;
  if (run.splitter.overflowed()) {
    broken = "an event grew past " + std::to_string(kMaxCreatorEventBytes) + " bytes without its closing blank line";
  }
  if (!broken.empty()) {
    logger().warn("creator stream chunk error: {}", broken);
    emit_from(stream, "creator-error", "Stream error: " + broken);
  }
  emit_from(stream, "creator-done", nullptr);
}

Task<Outcome> creator_stream(AppHandle& app, Args args) {
  auto stream = std::make_shared<CreatorStream>();
  stream->app = &app;
  stream->strand = runtime().new_strand();
  {
    auto& slot = creator_slot();
    std::lock_guard lk(slot.m);
    if (slot.current) slot.current->cancelled.store(true);
    slot.current = stream;
  }

  std::string refused;
  auto base = check_gateway_base(args.text("gatewayUrl"));
  auto segment = integrations::path_segment(args.text("sessionId"));
  if (!base.error.empty()) {
    refused = base.error;
  } else if (!segment) {
    refused = "the session id \"" + args.text("sessionId") + "\" is not a path segment";
  } else if (!token_is_header_safe(args.text("token"))) {
    refused = "the token holds a control character";
  }
  if (!refused.empty()) {
    emit_from(stream, "creator-error", "Connection failed: " + refused);
    co_return Outcome::null();
  }
  // A task of its own, which holds no thread while the stream is open.
  std::string url = without_trailing_slashes(base.base) + "/api/creator/" + *segment + "/stream";
  spawn(run_creator_stream(std::move(stream), std::move(url), base.https_only, args.text("token")));
  co_return Outcome::null();
}

}  // namespace

std::vector<std::string> CreatorEventSplitter::push(std::string_view text) {
  std::vector<std::string> out;
  if (overflowed_) return out;
  buffer_.append(text);
  // Only the new bytes are searched, and the one before them (a "\n\n" may straddle the two).
  std::size_t from = scanned_ > 0 ? scanned_ - 1 : 0;
  std::size_t start = 0;
  std::size_t end;
  while ((end = buffer_.find("\n\n", from)) != std::string::npos) {
    std::string_view block(buffer_.data() + start, end - start);
    if (block.size() > max_block_bytes_) break;
    std::size_t line_start = 0;
    while (line_start <= block.size()) {
      auto nl = block.find('\n', line_start);
      auto line = block.substr(line_start, nl == std::string_view::npos ? std::string_view::npos : nl - line_start);
      if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.substr(0, 6) == "data: ") out.emplace_back(line.substr(6));
      if (nl == std::string_view::npos) break;
      line_start = nl + 1;
    }
    start = end + 2;
    from = start;
  }
  buffer_.erase(0, start);
  scanned_ = buffer_.size();
  // A line feed at the end may be the first half of the blank line, not the block's own.
  std::size_t pending = buffer_.size();
  if (pending > 0 && buffer_.back() == '\n') --pending;
  if (pending > max_block_bytes_) {
    overflowed_ = true;
    std::string().swap(buffer_);
  }
  return out;
}

std::optional<std::string> proxy_method(std::string_view method) {
  std::string upper;
  for (std::size_t i = 0; i < method.size(); ++i) {
    unsigned char c = method[i];
    auto rest = method.substr(i);
    if (c < 0x80) {
      upper += static_cast<char>(std::toupper(c));
    } else if (rest.substr(0, 2) == "\xC5\xBF") {  // U+017F long s
      upper += 'S';
      i += 1;
    } else if (rest.substr(0, 3) == "\xEF\xAC\x85" || rest.substr(0, 3) == "\xEF\xAC\x86") {  // U+FB05, U+FB06 st
      upper += "ST";
      i += 2;
    } else {
      return std::nullopt;  // no other letter upper-cases into these four names
    }
  }
  if (upper == "GET" || upper == "PUT" || upper == "POST" || upper == "DELETE") return upper;
  return std::nullopt;
}

bool proxy_path_allowed(std::string_view path) {
  if (path.substr(0, 5) != "/api/") return false;
  auto decoded = text::percent_decode(path.substr(0, path.find_first_of("?#")));
  std::size_t start = 0;
  for (;;) {
    auto sep = decoded.find_first_of("/\\", start);
    auto segment = std::string_view(decoded).substr(start, sep == std::string::npos ? std::string::npos : sep - start);
    if (segment == "." || segment == "..") return false;
    if (sep == std::string::npos) return true;
    start = sep + 1;
  }
}

std::string log_prefix(std::string_view data) { return std::string(text::utf8_prefix(data, 80)); }

void register_agents_commands() {
  commands::set_task_body("agent_api_call", agent_api_call);
  commands::set_task_body("creator_stream", creator_stream);
}

}  // namespace peld::agents
