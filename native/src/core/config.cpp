/*
 * Answers settings questions from the process environment, falling back to values fixed at build
 * time or written here. Lookups go through env() or std::getenv and nothing is cached, so a
 * changed variable shows at the next call. load_dotenv feeds the same environment: it parses a
 * whole file first and only then sets variables. It therefore has to run before the getters whose
 * answers it should influence.
 */
#include "core/config.h"

#include "core/build_settings.h"
#include "core/gateway_url.h"
#include "core/text.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace peld::config {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  // The text is copied because a later setenv may invalidate the pointer that getenv returned.
  return std::string(v);
}

std::string env_or(const char* name, const std::string& fallback) {
  auto v = env(name);
  return v ? *v : fallback;
}

// A value that is not valid UTF-8 is treated as unset.
std::string gateway_url() {
  auto v = env("PELD_GATEWAY_URL");
  return v && text::is_valid_utf8(*v) ? *v : std::string(build::kDefaultGatewayUrl);
}
std::string firebase_api_key() { return env_or("FIREBASE_API_KEY", build::kFirebaseApiKey); }
std::string google_client_id() { return env_or("GOOGLE_CLIENT_ID", build::kGoogleClientId); }
std::string google_client_secret() { return env_or("GOOGLE_CLIENT_SECRET", build::kGoogleClientSecret); }

namespace {
std::string endpoint(const char* name, const char* fallback) {
  auto v = env(name);
  // An empty variable counts as unset here, unlike in env_or, where an empty value wins over the
  // fallback. Only the override is normalized; the fallback is used as written.
  return v && !v->empty() ? ::peld::gateway_url::normalize(*v) : std::string(fallback);
}
}  // namespace

std::string identity_url() { return endpoint("PELD_IDENTITY_URL", "https://identitytoolkit.googleapis.com"); }
std::string secure_token_url() { return endpoint("PELD_SECURE_TOKEN_URL", "https://securetoken.googleapis.com"); }

std::string test_endpoint(const char* name, const std::string& fallback) {
  std::string var = std::string("PELD_TEST_") + name;
  auto v = env(var.c_str());
  return v && !v->empty() ? *v : fallback;
}

std::filesystem::path user_data_dir(const std::string& identifier) {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return std::filesystem::path(x) / identifier;
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h) / ".local" / "share" / identifier;
  // With neither variable set, the path is relative to the working directory.
  return std::filesystem::path(".local") / "share" / identifier;
}

std::filesystem::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  // The passwd record is static storage of the C library, so its directory is copied into the
  // returned path at once.
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return {};
}

namespace {

std::string trim(std::string s) {
  const char* ws = " \t\r";
  auto b = s.find_first_not_of(ws);
  // A text of blanks alone has no first character to keep, and the length below would be
  // meaningless. For "  a b ", b is 2 and e is 4, so three characters remain.
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

bool valid_name(const std::string& n) {
  if (n.empty() || std::isdigit(static_cast<unsigned char>(n[0]))) return false;
  for (char c : n) {
    // The cast matters: passing a negative char to isalnum is undefined behaviour.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.')) return false;
  }
  return true;
}

// One "NAME=value" per line; "export " may precede the name; '#' starts a comment line;
// values may be quoted with ' (taken literally) or " (with \n, \", \\ escapes).
// Returns false when a line is malformed: the whole file is then ignored.
bool parse_dotenv(const std::string& text, std::vector<std::pair<std::string, std::string>>& out) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    if (t.rfind("export ", 0) == 0) t = trim(t.substr(7));
    auto eq = t.find('=');
    if (eq == std::string::npos) return false;
    std::string name = trim(t.substr(0, eq));
    std::string value = trim(t.substr(eq + 1));
    if (!valid_name(name)) return false;
    if (!value.empty() && (value[0] == '"' || value[0] == '\'')) {
      char q = value[0];
      std::string v;
      size_t i = 1;
      bool closed = false;
      for (; i < value.size(); ++i) {
        char c = value[i];
        if (c == q) {
          closed = true;
          break;
        }
        // Inside double quotes, \n becomes a line break and any other escaped character stands for
        // itself, so \t gives a plain t. A backslash as the last character has nothing to escape
        // and is kept.
        if (q == '"' && c == '\\' && i + 1 < value.size()) {
          char n = value[++i];
          v += n == 'n' ? '\n' : n;
        } else {
          v += c;
        }
      }
      if (!closed) return false;
      // After the closing quote only blanks or a comment may follow: "a" # note is accepted, "a"b
      // spoils the file.
      std::string rest = trim(value.substr(i + 1));
      if (!rest.empty() && rest[0] != '#') return false;
      value = v;
    } else if (auto hash = value.find(" #"); hash != std::string::npos) {
      value = trim(value.substr(0, hash));
    }
    out.emplace_back(std::move(name), std::move(value));
  }
  return true;
}

}  // namespace

std::optional<std::filesystem::path> load_dotenv(const std::filesystem::path& start) {
  std::error_code ec;
  for (auto dir = start; !dir.empty(); dir = dir.parent_path()) {
    auto candidate = dir / ".env";
    if (std::filesystem::is_regular_file(candidate, ec)) {
      std::ifstream f(candidate, std::ios::binary);
      // The nearest .env ends the search even when it can't be opened or parsed; the ancestors are
      // not tried after it.
      if (!f) return std::nullopt;
      std::stringstream ss;
      ss << f.rdbuf();
      std::vector<std::pair<std::string, std::string>> vars;
      if (!parse_dotenv(ss.str(), vars)) return std::nullopt;
      // With overwrite at 0, the first of two assignments to the same name in the file wins too.
      for (auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), /*overwrite=*/0);
      return candidate;
    }
    // The parent of the root is the root itself, so without this the loop would not end. A
    // relative start ends through the empty path instead.
    if (dir == dir.root_path()) break;
  }
  return std::nullopt;
}

}  // namespace peld::config
