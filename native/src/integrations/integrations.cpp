/*
 * Runs the page's integration commands as coroutines, each of which makes one HTTP call to the
 * gateway. A command builds a `Call` and awaits `send`, which checks the gateway URL and the
 * token, sends the request and sorts the outcome into a reply or a rejection. Commands that need
 * the body pass the reply through `parsed_or_rejection` and copy selected fields into their
 * answer; the disconnect commands answer from the status alone. No state is shared between calls,
 * and nothing can be called by name until the registration function has run.
 */
#include "integrations/integrations.h"

#include "core/http.h"
#include "core/json_reader.h"
#include "core/logging.h"
#include "integrations/gateway_rest.h"

namespace peld::integrations {

// One element of the gateway's app list, as an object or as a [name, connected] pair.
struct ComposioApp {
  std::string name;
  bool connected = false;
};

// The pointer is never read; its type alone selects this overload. The record is built once, on
// the first call.
inline const json::Record<ComposioApp>& json_record(const ComposioApp*) {
  static const json::Record<ComposioApp> r{
      "ComposioApp", {json::field("name", &ComposioApp::name), json::field("connected", &ComposioApp::connected)}};
  return r;
}

namespace {

using commands::Args;
using commands::Outcome;

auto& logger() { return log::target("peld::integrations"); }

struct Call {
  std::string method;
  // Text that comes from the page must be percent-encoded before it is put in here.
  std::string path;  // appended to the page's gateway URL as it is
  std::optional<std::string> json_body;
  std::chrono::milliseconds timeout;
  // Null means that a status outside 2xx is no rejection: `send` then hands the reply back and the
  // command judges it.
  const char* failure;  // "Connect failed" for "Connect failed ({}): {}"
  ReadBody read_body = ReadBody::Always;
};

// The common steps: the request, the status check and the failure text. Answers the reply
// for a 2xx status, or the command's rejection.
struct Sent {
  // `send` fills exactly one of the two, so callers test `rejection` first and may then
  // dereference `reply`.
  std::optional<RestReply> reply;
  std::optional<Outcome> rejection;
};

// `args` is only borrowed across the suspension. That works because each command holds its own
// copy in its coroutine frame and awaits this call before it ends.
Task<Sent> send(const Args& args, Call call) {
  Sent out;
  const auto& token = args.text("token");
  // Both checks come before the request is built, so a refused URL or token means that nothing is
  // sent.
  auto base = check_gateway_base(args.text("gatewayUrl"));
  if (!base.error.empty()) {
    out.rejection = Outcome::fail("HTTP request failed: " + base.error);
    co_return out;
  }
  if (!token_is_header_safe(token)) {
    out.rejection = Outcome::fail("HTTP request failed: the token holds a control character");
    co_return out;
  }
  RestRequest req;
  req.method = call.method;
  req.url = base.base + call.path;
  req.https_only = base.https_only;
  req.timeout = call.timeout;
  // The same bound as for the whole call, so connecting may use up all of it but gets no extra
  // time.
  req.connect_timeout = call.timeout;
  req.read_body = call.read_body;
  req.headers.emplace_back("Authorization", "Bearer " + token);
  if (call.json_body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::move(call.json_body);
  } else if (call.method == "POST") {
    // A POST without a body states its zero length, since some servers refuse a POST that gives
    // none. A GET gets neither header.
    req.headers.emplace_back("Content-Length", "0");
  }
  auto reply = co_await send_rest(std::move(req));
  // Must be tested before `head`: without a client there is no head either, and the failure would
  // be reported as a failed request.
  if (reply.no_client) {
    out.rejection = Outcome::fail("Failed to create HTTP client: " + reply.error);
    co_return out;
  }
  if (!reply.head) {
    out.rejection = Outcome::fail("HTTP request failed: " + reply.error);
    co_return out;
  }
  // A `Call` with a failure text needs a `read_body` that covers failures, because the body
  // becomes part of the message. If the body broke off, `text()` is empty and the message ends
  // after the status.
  if (!reply.success() && call.failure) {
    out.rejection = Outcome::fail(std::string(call.failure) + " (" + http::status_line(reply.status) + "): " + reply.text());
    co_return out;
  }
  // `reply.error` is not looked at here. A 2xx head whose body was cut short or not wanted still
  // passes; `parse_body` reports the error to the commands that need the body.
  out.reply = std::move(reply);
  co_return out;
}

// A 2xx body parsed, or the rejection.
std::variant<nlohmann::json, Outcome> parsed_or_rejection(const RestReply& reply) {
  // Fails for an incomplete body as well as for bad JSON, so a connection lost midway appears as
  // "Failed to parse response: " with the transport's error text.
  auto parsed = parse_body(reply);
  if (!parsed.value) return Outcome::fail("Failed to parse response: " + parsed.error);
  return std::move(*parsed.value);
}

// Building the body through the JSON library escapes quotes and backslashes in the name. The app
// "slack" gives {"app":"slack"}.
std::string app_body(const Args& args) { return nlohmann::json{{"app", args.text("app")}}.dump(); }

// "/api/integrations/{service}/{action}" with the page's service name as one segment.
std::optional<std::string> service_path(const Args& args, const char* action) {
  // A service "a/b" with the action "auth" becomes "/api/integrations/a%2Fb/auth", still one
  // segment. "." and ".." give nullopt, and callers then answer with `bad_service` without sending
  // anything.
  auto segment = path_segment(args.text("service"));
  if (!segment) return std::nullopt;
  return "/api/integrations/" + *segment + "/" + action;
}

Outcome bad_service(const Args& args) {
  return Outcome::fail("HTTP request failed: the service name \"" + args.text("service") + "\" is not a path segment");
}

// Arguments are taken by value so that they live in the coroutine frame while the request is out.
Task<Outcome> composio_connect(AppHandle&, Args args) {
  logger().info("[Composio] composio_connect called: app={}", args.text("app"));
  Call call{"POST", "/api/integrations/composio/connect", app_body(args),
                                   rest_timeouts().standard, "Connect failed"};
  auto sent = co_await send(args, std::move(call));
  if (sent.rejection) co_return *sent.rejection;
  auto parsed = parsed_or_rejection(*sent.reply);
  if (auto* o = std::get_if<Outcome>(&parsed)) co_return *o;
  const auto& v = std::get<nlohmann::json>(parsed);
  Json reply;
  // A field that is missing or not a string becomes null, so the page finds both keys in every
  // successful answer.
  reply["url"] = text_or_null(v, "url");
  reply["connection_id"] = text_or_null(v, "connection_id");
  co_return Outcome::reply(std::move(reply));
}

Task<Outcome> composio_disconnect(AppHandle&, Args args) {
  logger().info("[Composio] composio_disconnect called: app={}", args.text("app"));
  Call call{"POST", "/api/integrations/composio/disconnect", app_body(args),
                                   rest_timeouts().standard, "Disconnect failed",
            ReadBody::OnlyOnFailure};
  auto sent = co_await send(args, std::move(call));
  if (sent.rejection) co_return *sent.rejection;
  co_return Outcome::reply(Json{{"disconnected", true}});
}

Task<Outcome> composio_list_apps(AppHandle&, Args args) {
  Call call{"GET", "/api/integrations/composio/apps", std::nullopt, rest_timeouts().standard,
                                   "List apps failed"};
  auto sent = co_await send(args, std::move(call));
  if (sent.rejection) co_return *sent.rejection;
  auto parsed = parsed_or_rejection(*sent.reply);
  if (auto* o = std::get_if<Outcome>(&parsed)) co_return *o;
  // JSON of an unexpected shape gives an empty list here; only a body that cannot be read or
  // parsed is a rejection.
  co_return Outcome::reply(Json{{"apps", read_composio_apps(std::get<nlohmann::json>(parsed))}});
}

Task<Outcome> integration_start_auth(AppHandle&, Args args) {
  logger().info("[OAuth] integration_start_auth called: service={}, gateway={}", args.text("service"),
                args.text("gatewayUrl"));
  auto path = service_path(args, "auth");
  if (!path) co_return bad_service(args);
  Call call{"POST", *path, std::nullopt, rest_timeouts().standard, "Auth failed"};
  auto sent = co_await send(args, std::move(call));
  if (sent.rejection) co_return *sent.rejection;
  auto parsed = parsed_or_rejection(*sent.reply);
  if (auto* o = std::get_if<Outcome>(&parsed)) co_return *o;
  co_return Outcome::reply(Json{{"url", text_or_null(std::get<nlohmann::json>(parsed), "url")}});
}

Task<Outcome> integration_check_status(AppHandle&, Args args) {
  auto path = service_path(args, "status");
  if (!path) co_return bad_service(args);
  // With no failure text, an error status reaches the check below and counts as "not connected". A
  // refused URL or a failed connection still rejects the command.
  Call call{"GET", *path, std::nullopt, rest_timeouts().standard, nullptr, ReadBody::OnlyOnSuccess};
  auto sent = co_await send(args, std::move(call));
  if (sent.rejection) co_return *sent.rejection;
  if (!sent.reply->success()) co_return Outcome::reply(Json{{"connected", false}});
  auto parsed = parsed_or_rejection(*sent.reply);
  if (auto* o = std::get_if<Outcome>(&parsed)) co_return *o;
  const auto& v = std::get<nlohmann::json>(parsed);
  bool connected = false;
  if (v.is_object()) {
    auto it = v.find("connected");
    // The type is tested before `get<bool>`, which throws on other types. Only a JSON true counts:
    // {"connected":"true"} holds a string and gives false.
    connected = it != v.end() && it->is_boolean() && it->get<bool>();
  }
  co_return Outcome::reply(Json{{"connected", connected}});
}

Task<Outcome> integration_disconnect(AppHandle&, Args args) {
  auto path = service_path(args, "disconnect");
  if (!path) co_return bad_service(args);
  Call call{"POST", *path, std::nullopt, rest_timeouts().standard, "Disconnect failed",
            ReadBody::OnlyOnFailure};
  auto sent = co_await send(args, std::move(call));
  if (sent.rejection) co_return *sent.rejection;
  // As with the Composio disconnect, the answer rests on the status; the reply body is not parsed.
  co_return Outcome::reply(Json{{"disconnected", true}});
}

// `event` falls back to "unknown" where the other texts fall back to null.
Json whatsapp_reply(const nlohmann::json& v, const char* second) {
  Json reply;
  auto event = text_or_null(v, "event");
  reply["event"] = event.is_null() ? Json("unknown") : event;
  // `second` is both the key read from the gateway and the key given to the page: "qr_image" for
  // the QR command, "code" for phone pairing.
  reply[second] = text_or_null(v, second);
  // An error named in a 2xx body is passed on as a field of a successful answer, so the page has
  // to look at it.
  reply["error"] = text_or_null(v, "error");
  return reply;
}

Task<Outcome> whatsapp_start_qr(AppHandle&, Args args) {
  logger().info("[WhatsApp] whatsapp_start_qr called");
  // Both WhatsApp commands use their own time-out, by default 35 seconds against 15 for the
  // others.
  Call call{"POST", "/api/integrations/whatsapp/qr", std::nullopt, rest_timeouts().whatsapp,
                                   "QR request failed"};
  auto sent = co_await send(args, std::move(call));
  if (sent.rejection) co_return *sent.rejection;
  auto parsed = parsed_or_rejection(*sent.reply);
  if (auto* o = std::get_if<Outcome>(&parsed)) co_return *o;
  co_return Outcome::reply(whatsapp_reply(std::get<nlohmann::json>(parsed), "qr_image"));
}

Task<Outcome> whatsapp_pair_phone(AppHandle&, Args args) {
  logger().info("[WhatsApp] whatsapp_pair_phone called: phone={}", args.text("phone"));
  // Encoding matters for the leading plus sign, which many servers read as a space in a query. "+1
  // 555" is sent as "%2B1%20555".
  Call call{"POST", "/api/integrations/whatsapp/pair-phone?phone=" + encode_phone(args.text("phone")),
                                   std::nullopt, rest_timeouts().whatsapp, "Pair phone failed"};
  auto sent = co_await send(args, std::move(call));
  if (sent.rejection) co_return *sent.rejection;
  auto parsed = parsed_or_rejection(*sent.reply);
  if (auto* o = std::get_if<Outcome>(&parsed)) co_return *o;
  co_return Outcome::reply(whatsapp_reply(std::get<nlohmann::json>(parsed), "code"));
}

// This platform has no local message application.
Task<Outcome> check_imessage_local(AppHandle&, Args) { co_return Outcome::reply(Json(false)); }

}  // namespace

commands::Json read_composio_apps(const nlohmann::json& parsed) {
  Json apps = Json::array();
  if (!parsed.is_object()) return apps;
  auto it = parsed.find("apps");
  if (it == parsed.end()) return apps;
  std::vector<ComposioApp> read;
  // A truthy result means that reading failed. The elements go into `read` first, so `apps` is
  // still empty at this point.
  if (json::read_json_value(*it, read)) return apps;  // one unreadable element empties the list
  for (auto& app : read) {
    Json out;
    // Elements that came as pairs and those that came as objects leave here in one form, an object
    // with both keys.
    out["name"] = app.name;
    out["connected"] = app.connected;
    apps.push_back(std::move(out));
  }
  return apps;
}

std::string encode_phone(std::string_view phone) { return http::url_encode(phone); }

void register_integrations_commands() {
  // The strings are the names by which commands are called, independent of the C++ names. Renaming
  // a function changes nothing outside, while changing a string renames the command.
  commands::set_task_body("composio_connect", composio_connect);
  commands::set_task_body("composio_disconnect", composio_disconnect);
  commands::set_task_body("composio_list_apps", composio_list_apps);
  commands::set_task_body("integration_start_auth", integration_start_auth);
  commands::set_task_body("integration_check_status", integration_check_status);
  commands::set_task_body("integration_disconnect", integration_disconnect);
  commands::set_task_body("whatsapp_start_qr", whatsapp_start_qr);
  commands::set_task_body("whatsapp_pair_phone", whatsapp_pair_phone);
  commands::set_task_body("check_imessage_local", check_imessage_local);
}

}  // namespace peld::integrations
