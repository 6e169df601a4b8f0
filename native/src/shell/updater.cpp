/*
 * Checks for a newer release, downloads its installer, verifies the minisign signature and starts
 * it. check() fetches a JSON manifest, compares semantic versions and yields an Update when the
 * release is newer. download() takes that Update, streams the installer into a private directory
 * and hands out a VerifiedInstaller after the signature check has passed, which install() then
 * runs as a detached process. Failures travel as text in the result structs, where an empty text
 * means success. While a transfer runs, its callbacks and the download() coroutine share one
 * DownloadState, so that state has to outlive the request.
 */
#include "shell/updater.h"

#include "core/build_settings.h"
#include "core/config.h"
#include "core/http.h"
#include "core/json_reader.h"
#include "core/logging.h"
#include "core/text.h"

#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <system_error>

namespace peld::updater {

namespace {

using nlohmann::json;

spdlog::logger& logger() { return log::target("peld::updater"); }

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Keeps empty parts, so "1..2" gives "1", "" and "2", and empty input gives one empty part.
// Version parsing relies on this to reject doubled or trailing dots. The parts are views into `s`
// and are valid only as long as its text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// The size test comes first so that a text shorter than the prefix is a plain mismatch.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && text::lower_ascii(s.substr(0, prefix.size())) == text::lower_ascii(prefix);
}

// ---- transport ------------------------------------------------------------------------------

enum class Transport { Refused, Https, LoopbackHttp };

// The host part of an http(s) URL, without port or user info, lower-cased.
std::string host_of(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  auto rest = url.substr(scheme_end + 3);
  // The path is cut off before the search for '@', otherwise an '@' inside the path would be taken
  // for the end of the user info and the wrong host returned.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' ends the user info. With "u@LocalHost:80/x" after the scheme, the path cut leaves
  // "u@LocalHost:80", this step leaves "LocalHost:80", and the result is "localhost".
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host;
  // An IPv6 literal contains colons itself, so it is cut at the closing bracket and not at the
  // first ':'. The brackets stay in the result, which is why transport_for() compares with
  // "[::1]".
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return {};
    host = rest.substr(0, close + 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  return text::lower_ascii(host);
}

Transport transport_for(std::string_view url, bool allow_loopback_http) {
  if (starts_with_nocase(url, "https://")) return Transport::Https;
  if (allow_loopback_http && starts_with_nocase(url, "http://")) {
    auto host = host_of(url);
    if (host == "127.0.0.1" || host == "localhost" || host == "[::1]") return Transport::LoopbackHttp;
  }
  return Transport::Refused;
}

// ---- base64 and minisign files --------------------------------------------------------------

bool sodium_ready() {
  // The static makes initialisation run once, even when several threads arrive together.
  // sodium_init() answers 1 when the library was already initialised, so only a negative value is
  // a failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::string> base64_decode(std::string_view text) {
  // Room for the largest possible result, with up to three bytes to spare: 56 characters give a
  // buffer of 45 bytes, of which a 42-byte key uses 42. The real length is set after decoding.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // Whitespace is skipped, so wrapped text decodes too. Because `end` is passed, sodium stops at
  // the first foreign character and still reports success; comparing `end` with the end of the
  // input is what rejects trailing garbage.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \t\r\n",
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// The lines of a small text file: "\r\n" or "\n" endings, trailing empty lines dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The lines are views into `text`, so callers keep the decoded string in a variable for as long
  // as they use the lines.
  auto lines = split(text, '\n');
  for (auto& l : lines) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kKeyIdBytes = 8;

// The decoded key line is 42 bytes: a two-byte algorithm tag, the 8-byte key id and the 32-byte
// Ed25519 key.
struct PublicKey {
  std::array<unsigned char, kKeyIdBytes> key_id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

// Holds two signatures: `signature` covers the file or its hash, and `global_signature` covers
// `signature` followed by the trusted comment. Both are made with the same key.
struct SignatureFile {
  bool prehashed = false;
  std::array<unsigned char, kKeyIdBytes> key_id{};
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global_signature{};
};

// Key ids are shown the way the signing tool shows them: the little-endian number in hex.
std::string key_id_text(const std::array<unsigned char, kKeyIdBytes>& id) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Runs from the last byte to the first, because the id is stored little-endian: bytes 01 02 03
  // 04 05 06 07 08 are shown as 0807060504030201.
  for (std::size_t i = kKeyIdBytes; i-- > 0;) {
    out += hex[id[i] >> 4];
    out += hex[id[i] & 15];
  }
  return out;
}

// Base64 is undone twice: the argument is a whole key file in base64, and the file's second line
// is base64 again. On failure `error` is set and nothing is returned.
std::optional<PublicKey> parse_public_key(std::string_view base64, std::string& error) {
  auto text = base64_decode(base64);
  if (!text) {
    error = "the public key is not base64";
    return std::nullopt;
  }
  auto lines = lines_of(*text);
  // The line count is tested before lines[0] is read. substr() clamps to the length of the line,
  // so a short first line just fails the comparison.
  if (lines.size() < 2 || lines[0].substr(0, kUntrustedPrefix.size()) != kUntrustedPrefix) {
    error = "the public key is not a minisign public-key file";
    return std::nullopt;
  }
  auto raw = base64_decode(lines[1]);
  PublicKey pk;
  // The exact size, 2 + 8 + 32 = 42 bytes, is required before the copies below, which read at
  // fixed offsets.
  if (!raw || raw->size() != 2 + kKeyIdBytes + pk.key.size() || raw->substr(0, 2) != "Ed") {
    error = "the public key is not a minisign Ed25519 key";
    return std::nullopt;
  }
  std::memcpy(pk.key_id.data(), raw->data() + 2, kKeyIdBytes);
  std::memcpy(pk.key.data(), raw->data() + 2 + kKeyIdBytes, pk.key.size());
  return pk;
}

// Expects four lines: untrusted comment, signature, trusted comment and global signature. Only the
// form is checked here; verify_signature() does the cryptographic check.
std::optional<SignatureFile> parse_signature(std::string_view base64, std::string& error) {
  auto text = base64_decode(base64);
  if (!text) {
    error = "the signature is not base64";
    return std::nullopt;
  }
  auto lines = lines_of(*text);
  if (lines.size() < 4 || lines[0].substr(0, kUntrustedPrefix.size()) != kUntrustedPrefix ||
      lines[2].substr(0, kTrustedPrefix.size()) != kTrustedPrefix) {
    error = "the signature is not a minisign signature file";
    return std::nullopt;
  }
  SignatureFile sig;
  auto raw = base64_decode(lines[1]);
  if (!raw || raw->size() != 2 + kKeyIdBytes + sig.signature.size()) {
    error = "the signature line is malformed";
    return std::nullopt;
  }
  auto algorithm = raw->substr(0, 2);
  // The tag differs only in the case of its second letter: "ED" signs the BLAKE2b hash of the
  // file, "Ed" the file's own bytes. The flag has to match how the signature was made, or
  // verification fails on an intact file.
  if (algorithm == "ED") {
    sig.prehashed = true;
  } else if (algorithm != "Ed") {
    error = "the signature algorithm is not supported";
    return std::nullopt;
  }
  std::memcpy(sig.key_id.data(), raw->data() + 2, kKeyIdBytes);
  std::memcpy(sig.signature.data(), raw->data() + 2 + kKeyIdBytes, sig.signature.size());
  // The prefix is left out because the global signature covers only the text after it.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != sig.global_signature.size()) {
    error = "the trusted comment's signature is malformed";
    return std::nullopt;
  }
  std::memcpy(sig.global_signature.data(), global->data(), global->size());
  return sig;
}

// The signed message: the file itself (legacy form) or its BLAKE2b-512 hash (prehashed form).
std::optional<std::string> signed_message(const std::filesystem::path& file, bool prehashed, std::string& error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    error = "cannot read " + file.string() + ": " + errno_text(errno);
    return std::nullopt;
  }
  std::string out;
  crypto_generichash_state state;
  // No key is used, and BYTES_MAX is 64 bytes, the 512-bit hash that the prehashed form signs. The
  // final call must ask for the same length.
  if (prehashed) crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::array<char, 64 * 1024> buf;
  // The last read normally comes up short and sets the end-of-file state, yet its bytes still
  // count, so gcount() is used before the loop tests the stream. A 100 KiB file is read as 65536
  // and then 36864 bytes.
  while (in) {
    in.read(buf.data(), buf.size());
    auto n = static_cast<std::size_t>(in.gcount());
    if (prehashed) {
      crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buf.data()), n);
    } else {
      // The legacy form signs the file's bytes directly, so the whole file is gathered in memory;
      // the prehashed form needs only one buffer at a time.
      out.append(buf.data(), n);
    }
  }
  // Reaching the end also leaves the stream in a failed state, so only bad() tells a real read
  // error from a normal finish. Without this test a partly read file would go on to verification.
  if (in.bad()) {
    error = "cannot read " + file.string();
    return std::nullopt;
  }
  if (prehashed) {
    out.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash_final(&state, reinterpret_cast<unsigned char*>(out.data()), out.size());
  }
  return out;
}

// Checks the form of the key and the signature, and that one was made with the other.
std::string check_signature_inputs(std::string_view pubkey_base64, std::string_view signature_base64,
                                   std::optional<PublicKey>& pk, std::optional<SignatureFile>& sig) {
  // Goes first because the base64 and signature functions used afterwards belong to libsodium.
  if (!sodium_ready()) return "the cryptography library failed to start";
  std::string error;
  if (pubkey_base64.empty()) return "no public key is built into this program";
  pk = parse_public_key(pubkey_base64, error);
  if (!pk) return error;
  sig = parse_signature(signature_base64, error);
  if (!sig) return error;
  // The key id is only a label and proves nothing about the signature. Comparing it early gives a
  // clear message for a wrong key and saves a download that could not verify.
  if (sig->key_id != pk->key_id) {
    return "the signature was made with key " + key_id_text(sig->key_id) + ", not with the built-in key " +
           key_id_text(pk->key_id);
  }
  return {};
}

// ---- semantic versions ----------------------------------------------------------------------

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The characters that semantic versioning allows in pre-release and build identifiers. An empty
// identifier is refused, which also catches "1.0.0-" and "1.0.0-a..b".
bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Accepts "0" but not "01", as semantic versioning requires, and refuses a number too large for 64
// bits instead of letting it wrap.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Negative, zero or positive for lower, equal or higher. It expects identifiers that
// parse_version() accepted, since the length comparison is right only without leading zeros: "9"
// ranks below "10" because it is shorter.
int compare_identifiers(std::string_view a, std::string_view b) {
  bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    // No leading zeros, so the longer number is the larger one; no overflow on huge ids.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  // A numeric identifier ranks below one with letters, so 1.0.0-1 comes before 1.0.0-alpha. Two
  // with letters are compared as text.
  if (na != nb) return na ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// ---- the manifest ---------------------------------------------------------------------------

struct Manifest {
  Version version;
  std::string version_text;
  std::string notes;
  std::string pub_date;
  // Kept as raw JSON: check() examines only the entry it picks, so a malformed entry for another
  // platform does not spoil the manifest.
  json platforms;
};

// A missing or null field counts as an empty text. No value is returned only when the field has
// another type, and then `error` is set.
std::optional<std::string> optional_text(const json& doc, const char* key, std::string& error) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    error = std::string("`") + key + "` is not a text";
    return std::nullopt;
  }
  return it->get<std::string>();
}

std::optional<Manifest> parse_manifest(const std::string& body, std::string& error) {
  auto read = peld::json::parse_limited(body);
  if (!read.value || !read.value->is_object()) {
    error = "the release manifest is not a JSON object";
    return std::nullopt;
  }
  const json& doc = *read.value;
  Manifest m;
  auto version = doc.find("version");
  if (version == doc.end() || !version->is_string()) {
    error = "the release manifest has no `version` text";
    return std::nullopt;
  }
  m.version_text = version->get<std::string>();
  auto parsed = parse_version(m.version_text);
  if (!parsed) {
    error = "the release version \"" + m.version_text + "\" is not a semantic version";
    return std::nullopt;
  }
  m.version = *parsed;
  // Both fields are read before the test, so when both have a wrong type the message names
  // `pub_date`, which overwrote the first error.
  auto notes = optional_text(doc, "notes", error);
  auto pub_date = optional_text(doc, "pub_date", error);
  if (!notes || !pub_date) return std::nullopt;
  m.notes = *notes;
  m.pub_date = *pub_date;
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) {
    error = "the release manifest has no `platforms` object";
    return std::nullopt;
  }
  // Copied, because `doc` refers into `read`, which ends with this function.
  m.platforms = *platforms;
  return m;
}

// ---- download -------------------------------------------------------------------------------

// The installer keeps the last path segment of its address when that is a plain file name.
std::string installer_file_name(std::string_view url) {
  constexpr std::string_view fallback = "peld-update";
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(fallback);
  auto rest = url.substr(scheme_end + 3);
  // The query and fragment go first, since they may contain slashes that would mislead the search
  // for the last path segment. An address ending in "/a/app-1.2.bin?x=1" gives "app-1.2.bin".
  rest = rest.substr(0, rest.find_first_of("?#"));
  auto path_start = rest.find('/');
  if (path_start == std::string_view::npos) return std::string(fallback);
  auto name = rest.substr(rest.rfind('/') + 1);
  // The name becomes part of a local path, so a leading dot is refused, which rules out ".." and
  // hidden files, and so is a percent-escape or any other unusual character. The fallback name is
  // used instead.
  bool plain = !name.empty() && name.front() != '.' && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' ||
           c == '-';
  });
  return plain ? std::string(name) : std::string(fallback);
}

// Removes the download directory unless the download succeeded.
class DirectoryGuard {
 public:
  explicit DirectoryGuard(std::filesystem::path dir) : dir_(std::move(dir)) {}
  ~DirectoryGuard() {
    if (dir_.empty()) return;
    // The error_code form does not throw on file system errors, which matters in a destructor; a
    // directory that cannot be removed is left behind.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  DirectoryGuard(const DirectoryGuard&) = delete;
  DirectoryGuard& operator=(const DirectoryGuard&) = delete;
  // An empty path marks the guard as disarmed, and the destructor then does nothing.
  void release() { dir_.clear(); }

 private:
  std::filesystem::path dir_;
};

// Sole owner of a descriptor. Copying is disabled because two owners would close the same number
// twice, and by then it may belong to another file.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and answers the error number (0 when fine).
  int close() {
    int rc = ::close(fd_);
    // Cleared even when close() failed: Linux has freed the number by then, and the destructor
    // must not close it again.
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// write() may take only part of the data, so the loop drops what was written and goes on with the
// rest. `err` is set only when false is returned.
bool write_all(int fd, std::string_view data, int& err) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal interrupted the call before anything was written, so the same data is tried
      // again.
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The sink is optional. A std::exception from it is logged and dropped here, so a faulty progress
// display does not abort the download.
void notify(const EventSink& sink, const DownloadEvent& event) {
  if (!sink) return;
  try {
    sink(event);
  } catch (const std::exception& e) {
    logger().warn("Update progress handler failed: {}", e.what());
  }
}

}  // namespace

// ---- public ---------------------------------------------------------------------------------

std::vector<std::string> platform_keys() {
#if defined(__x86_64__)
  constexpr const char* arch = "x86_64";
#elif defined(__aarch64__)
  constexpr const char* arch = "aarch64";
#elif defined(__i386__)
  constexpr const char* arch = "i686";
#else
  constexpr const char* arch = "unknown";
#endif
  // The order is a preference: check() takes the first key found in the manifest, so an entry for
  // this installer kind wins over the plain one, such as "linux-x86_64".
  std::string plain = std::string("linux-") + arch;
  return {plain + "-" + kInstallerKind, plain};
}

Settings default_settings() {
  Settings s;
  s.endpoints = {config::test_endpoint("UPDATER_URL", build::kUpdaterEndpoint)};
  s.pubkey = build::kUpdaterPubkey;
  s.current_version = build::kVersion;
  s.platform_keys = platform_keys();
  return s;
}

// Strict semantic versioning with exactly three numbers, so "1.2" and "v1.2.3" are refused. Build
// metadata is checked and then dropped, because it has no part in the ordering.
std::optional<Version> parse_version(std::string_view text) {
  // The '+' part is cut off before the search for '-', since metadata may contain dashes:
  // 1.2.3+a-b has no pre-release.
  auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    for (auto id : split(text.substr(plus + 1), '.')) {
      if (!identifier_chars(id)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  Version v;
  // The first dash starts the pre-release and later ones belong to identifiers: 1.2.3-rc-1.2 gives
  // the numbers 1, 2, 3 and the identifiers "rc-1" and "2".
  auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    for (auto id : split(text.substr(dash + 1), '.')) {
      if (!identifier_chars(id) || (all_digits(id) && id.size() > 1 && id.front() == '0')) return std::nullopt;
      v.pre_release.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = parse_number(core[0]), minor = parse_number(core[1]), patch = parse_number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

// Negative, zero or positive for older, equal or newer. Versions that differ only in build
// metadata compare as equal.
int compare_versions(const Version& a, const Version& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  // A pre-release ranks below the release it leads up to.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    if (a.pre_release.empty() == b.pre_release.empty()) return 0;
    return a.pre_release.empty() ? 1 : -1;
  }
  // The first differing identifier decides. For rc.2 against rc.10, "rc" ties and 2 ranks below
  // 10, so the result is -1.
  for (std::size_t i = 0; i < a.pre_release.size() && i < b.pre_release.size(); ++i) {
    if (int c = compare_identifiers(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  }
  // When all shared identifiers are equal, the longer list is the newer one: 1.0.0-alpha comes
  // before 1.0.0-alpha.1.
  if (a.pre_release.size() == b.pre_release.size()) return 0;
  return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

// Returns an empty text when the file verifies, otherwise the reason. It reads the whole file and
// blocks, so download() runs it through run_blocking().
std::string verify_signature(std::string_view pubkey_base64, std::string_view signature_base64,
                             const std::filesystem::path& file) {
  std::optional<PublicKey> pk;
  std::optional<SignatureFile> sig;
  if (auto error = check_signature_inputs(pubkey_base64, signature_base64, pk, sig); !error.empty()) return error;
  std::string error;
  auto message = signed_message(file, sig->prehashed, error);
  if (!message) return error;
  if (crypto_sign_verify_detached(sig->signature.data(), reinterpret_cast<const unsigned char*>(message->data()),
                                  message->size(), pk->key.data()) != 0) {
    return "the signature does not match the downloaded file";
  }
  // The signed text is the 64 raw signature bytes followed directly by the comment. This ties the
  // comment to this one signature, so a comment taken from another release does not pass.
  std::string global(reinterpret_cast<const char*>(sig->signature.data()), sig->signature.size());
  global += sig->trusted_comment;
  if (crypto_sign_verify_detached(sig->global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), pk->key.data()) != 0) {
    return "the trusted comment's signature does not verify";
  }
  return {};
}

// There are three outcomes: an error, an update, or neither, which means the running version is
// current. The settings are taken by value so that they live in the coroutine across its
// suspensions.
Task<CheckResult> check(Settings settings) {
  auto fail = [](std::string text) {
    logger().warn("{}", text);
    CheckResult r;
    r.error = std::move(text);
    return r;
  };
  if (settings.endpoints.empty()) co_return fail("Failed to check for updates: no release endpoint is set");
  auto current = parse_version(settings.current_version);
  if (!current) {
    co_return fail("Failed to check for updates: the running version \"" + settings.current_version +
                "\" is not a semantic version");
  }
  // All endpoints are examined before the first request, so one refused address fails the check
  // even when an earlier endpoint would have answered.
  for (auto& url : settings.endpoints) {
    if (transport_for(url, settings.allow_loopback_http) == Transport::Refused) {
      co_return fail("Failed to check for updates: the release endpoint " + url + " is not https");
    }
  }

  std::optional<Manifest> manifest;
  std::vector<std::string> failures;
  // Endpoints are tried in order and the first usable manifest ends the loop, even if a later
  // endpoint offers a newer version. Failures are collected and reported only when no endpoint
  // delivered.
  for (auto& url : settings.endpoints) {
    http::Request req;
    req.url = url;
    req.headers = {{"Accept", "application/json"}};
    req.https_only = transport_for(url, settings.allow_loopback_http) == Transport::Https;
    auto result = co_await http::fetch(std::move(req));
    if (!result) {
      failures.push_back(url + ": " + result.error);
      continue;
    }
    if (result.response->status < 200 || result.response->status > 299) {
      failures.push_back(url + ": the server answered with status " + std::to_string(result.response->status));
      continue;
    }
    std::string error;
    manifest = parse_manifest(result.response->body, error);
    if (manifest) break;
    failures.push_back(url + ": " + error);
  }
  if (!manifest) co_return fail("Failed to fetch the release manifest: " + join(failures, "; "));

  CheckResult r;
  // Equal or older counts as no update, so a manifest never leads to a downgrade.
  if (compare_versions(manifest->version, *current) <= 0) co_return r;

  for (auto& key : settings.platform_keys) {
    auto entry = manifest->platforms.find(key);
    // Only a missing key moves on to the next one. An entry that exists but is malformed ends the
    // check with an error instead of falling back to the plain key.
    if (entry == manifest->platforms.end()) continue;
    // An entry that is not an object yields end() for both fields and so fails the same test as
    // one with missing fields. The end() tests come before the iterators are used.
    auto url = entry->is_object() ? entry->find("url") : entry->end();
    auto signature = entry->is_object() ? entry->find("signature") : entry->end();
    if (url == entry->end() || signature == entry->end() || !url->is_string() || !signature->is_string()) {
      co_return fail("Failed to fetch the release manifest: the platform entry " + key +
                  " needs a `url` and a `signature` text");
    }
    Update u;
    u.version = manifest->version_text;
    u.current_version = settings.current_version;
    u.notes = manifest->notes;
    u.pub_date = manifest->pub_date;
    u.platform_key = key;
    u.url = url->get<std::string>();
    u.signature = signature->get<std::string>();
    // The download address comes from the manifest, not from the settings, so it has to pass the
    // transport rule on its own.
    if (transport_for(u.url, settings.allow_loopback_http) == Transport::Refused) {
      co_return fail("Failed to check for updates: the download address " + u.url + " is not https");
    }
    r.update = std::move(u);
    co_return r;
  }
  std::vector<std::string> keys(settings.platform_keys.begin(), settings.platform_keys.end());
  co_return fail("Failed to find a release for this platform: version " + manifest->version_text +
              " has no entry for " + join(keys, " or "));
}

namespace {

// What one download keeps while its transfer runs; the callbacks fill it on the network thread.
struct DownloadState {
  std::filesystem::path dir;
  std::filesystem::path path;
  // Declared before `file` on purpose: members are destroyed in reverse order, so the file is
  // closed before its directory is removed.
  std::optional<DirectoryGuard> guard;
  std::optional<FileDescriptor> file;
  // Zero means that no bad status was seen. The callbacks can only stop the transfer, so this
  // field and `write_errno` carry the reason back to download().
  long bad_status = 0;
  int write_errno = 0;
};

// The private directory and the installer file in it; the failure's text otherwise.
std::string prepare_download(const Settings& settings, const Update& update, DownloadState& st) {
  std::error_code ec;
  auto base = settings.work_dir.empty() ? std::filesystem::temp_directory_path(ec) : settings.work_dir;
  if (ec) return "Failed to save the update: " + ec.message();
  // mkdtemp() replaces the six X characters in place, hence the modifiable string, which holds the
  // real name afterwards.
  std::string dir_template = (base / "peld-update-XXXXXX").string();
  if (!::mkdtemp(dir_template.data())) {  // mode 0700: only this user can enter it
    return "Failed to save the update: cannot create a directory in " + base.string() + ": " + errno_text(errno);
  }
  st.dir = dir_template;
  // Armed right after the directory exists, so each later failure, including the open() below,
  // removes it again.
  st.guard.emplace(st.dir);
  st.path = st.dir / installer_file_name(update.url);
  // O_EXCL and O_NOFOLLOW insist on a new file and refuse an existing one or a link, and O_CLOEXEC
  // keeps the descriptor out of started programs. Mode 0600 leaves the file not executable until
  // install() changes that.
  st.file.emplace(::open(st.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (st.file->get() < 0) return "Failed to save the update: cannot create " + st.path.string() + ": " + errno_text(errno);
  return {};
}

// The installer's request, writing what arrives to the file. (Not in the coroutine: GCC 12
// mishandles lambda captures made inside a coroutine body.)
http::Request download_request(const Update& update, bool https_only, std::uint64_t max_bytes, DownloadState& st,
                               const EventSink& on_event) {
  http::Request req;
  req.url = update.url;
  req.https_only = https_only;
  req.max_body_bytes = static_cast<std::size_t>(max_bytes);
  req.timeout_ms = 0;  // installers are large; a stalled transfer ends through the idle limit
  req.idle_timeout_ms = 60'000;
  // This callback and the next hold references to `st` and `on_event`. Both live in the download()
  // coroutine, which stays suspended until the fetch is over.
  req.on_response = [&st, &on_event](long status, const std::vector<std::pair<std::string, std::string>>& headers) {
    if (status < 200 || status > 299) {
      st.bad_status = status;
      return;
    }
    DownloadEvent started;
    started.kind = DownloadEvent::Kind::Started;
    for (auto& [name, value] : headers) {
      std::uint64_t n = 0;
      if (name == "content-length" &&
          std::from_chars(value.data(), value.data() + value.size(), n).ec == std::errc()) {
        // The size stays unset when the header is missing or does not start with a number, and
        // event_record() then reports null.
        started.content_length = n;
      }
    }
    notify(on_event, started);
  };
  req.on_data = [&st, &on_event](std::string_view chunk) {
    // The body of an error answer must not end up in the installer file, so the transfer is
    // stopped at its first chunk.
    if (st.bad_status != 0) return false;
    if (!write_all(st.file->get(), chunk, st.write_errno)) return false;
    DownloadEvent progress;
    progress.kind = DownloadEvent::Kind::Progress;
    progress.chunk_length = chunk.size();
    notify(on_event, progress);
    return true;
  };
  return req;
}

// The signature check as a job for the blocking pool.
std::function<std::string()> signature_check(std::string pubkey, std::string signature, std::filesystem::path file) {
  // The job owns its strings and path, so it does not depend on the caller's variables while it
  // runs on another thread.
  return [pubkey = std::move(pubkey), signature = std::move(signature), file = std::move(file)] {
    return verify_signature(pubkey, signature, file);
  };
}

}  // namespace

Task<DownloadResult> download(Settings settings, Update update, EventSink on_event) {
  auto fail = [](std::string text) {
    logger().warn("{}", text);
    DownloadResult r;
    r.error = std::move(text);
    return r;
  };
  // The key and the signature must be usable before anything is fetched.
  {
    // The parsed values are dropped after this block; verify_signature() parses the same texts
    // again once the file is complete.
    std::optional<PublicKey> pk;
    std::optional<SignatureFile> sig;
    if (auto error = check_signature_inputs(settings.pubkey, update.signature, pk, sig); !error.empty()) {
      co_return fail("Failed to verify the update's signature: " + error);
    }
  }
  auto transport = transport_for(update.url, settings.allow_loopback_http);
  if (transport == Transport::Refused) {
    co_return fail("Failed to download the update: the address " + update.url + " is not https");
  }

  DownloadState st;
  if (auto error = prepare_download(settings, update, st); !error.empty()) co_return fail(error);
  // A limit of zero in the settings selects the built-in maximum and does not mean unlimited.
  auto max_bytes = settings.max_installer_bytes ? settings.max_installer_bytes : kMaxInstallerBytes;
  auto req = download_request(update, transport == Transport::Https, max_bytes, st, on_event);
  auto result = co_await http::fetch(std::move(req));
  if (!result) co_return fail("Failed to download the update: " + result.error);
  // Also covers a bad final status that the response callback did not record.
  if (st.bad_status == 0 && (result.response->status < 200 || result.response->status > 299)) {
    st.bad_status = result.response->status;
  }
  if (st.bad_status != 0) {
    co_return fail("Failed to download the update: the server answered with status " + std::to_string(st.bad_status));
  }
  if (st.write_errno != 0) co_return fail("Failed to save the update: " + errno_text(st.write_errno));
  // Closed explicitly because a delayed write error may surface only here. It also matters for
  // install(): Linux refuses to execute a file that is still open for writing.
  if (int err = st.file->close(); err != 0) co_return fail("Failed to save the update: " + errno_text(err));

  // Reading and hashing the whole installer is long work: the blocking pool does it.
  auto verify = signature_check(settings.pubkey, update.signature, st.path);
  auto error = co_await run_blocking(std::move(verify));
  if (!error.empty()) co_return fail("Failed to verify the update's signature: " + error);
  // Sent only after verification, so a listener that sees Finished knows the signature matched and
  // not just that the bytes arrived.
  DownloadEvent finished;
  finished.kind = DownloadEvent::Kind::Finished;
  notify(on_event, finished);
  logger().info("Downloaded and verified update {} ({})", update.version, update.platform_key);
  // From here on the directory outlives this coroutine. Every earlier return leaves the guard
  // armed and so deletes the download.
  st.guard->release();
  DownloadResult r;
  r.installer = VerifiedInstaller(st.dir, st.path);
  co_return r;
}

// Success means that the process was started; its end and exit code are not awaited.
LaunchResult install(const VerifiedInstaller& installer) {
  auto fail = [](std::string text) {
    logger().warn("{}", text);
    LaunchResult r;
    r.error = std::move(text);
    return r;
  };
  const auto& path = installer.path();
  if (::chmod(path.c_str(), 0700) != 0) {
    return fail("Failed to start the installer: cannot make " + path.string() + " executable: " + errno_text(errno));
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // The installer outlives this process: no terminal input, none of our descriptors, a
  // session of its own, and default signal handling.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Descriptors 0 to 2 stay: input was just redirected to /dev/null, while output and errors still
  // go where this process sends them.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t no_signals, all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  // The handling of these two signals cannot be changed, so they are taken out of the set to be
  // reset.
  sigdelset(&all_signals, SIGKILL);
  sigdelset(&all_signals, SIGSTOP);
  // A signal mask survives exec, so without the empty one the installer would inherit the signals
  // blocked in the calling thread.
  posix_spawnattr_setsigmask(&attr, &no_signals);
  posix_spawnattr_setsigdefault(&attr, &all_signals);
  // The attributes set above take effect only through these flags. SETSID detaches the installer
  // from this process's session and terminal.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string program = path.string();
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  // posix_spawn() returns the error number itself and does not report through errno, so `rc` is
  // what gets turned into text.
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail("Failed to start the installer: " + errno_text(rc));
  logger().info("Started the installer {} (pid {})", program, pid);
  LaunchResult r;
  r.pid = pid;
  return r;
}

// Runs both steps in order and passes a download failure on as a launch failure with the same
// text, so the caller has a single result to examine.
Task<LaunchResult> download_and_install(Settings settings, Update update, EventSink on_event) {
  auto downloaded = co_await download(std::move(settings), std::move(update), std::move(on_event));
  if (!downloaded.ok()) {
    LaunchResult r;
    r.error = downloaded.error;
    co_return r;
  }
  co_return install(*downloaded.installer);
}

// Carries only what describes the release; the address, signature and platform key are left out.
json update_record(const Update& update) {
  return json{{"version", update.version},
              {"currentVersion", update.current_version},
              {"date", update.pub_date},
              {"body", update.notes}};
}

json event_record(const DownloadEvent& event) {
  switch (event.kind) {
    case DownloadEvent::Kind::Started:
      return json{{"event", "Started"},
                  {"data", {{"contentLength", event.content_length ? json(*event.content_length) : json(nullptr)}}}};
    case DownloadEvent::Kind::Progress:
      // The length is that of this chunk alone, so the receiver has to add the chunks up to
      // compare them with `contentLength`.
      return json{{"event", "Progress"}, {"data", {{"chunkLength", event.chunk_length}}}};
    case DownloadEvent::Kind::Finished:
      // Leaves the switch for the shared return below, whose record has no `data` member.
      break;
  }
  return json{{"event", "Finished"}};
}

}  // namespace peld::updater
