// Configuration from the environment (optionally loaded from a .env file) with the
// build's deployment settings as defaults.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace peld::config {

// The variable's value when it is set (an empty value included), else nullopt.
std::optional<std::string> env(const char* name);
// The variable's value when set, else the fallback.
std::string env_or(const char* name, const std::string& fallback);

// PELD_GATEWAY_URL (when it is valid UTF-8) or the build's default; read anew on every call.
std::string gateway_url();

// Identity-service and Google OAuth settings (FIREBASE_API_KEY, GOOGLE_CLIENT_ID,
// GOOGLE_CLIENT_SECRET) with the build's defaults.
std::string firebase_api_key();
std::string google_client_id();
std::string google_client_secret();

// The identity service's account endpoints (PELD_IDENTITY_URL) and token refresh
// (PELD_SECURE_TOKEN_URL), each a base URL without a trailing slash; the public service
// when unset or empty. Plain http is kept only for loopback hosts.
std::string identity_url();
std::string secure_token_url();

// Outside endpoints can be pointed at loopback fakes in tests through PELD_TEST_<NAME>
// (for example PELD_TEST_GOOGLE_AUTH_URL). Returns the override when set, else the default.
std::string test_endpoint(const char* name, const std::string& fallback);

// The per-user application data directory of an application identifier:
// $XDG_DATA_HOME/<identifier>, else ~/.local/share/<identifier>.
std::filesystem::path user_data_dir(const std::string& identifier);

// The user's home directory, or the empty path when it cannot be determined.
std::filesystem::path home_dir();

// Loads the first ".env" found in `start` or one of its ancestors. Assignments set a
// variable only when the process environment does not already hold it. Missing,
// unreadable or malformed files are ignored. Returns the file that was read, if any.
std::optional<std::filesystem::path> load_dotenv(const std::filesystem::path& start);

}  // namespace peld::config
