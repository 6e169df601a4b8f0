// The self-updater: reads the release manifest, downloads this platform's installer into a
// private directory, checks its minisign signature against the built-in public key, and only
// then starts it. Plain http is refused for the manifest and for the download.
//
// Checking and downloading are awaited: their requests hold no thread while they are out.
// Event sinks are called on the network thread (they must not wait); install() blocks briefly.
#pragma once

#include "core/runtime.h"

#include <nlohmann/json_fwd.hpp>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace peld::updater {

struct Settings {
  std::vector<std::string> endpoints;      // release manifest addresses, tried in order
  std::string pubkey;                      // base64 of a minisign public-key file
  std::string current_version;             // semantic version of the running program
  std::vector<std::string> platform_keys;  // manifest platform names, most specific first
  // Where the private download directories are made; empty: the system's temp directory.
  std::filesystem::path work_dir;
  // Tests only: also accept plain http to a loopback host. The program never sets it.
  bool allow_loopback_http = false;
  // The largest installer the download takes; 0 for kMaxInstallerBytes (tests set less).
  std::uint64_t max_installer_bytes = 0;
};

// The installer is one AppImage carrying the program with its window toolkit and web engine
// (the engine's library alone is some 150 MB unpacked): a few hundred MB at most. 1 GiB leaves
// room for growth, and a server that sends without end is stopped there rather than filling
// the disk (the download goes to a file in the temp directory).
inline constexpr std::uint64_t kMaxInstallerBytes = std::uint64_t{1} << 30;

// The installer kind this build asks for in the manifest.
inline constexpr const char kInstallerKind[] = "appimage";

// This build's platform names: "<os>-<arch>-<kind>" first, then "<os>-<arch>"
// ("linux-x86_64-appimage", "linux-x86_64" on x86-64 Linux).
std::vector<std::string> platform_keys();

// The built-in settings: the build's endpoint (PELD_TEST_UPDATER_URL replaces it), public key,
// program version and platform names.
Settings default_settings();

// A release newer than the running program, with this platform's installer.
struct Update {
  std::string version;
  std::string current_version;
  std::string notes;
  std::string pub_date;
  std::string platform_key;  // the manifest entry that was chosen
  std::string url;           // the installer
  std::string signature;     // base64 of the installer's minisign signature file
};

struct CheckResult {
  std::optional<Update> update;  // empty when the program is up to date
  std::string error;             // set when the check failed
  bool ok() const { return error.empty(); }
};

// Fetches the manifest from the first endpoint that answers with a valid one and compares
// its version with the running one. A newer release without an entry for this platform, or
// with a download address that is not https, is an error.
Task<CheckResult> check(Settings settings);

struct DownloadEvent {
  enum class Kind { Started = 1, Progress, Finished };
  Kind kind = Kind::Started;
  std::optional<std::uint64_t> content_length;  // Started: the announced size, when known
  std::size_t chunk_length = 0;                 // Progress: bytes in this chunk
};
using EventSink = std::function<void(const DownloadEvent&)>;

struct DownloadResult;

// Downloads the update into a fresh directory only this user can enter, reporting Started,
// one Progress per received chunk, and Finished once the signature has verified. On any
// failure the directory and everything in it are removed and the error says why.
Task<DownloadResult> download(Settings settings, Update update, EventSink on_event);

// A downloaded installer whose signature has verified. Only download() makes one.
class VerifiedInstaller {
 public:
  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& directory() const { return dir_; }

 private:
  VerifiedInstaller(std::filesystem::path dir, std::filesystem::path path)
      : dir_(std::move(dir)), path_(std::move(path)) {}
  friend Task<DownloadResult> download(Settings, Update, EventSink);
  std::filesystem::path dir_;
  std::filesystem::path path_;
};

struct DownloadResult {
  std::optional<VerifiedInstaller> installer;
  std::string error;
  bool ok() const { return error.empty(); }
};

struct LaunchResult {
  pid_t pid = -1;
  std::string error;
  bool ok() const { return error.empty(); }
};

// Makes the verified installer executable by this user only and starts it in a session of
// its own, without a shell, with stdin on /dev/null and no descriptor beyond 0-2 inherited.
// On success the caller ends the program with exit code 0.
LaunchResult install(const VerifiedInstaller& installer);

// download() then install().
Task<LaunchResult> download_and_install(Settings settings, Update update, EventSink on_event);

// ---- semantic versions ---------------------------------------------------------------------

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers; empty for a release
};

// Strict semantic-version syntax (no leading "v", no leading zeros); build metadata after
// "+" is checked and dropped.
std::optional<Version> parse_version(std::string_view text);
// Precedence order: negative, zero or positive.
int compare_versions(const Version& a, const Version& b);

// ---- signatures ------------------------------------------------------------------------------

// Checks `file` against a minisign signature file and public-key file, both given as base64
// of the file's text. Accepts the prehashed ("ED", BLAKE2b-512) and the legacy ("Ed") form,
// requires the key ids to match and the trusted comment to be signed. Empty when valid,
// otherwise why not.
std::string verify_signature(std::string_view pubkey_base64, std::string_view signature_base64,
                             const std::filesystem::path& file);

// ---- page records ----------------------------------------------------------------------------

// {"version", "currentVersion", "date", "body"}: what the pages read of a found update.
nlohmann::json update_record(const Update& update);
// {"event": "Started", "data": {"contentLength": n|null}}, {"event": "Progress",
// "data": {"chunkLength": n}}, {"event": "Finished"}.
nlohmann::json event_record(const DownloadEvent& event);

}  // namespace peld::updater
