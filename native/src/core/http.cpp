#include "core/http.h"

#include "core/text.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

namespace peld::http {

namespace {

struct Transfer {
  const Request* req;
  Response* resp;
  CURL* handle;
  bool aborted = false;
  bool head_reported = false;
  bool head_complete = false;  // the blank line after the latest response's header lines
  bool idle_expired = false;
  bool cancelled = false;
  curl_off_t moved = -1;  // bytes moved either way at the last activity
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
};

void report_head(Transfer* t) {
  if (t->head_reported) return;
  t->head_reported = true;
  if (!t->req->on_response) return;
  long status = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  t->req->on_response(status, t->resp->headers);
}

size_t on_body(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  report_head(t);
  if (t->req->on_data) {
    if (!t->req->on_data(std::string_view(p, len))) {
      t->aborted = true;
      return 0;
    }
  } else {
    t->resp->body.append(p, len);
  }
  return len;
}

size_t on_header(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::string_view line(p, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    t->resp->headers.clear();  // a new response (redirect, 100)
    t->head_complete = false;
  }
  if (line == "\r\n" || line == "\n") t->head_complete = true;
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name = text::lower_ascii(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    t->resp->headers.emplace_back(std::move(name), std::string(value));
  }
  return size * n;
}

int on_progress(void* ud, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(ud);
  if (t->req->cancel && t->req->cancel->load()) {
    t->cancelled = true;
    return 1;
  }
  if (t->req->idle_timeout_ms > 0) {
    auto now = std::chrono::steady_clock::now();
    if (dlnow + ulnow != t->moved) {
      t->moved = dlnow + ulnow;
      t->last_activity = now;
    } else if (now - t->last_activity >= std::chrono::milliseconds(t->req->idle_timeout_ms)) {
      t->idle_expired = true;
      return 1;
    }
  }
  if (t->req->on_progress) t->req->on_progress(static_cast<size_t>(dlnow), static_cast<size_t>(dltotal));
  return 0;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Result request(const Request& req) {
  global_init();
  Result result;
  CURL* c = curl_easy_init();
  if (!c) {
    result.error = "failed to create an HTTP handle";
    result.no_handle = true;
    return result;
  }
  Response resp;
  Transfer t{&req, &resp, c};
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  bool has_content_type = false;
  for (auto& [k, v] : req.headers) {
    headers = curl_slist_append(headers, (k + ": " + v).c_str());
    if (text::lower_ascii(k) == "content-type") has_content_type = true;
  }
  // The request carries the caller's headers only: no form content type that the caller did
  // not name, no "Expect: 100-continue" round trip.
  if (req.body || req.method == "POST") {
    if (!has_content_type) headers = curl_slist_append(headers, "Content-Type:");
    headers = curl_slist_append(headers, "Expect:");
  }

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, req.connect_timeout_ms);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, req.timeout_ms);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  const char* protocols = req.https_only ? "https" : "http,https";
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  if (req.on_progress || req.idle_timeout_ms > 0 || req.cancel) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // A body goes out as curl's POST data whatever the method (a GET may carry one too); a POST
  // without a body sends an empty one rather than reading the standard input.
  static const std::string kEmpty;
  const std::string* body = req.body ? &*req.body : (req.method == "POST" ? &kEmpty : nullptr);
  if (body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.aborted)) {
    if (rc == CURLE_OK) report_head(&t);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
    result.response = std::move(resp);
  } else {
    // A failure after a complete head (the body broke off or timed out) still tells the
    // caller what the server answered.
    if (t.head_complete) report_head(&t);
    if (t.cancelled) {
      result.error = "the request was cancelled";
      result.cancelled = true;
    } else if (t.idle_expired) {
      result.error = "Operation timed out: no data for " + std::to_string(req.idle_timeout_ms) + " milliseconds";
      result.timed_out = true;
    } else {
      result.error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      while (!result.error.empty() && result.error.back() == '\n') result.error.pop_back();
      result.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
    }
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return result;
}

std::optional<std::string_view> reason_phrase(long status) {
  static const std::map<long, std::string_view> kReasons = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {200, "OK"}, {201, "Created"},
      {202, "Accepted"}, {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
      {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
      {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
      {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {426, "Upgrade Required"},
      {428, "Precondition Required"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
      {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  auto it = kReasons.find(status);
  if (it == kReasons.end()) return std::nullopt;
  return it->second;
}

std::string status_line(long status) {
  auto phrase = reason_phrase(status);
  return std::to_string(status) + " " + std::string(phrase ? *phrase : "<unknown status code>");
}

namespace {

std::string decode_utf16(std::string_view b, bool little_endian) {
  std::string out;
  auto unit = [&](std::size_t i) -> std::uint32_t {
    auto lo = static_cast<unsigned char>(b[i]), hi = static_cast<unsigned char>(b[i + 1]);
    return little_endian ? (hi << 8 | lo) : (lo << 8 | hi);
  };
  std::size_t i = 0;
  for (; i + 1 < b.size(); i += 2) {
    auto u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 3 < b.size()) {
        auto v = unit(i + 2);
        if (v >= 0xDC00 && v <= 0xDFFF) {
          text::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
          i += 2;
          continue;
        }
      }
      out += text::kReplacement;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      out += text::kReplacement;
    } else {
      text::append_utf8(out, u);
    }
  }
  if (i < b.size()) out += text::kReplacement;  // an odd byte at the end
  return out;
}

std::string decode_windows_1252(std::string_view b) {
  // 0x80 to 0x9F; 0 marks the five bytes the encoding leaves undefined (they map to C1 controls).
  static const std::uint16_t k80[32] = {
      0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0, 0x017D, 0,
      0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178};
  std::string out;
  for (unsigned char c : b) {
    std::uint32_t cp = c;
    if (c >= 0x80 && c <= 0x9F && k80[c - 0x80]) cp = k80[c - 0x80];
    text::append_utf8(out, cp);
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The charset parameter of a Content-Type value, lower-cased, or the empty text.
std::string charset_of(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    auto rest = content_type.substr(pos + 1);
    auto next = rest.find(';');
    auto param = trim(rest.substr(0, next));
    auto eq = param.find('=');
    if (eq != std::string_view::npos && text::lower_ascii(trim(param.substr(0, eq))) == "charset") {
      auto value = trim(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return text::lower_ascii(value);
    }
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return {};
}

}  // namespace

std::string decode_text(std::string_view body, std::string_view content_type) {
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  else if (body.substr(0, 2) == "\xFF\xFE") return decode_utf16(body.substr(2), true);
  else if (body.substr(0, 2) == "\xFE\xFF") return decode_utf16(body.substr(2), false);
  else {
    auto cs = charset_of(content_type);
    if (cs == "utf-16le" || cs == "utf-16") return decode_utf16(body, true);
    if (cs == "utf-16be") return decode_utf16(body, false);
    static const char* kLatin[] = {"iso-8859-1", "iso8859-1", "latin1", "l1", "iso_8859-1", "us-ascii", "ascii",
                                   "windows-1252", "cp1252", "x-cp1252", "cp819", "ibm819", "iso-ir-100",
                                   "csisolatin1", "iso_8859-1:1987", "iso88591", "ansi_x3.4-1968"};
    for (auto* label : kLatin) {
      if (cs == label) return decode_windows_1252(body);
    }
  }
  Utf8StreamDecoder d;
  auto out = d.feed(body);
  out += d.finish();
  return out;
}

std::string header_value(const Response& response, std::string_view lower_name) {
  for (auto& [k, v] : response.headers) {
    if (k == lower_name) return v;
  }
  return {};
}

void Utf8StreamDecoder::push(unsigned char byte, std::string& out) {
  if (needed_ == 0) {
    if (byte < 0x80) {
      out += static_cast<char>(byte);
    } else if (byte >= 0xC2 && byte <= 0xDF) {
      needed_ = 1;
      code_point_ = byte & 0x1F;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      if (byte == 0xE0) lower_ = 0xA0;
      if (byte == 0xED) upper_ = 0x9F;
      needed_ = 2;
      code_point_ = byte & 0xF;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      if (byte == 0xF0) lower_ = 0x90;
      if (byte == 0xF4) upper_ = 0x8F;
      needed_ = 3;
      code_point_ = byte & 0x7;
    } else {
      out += text::kReplacement;
    }
    return;
  }
  if (byte < lower_ || byte > upper_) {
    // The sequence so far is one invalid subpart; the byte starts afresh.
    code_point_ = 0;
    needed_ = 0;
    lower_ = 0x80;
    upper_ = 0xBF;
    out += text::kReplacement;
    push(byte, out);
    return;
  }
  lower_ = 0x80;
  upper_ = 0xBF;
  code_point_ = (code_point_ << 6) | (byte & 0x3F);
  if (--needed_ == 0) {
    text::append_utf8(out, code_point_);
    code_point_ = 0;
  }
}

std::string Utf8StreamDecoder::feed(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) push(c, out);
  return out;
}

std::string Utf8StreamDecoder::finish() {
  if (needed_ == 0) return {};
  needed_ = 0;
  code_point_ = 0;
  lower_ = 0x80;
  upper_ = 0xBF;
  return std::string(text::kReplacement);
}

std::string url_encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // Spelled out rather than std::isalnum, which in an 8-bit locale counts bytes >= 0x80 too.
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += url_encode(k) + "=" + url_encode(v);
  }
  return out;
}

}  // namespace peld::http
