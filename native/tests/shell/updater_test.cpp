/*
 * Tests the updater from version ordering and signature checks through the manifest check to the
 * download and start of an installer. TestKey makes a fresh key pair and signs data into
 * SignatureParts, which tests alter one field at a time before encoding them as the text that
 * verify_signature reads. The check and install tests publish manifests and payloads on a local
 * fake server, then run the updater's tasks through run_task with settings that point at that
 * server and a temporary work directory. The install fixture builds on the check fixture and uses
 * a real shell script as the installer, so a marker file on disk shows whether it ran. Expected
 * error texts are compared literally, so changing a message in the updater means changing it here
 * too.
 */
#include "shell/updater.h"

#include "core/http.h"
#include "fakes/release_server.h"
#include "support/run_task.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace peld::updater {
namespace {

using ::testing::HasSubstr;
using peld::testing::run_task;
using nlohmann::json;
namespace fs = std::filesystem;

// ---- helpers --------------------------------------------------------------------------------

std::string b64(std::string_view bin) {
  // sodium_base64_ENCODED_LEN counts the terminating NUL, so the buffer is one byte longer than
  // the text. Empty input gives a buffer of 1, which the resize below turns into an empty string.
  std::string out(sodium_base64_ENCODED_LEN(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()), bin.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Takes an explicit length because keys, hashes and signatures are raw binary and may contain zero
// bytes, which would cut short a string built from the pointer alone.
std::string bytes(const unsigned char* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// A file that cannot be opened reads as an empty string, so a missing marker shows up as a failed
// comparison with the expected text and not as an exception.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncating matters where a test rewrites an existing file: a shorter text must leave none of the
// old bytes behind it.
void write_file(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

fs::path make_temp_dir() {
  // mkdtemp replaces the six X characters in place, so it needs a writable string of its own. The
  // name it leaves in the string is the path returned.
  std::string t = (fs::temp_directory_path() / "peld-updater-test-XXXXXX").string();
  if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp failed");
  return t;
}

// The parts of a minisign signature file, so tests can forge one part at a time.
struct SignatureParts {
  std::string algorithm = "ED";
  std::string key_id;  // 8 bytes
  std::string signature;
  std::string trusted_comment;
  std::string global_signature;
  std::string line_end = "\n";

  // Lays out the four lines of a signature file, then encodes the whole text again, since a
  // manifest carries it as a single string. The second line packs 2 bytes of algorithm, 8 of key
  // id and 64 of signature, 74 bytes in all. No field is checked here, so a test can produce an
  // inconsistent file on purpose.
  std::string file_base64() const {
    std::string text = "untrusted comment: signature from a test key" + line_end;
    text += b64(algorithm + key_id + signature) + line_end;
    text += "trusted comment: " + trusted_comment + line_end;
    text += b64(global_signature) + line_end;
    return b64(text);
  }
};

// An Ed25519 key pair made for the test, signing the way the release tooling does.
struct TestKey {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  // Eight random bytes, not derived from the key pair. That lets a test give one key the id of
  // another while both pairs stay valid.
  std::string key_id;

  TestKey() {
    // sodium_init returns 1 when the library is already set up, so a second key in the same
    // process passes this check. Only a negative result is a failure.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk.data(), sk.data());
    key_id.resize(8);
    randombytes_buf(key_id.data(), key_id.size());
  }

  // The inner line holds 2 + 8 + 32 = 42 bytes: the mark "Ed", the key id and the public key. The
  // mark stays "Ed" even when the key's signatures are prehashed and carry "ED", so the two must
  // not be compared with each other.
  std::string pubkey_base64() const {
    return b64("untrusted comment: minisign public key of a test\n" + b64("Ed" + key_id + bytes(pk.data(), pk.size())) +
               "\n");
  }

  std::string sign_raw(std::string_view message) const {
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         sk.data());
    return bytes(sig.data(), sig.size());
  }

  // Builds a consistent set of parts, which a test may then alter. Both signatures are computed
  // here, so changing a field afterwards leaves them as they were, and that is how the mismatch
  // cases arise.
  SignatureParts parts(std::string_view data, bool prehashed = true,
                       std::string trusted = "timestamp:1700000000\tfile:peld.AppImage\thashed") const {
    SignatureParts s;
    s.algorithm = prehashed ? "ED" : "Ed";
    s.key_id = key_id;
    if (prehashed) {
      std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
      // The prehashed form signs the 64-byte BLAKE2b hash of the data and not the data itself. The
      // hash length is part of the format: a shorter digest would give different signed bytes.
      crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         nullptr, 0);
      s.signature = sign_raw(bytes(hash.data(), hash.size()));
    } else {
      s.signature = sign_raw(data);
    }
    s.trusted_comment = std::move(trusted);
    // The global signature covers the raw file signature followed by the comment text, without the
    // "trusted comment: " prefix or the line end. This is why switching line_end to "\r\n" does
    // not invalidate it. The algorithm mark is not covered either.
    s.global_signature = sign_raw(s.signature + s.trusted_comment);
    return s;
  }

  std::string sign(std::string_view data, bool prehashed = true) const { return parts(data, prehashed).file_base64(); }
};

class TempDir {
 public:
  TempDir() : path_(make_temp_dir()) {}
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code keeps a failed removal from throwing out of the destructor,
    // which would end the whole test program.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  bool empty() const { return fs::is_empty(path_); }

 private:
  fs::path path_;
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits, so the
  // result compares directly with values such as 0600. If stat fails, the test is marked failed
  // and the mode reads as 0.
  return st.st_mode & 07777;
}

// ---- semantic versions ----------------------------------------------------------------------

TEST(UpdaterVersion, OrdersBySemanticVersionPrecedence) {
  struct Case {
    const char* lower;
    const char* higher;
  };
  const Case cases[] = {
      {"1.9.0", "1.10.0"},  // numeric, not text, order
      {"1.10.0", "1.10.1"},
      {"1.10.9", "1.11.0"},
      {"1.99.99", "2.0.0"},
      {"1.10.0-rc.1", "1.10.0"},  // a pre-release ranks below its release
      {"1.10.0", "1.11.0-beta.1"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},  // numeric identifiers rank below alphanumeric ones
      {"1.0.0-alpha.beta", "1.0.0-beta"},
      {"1.0.0-beta", "1.0.0-beta.2"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-beta.11", "1.0.0-rc.1"},
      {"1.0.0-rc.9", "1.0.0-rc.10"},
      {"1.0.0-rc.99999999999999999999", "1.0.0-rc.100000000000000000000"},  // beyond 64 bits
      {"1.0.0-RC", "1.0.0-rc"},                                             // ASCII order
  };
  // Each pair is compared in both directions, so a comparison that answers "less" whatever the
  // order cannot pass. In the pair beyond 64 bits, the lower number has 20 digits and the higher
  // one 21, starting with 1, so plain text order would rank them the wrong way round.
  for (auto& c : cases) {
    auto lower = parse_version(c.lower), higher = parse_version(c.higher);
    ASSERT_TRUE(lower && higher) << c.lower << " / " << c.higher;
    EXPECT_LT(compare_versions(*lower, *higher), 0) << c.lower << " < " << c.higher;
    EXPECT_GT(compare_versions(*higher, *lower), 0) << c.higher << " > " << c.lower;
  }
}

TEST(UpdaterVersion, BuildMetadataDoesNotCount) {
  // std::pair deduces const char* for both members whatever the length of the literals. Both
  // elements therefore have one type, which the braced list in the loop needs.
  for (auto [a, b] : {std::pair{"1.10.0+build.7", "1.10.0"}, std::pair{"1.10.0-rc.1+x", "1.10.0-rc.1+y"}}) {
    auto va = parse_version(a), vb = parse_version(b);
    ASSERT_TRUE(va && vb) << a << " / " << b;
    EXPECT_EQ(compare_versions(*va, *vb), 0) << a << " = " << b;
  }
}

TEST(UpdaterVersion, RejectsWhatIsNotASemanticVersion) {
  // The list covers missing and extra parts, leading zeros, empty identifiers, characters outside
  // the permitted set and surrounding spaces. The last entry is 2^64, one more than a 64-bit
  // unsigned number holds: a main version part that large is refused, while the ordering test
  // accepts a pre-release number of that size.
  for (const char* text : {"", "1", "1.10", "1.10.0.0", "v1.10.0", "01.10.0", "1.010.0", "1.10.0-", "1.10.0-rc..1",
                           "1.10.0-01", "1.10.0+", "1.10.0+a..b", "1.10.0-rc_1", " 1.10.0", "1.10.0 ", "1.-1.0",
                           "18446744073709551616.0.0"}) {
    EXPECT_FALSE(parse_version(text).has_value()) << '"' << text << '"';
  }
  // A lone 0 is a valid numeric identifier, unlike 01 above. The pre-release part is split at its
  // dots, and the build part after the plus sign does not end up in it.
  auto v = parse_version("1.10.0-rc.0+sha.5114f85");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 10u);
  EXPECT_EQ(v->patch, 0u);
  EXPECT_EQ(v->pre_release, (std::vector<std::string>{"rc", "0"}));
}

// ---- signatures -----------------------------------------------------------------------------

class UpdaterSignature : public ::testing::Test {
 protected:
  TempDir dir;
  TestKey key;
  std::string data = std::string(200'000, 'x') + "installer payload";
  // Initialised from dir, so dir must stay declared before it. The tests sign the bytes in data,
  // while verify_signature reads this file, and SetUp makes the two equal before each test.
  fs::path file = dir.path() / "installer";
  void SetUp() override { write_file(file, data); }
};

TEST_F(UpdaterSignature, AcceptsGoodSignaturesInBothForms) {
  // verify_signature returns the reason for a refusal, so an empty text means the signature was
  // accepted.
  EXPECT_EQ(verify_signature(key.pubkey_base64(), key.sign(data, true), file), "");
  EXPECT_EQ(verify_signature(key.pubkey_base64(), key.sign(data, false), file), "");
  // Signature files written with Windows line ends read the same.
  auto crlf = key.parts(data);
  crlf.line_end = "\r\n";
  EXPECT_EQ(verify_signature(key.pubkey_base64(), crlf.file_base64(), file), "");
}

TEST_F(UpdaterSignature, RefusesEveryMismatch) {
  TestKey other;
  // A full copy of the other key in which only the id is replaced. The comparison of ids then
  // passes, and the refusal has to come from the signature itself.
  auto forged_id = other;  // another key claiming this key's id
  forged_id.key_id = key.key_id;
  auto comment_changed = key.parts(data);
  // The file signature in these parts is still good, so only the check of the global signature can
  // refuse them. The same holds for the next case, where another key signs the global part.
  comment_changed.trusted_comment = "timestamp:1800000000\tfile:other";
  auto global_by_other = key.parts(data);
  global_by_other.global_signature = other.sign_raw(global_by_other.signature + global_by_other.trusted_comment);
  auto unknown_algorithm = key.parts(data);
  unknown_algorithm.algorithm = "EX";
  // The signature covers the raw data, but the mark tells the verifier to hash first, so it checks
  // the signature against other bytes than those signed.
  auto prehash_claimed_for_legacy = key.parts(data, false);
  prehash_claimed_for_legacy.algorithm = "ED";
  // The second line has the right length of 74 bytes, with filler in place of the signature, so
  // the fault to be reported is the two missing lines after it.
  auto two_lines = b64("untrusted comment: x\n" + b64("ED" + key.key_id + std::string(64, 's')) + "\n");
  auto no_comment_key = b64(b64("Ed" + key.key_id + bytes(key.pk.data(), key.pk.size())) + "\n");

  struct Case {
    const char* name;
    std::string pubkey;
    std::string signature;
    std::string expected;
  };
  const Case cases[] = {
      {"file changed after signing", key.pubkey_base64(), key.sign(data + "!", true),
       "the signature does not match the downloaded file"},
      {"legacy: file changed after signing", key.pubkey_base64(), key.sign(data + "!", false),
       "the signature does not match the downloaded file"},
      {"signed by another key", key.pubkey_base64(), other.sign(data),
       "the signature was made with key " /* ids follow */},
      {"another key with this key's id", key.pubkey_base64(), forged_id.sign(data),
       "the signature does not match the downloaded file"},
      {"trusted comment changed", key.pubkey_base64(), comment_changed.file_base64(),
       "the trusted comment's signature does not verify"},
      {"trusted comment signed by another key", key.pubkey_base64(), global_by_other.file_base64(),
       "the trusted comment's signature does not verify"},
      {"unknown algorithm", key.pubkey_base64(), unknown_algorithm.file_base64(),
       "the signature algorithm is not supported"},
      {"legacy signature marked prehashed", key.pubkey_base64(), prehash_claimed_for_legacy.file_base64(),
       "the signature does not match the downloaded file"},
      {"signature not base64", key.pubkey_base64(), "not base64 at all!", "the signature is not base64"},
      {"signature file cut short", key.pubkey_base64(), two_lines, "the signature is not a minisign signature file"},
      {"no public key built in", "", key.sign(data), "no public key is built into this program"},
      {"public key not base64", "%%%", key.sign(data), "the public key is not base64"},
      {"public key without its comment line", no_comment_key, key.sign(data),
       "the public key is not a minisign public-key file"},
  };
  for (auto& c : cases) {
    // Key ids are random, so that case gives only the start of its message, and a substring match
    // serves all cases. An accepted signature returns an empty text, which contains none of the
    // expected ones and so fails the case.
    EXPECT_THAT(verify_signature(c.pubkey, c.signature, file), HasSubstr(c.expected)) << c.name;
  }
}

TEST_F(UpdaterSignature, NamesBothKeyIdsWhenTheyDiffer) {
  TestKey other;
  // Prints the id bytes from last to first, as a little-endian number is written: the bytes 01 02
  // 03 04 05 06 07 08 become 0807060504030201.
  auto id_text = [](const std::string& id) {
    std::string out;
    char buf[3];
    for (std::size_t i = id.size(); i-- > 0;) {
      // The cast stops sign extension where char is signed. A byte such as 0x9C would otherwise
      // print as FFFFFF9C and be cut to FF by the three-byte buffer.
      std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned char>(id[i]));
      out += buf;
    }
    return out;
  };
  EXPECT_EQ(verify_signature(key.pubkey_base64(), other.sign(data), file),
            "the signature was made with key " + id_text(other.key_id) + ", not with the built-in key " +
                id_text(key.key_id));
}

// Signatures made by the signing tool itself, with a key it generated.
TEST(UpdaterSignatureTool, VerifiesWhatTheSigningToolMakes) {
  if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed";
  TempDir dir;
  auto at = [&](const char* name) { return (dir.path() / name).string(); };
  write_file(at("installer"), std::string(100'000, 'i') + "tool-signed payload");
  // Standard input comes from /dev/null, so the tool cannot sit waiting for an answer at a prompt.
  // The key is made with -W, without a password, for the same unattended use.
  auto run = [](const std::string& cmd) { return std::system((cmd + " </dev/null >/dev/null 2>&1").c_str()); };
  ASSERT_EQ(run("minisign -G -W -p " + at("pub") + " -s " + at("sec")), 0);
  // -H asks for the prehashed form and -l, below, for the legacy one. One key and one file thus
  // exercise both branches of the verifier with signatures that TestKey had no part in.
  ASSERT_EQ(run("minisign -S -H -s " + at("sec") + " -m " + at("installer") + " -x " + at("prehashed.minisig") +
                " -t 'release 1.11.0'"),
            0);
  ASSERT_EQ(run("minisign -S -l -s " + at("sec") + " -m " + at("installer") + " -x " + at("legacy.minisig")), 0);
  auto pubkey = b64(read_file(at("pub")));
  auto prehashed = b64(read_file(at("prehashed.minisig")));
  auto legacy = b64(read_file(at("legacy.minisig")));

  EXPECT_EQ(verify_signature(pubkey, prehashed, at("installer")), "");
  EXPECT_EQ(verify_signature(pubkey, legacy, at("installer")), "");

  // Only the file changes, while the key and both signature files stay as the tool wrote them, so
  // the refusals below come from the content alone.
  write_file(at("installer"), "something else");
  EXPECT_EQ(verify_signature(pubkey, prehashed, at("installer")), "the signature does not match the downloaded file");
  EXPECT_EQ(verify_signature(pubkey, legacy, at("installer")), "the signature does not match the downloaded file");
}

// ---- the check ------------------------------------------------------------------------------

class UpdaterCheck : public ::testing::Test {
 protected:
  testing::FakeReleaseServer server;
  TestKey key;
  TempDir work;

  Settings settings() {
    Settings s;
    s.endpoints = {server.url("/peld-releases/latest.json")};
    s.pubkey = key.pubkey_base64();
    s.current_version = "1.10.0";
    // Listed in order of preference, the installer kind before the plain platform. Tests of the
    // choice between manifest entries rely on this order.
    s.platform_keys = {"linux-x86_64-appimage", "linux-x86_64"};
    s.work_dir = work.path();
    // The fake server speaks plain http on this machine, so without this allowance each request to
    // it would be refused. Tests of the https rule switch it off again.
    s.allow_loopback_http = true;
    return s;
  }

  // check() hands the signature text on without verifying it, which is left to the download, so
  // tests of the check can use any text here.
  static json entry(const std::string& url, const std::string& sig = "c2ln") { return {{"url", url}, {"signature", sig}}; }

  // Takes only well-formed JSON. Tests of broken bodies call server.serve directly with the same
  // path.
  void publish(const json& manifest) {
    server.serve("/peld-releases/latest.json", manifest.dump(), 200, "application/json");
  }
};

TEST(UpdaterPlatform, NamesThisBuildsPlatform) {
#if defined(__x86_64__)
  // The exact names are checked only on x86-64. On other processors the test still checks that the
  // default settings use whatever platform_keys() returns.
  EXPECT_EQ(platform_keys(), (std::vector<std::string>{"linux-x86_64-appimage", "linux-x86_64"}));
#endif
  auto s = default_settings();
  // This is the program's own version, so the line has to change with each version bump. The other
  // tests set current_version themselves and do not depend on it.
  EXPECT_EQ(s.current_version, "1.10.0");
  EXPECT_EQ(s.platform_keys, platform_keys());
  EXPECT_FALSE(s.allow_loopback_http);
  ASSERT_EQ(s.endpoints.size(), 1u);
}

TEST_F(UpdaterCheck, OffersOnlyNewerReleases) {
  struct Case {
    const char* version;
    bool offered;
  };
  const Case cases[] = {
      {"1.9.0", false},         {"1.10.0", false}, {"1.10.0+build.9", false}, {"1.10.0-rc.1", false},
      {"0.99.0", false},        {"1.10.1", true},  {"1.11.0-beta.1", true},   {"2.0.0", true},
  };
  for (auto& c : cases) {
    publish({{"version", c.version},
             {"notes", "Fixes"},
             {"pub_date", "2026-02-01T10:00:00Z"},
             {"platforms", {{"linux-x86_64", entry("https://releases.example/peld.AppImage")}}}});
    auto r = run_task(check(settings()));
    // Having nothing newer is a success without an update, not an error, so ok() must hold for the
    // refused versions as well.
    ASSERT_TRUE(r.ok()) << c.version << ": " << r.error;
    EXPECT_EQ(r.update.has_value(), c.offered) << c.version;
    if (r.update) {
      EXPECT_EQ(r.update->version, c.version);
    }
  }
}

TEST_F(UpdaterCheck, PrefersTheInstallerKindThenThePlainPlatform) {
  publish({{"version", "1.11.0"},
           {"notes", "New things"},
           {"pub_date", "2026-02-01T10:00:00Z"},
           {"platforms",
            {{"windows-x86_64", entry("https://releases.example/peld.msi")},
             {"linux-x86_64", entry("https://releases.example/plain", "cGxhaW4=")},
             {"linux-x86_64-appimage", entry("https://releases.example/peld.AppImage", "a2luZA==")}}}});
  auto r = run_task(check(settings()));
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_TRUE(r.update);
  // The manifest's JSON object sorts its keys, which puts "linux-x86_64" before
  // "linux-x86_64-appimage". Taking the first entry that matches would pick the wrong one: the
  // order has to come from platform_keys in the settings.
  EXPECT_EQ(r.update->platform_key, "linux-x86_64-appimage");
  EXPECT_EQ(r.update->url, "https://releases.example/peld.AppImage");
  EXPECT_EQ(r.update->signature, "a2luZA==");
  EXPECT_EQ(r.update->current_version, "1.10.0");
  EXPECT_EQ(r.update->notes, "New things");
  EXPECT_EQ(r.update->pub_date, "2026-02-01T10:00:00Z");

  publish({{"version", "1.11.0"},
           {"platforms", {{"linux-x86_64", entry("https://releases.example/plain", "cGxhaW4=")}}}});
  r = run_task(check(settings()));
  ASSERT_TRUE(r.update) << r.error;
  EXPECT_EQ(r.update->platform_key, "linux-x86_64");
  EXPECT_EQ(r.update->notes, "");  // notes and date are optional
}

TEST_F(UpdaterCheck, ReportsBadManifests) {
  struct Case {
    const char* name;
    std::string body;
    std::string expected;
  };
  // Some cases also fix the order of the checks. The one with numeric notes has an empty platforms
  // object too, yet must report the notes, so the fields are validated before the platform is
  // looked up. The deeply nested body has balanced brackets, so its syntax alone gives no reason
  // to refuse it.
  const Case cases[] = {
      {"newer release without this platform",
       json{{"version", "1.11.0"}, {"platforms", {{"windows-x86_64", entry("https://releases.example/peld.msi")}}}}
           .dump(),
       "Failed to find a release for this platform: version 1.11.0 has no entry for linux-x86_64-appimage or "
       "linux-x86_64"},
      {"not JSON", "<html>maintenance</html>", "the release manifest is not a JSON object"},
      {"nested past the limit",
       R"({"version":"1.11.0","platforms":{},"notes":)" + std::string(300'000, '[') + std::string(300'000, ']') + "}",
       "the release manifest is not a JSON object"},
      {"no version", json{{"platforms", json::object()}}.dump(), "has no `version` text"},
      {"version with a leading v", json{{"version", "v1.11.0"}, {"platforms", json::object()}}.dump(),
       "the release version \"v1.11.0\" is not a semantic version"},
      {"no platforms", json{{"version", "1.11.0"}}.dump(), "has no `platforms` object"},
      {"notes not a text", json{{"version", "1.11.0"}, {"notes", 5}, {"platforms", json::object()}}.dump(),
       "`notes` is not a text"},
      {"entry without signature",
       json{{"version", "1.11.0"}, {"platforms", {{"linux-x86_64", {{"url", "https://releases.example/x"}}}}}}.dump(),
       "the platform entry linux-x86_64 needs a `url` and a `signature` text"},
      {"download over plain http",
       json{{"version", "1.11.0"}, {"platforms", {{"linux-x86_64", entry("http://releases.example/peld.AppImage")}}}}
           .dump(),
       "Failed to check for updates: the download address http://releases.example/peld.AppImage is not https"},
  };
  for (auto& c : cases) {
    server.serve("/peld-releases/latest.json", c.body, 200, "application/json");
    auto r = run_task(check(settings()));
    EXPECT_FALSE(r.update) << c.name;
    EXPECT_THAT(r.error, HasSubstr(c.expected)) << c.name;
  }

  // An old release needs no entry for this platform: there is nothing to install.
  publish({{"version", "1.9.0"}, {"platforms", json::object()}});
  // The versions are compared before the platform entry is looked up. In the other order, this
  // manifest would give the "Failed to find a release" error.
  auto r = run_task(check(settings()));
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_FALSE(r.update);
}

TEST_F(UpdaterCheck, RefusesPlainHttpEndpointsWithoutAsking) {
  publish({{"version", "1.11.0"}, {"platforms", {{"linux-x86_64", entry("https://releases.example/x")}}}});
  auto s = settings();
  s.allow_loopback_http = false;  // as the program runs
  auto r = run_task(check(s));
  EXPECT_EQ(r.error, "Failed to check for updates: the release endpoint " + s.endpoints[0] + " is not https");

  s.allow_loopback_http = true;  // the test allowance covers loopback hosts only
  // The second endpoint would be allowed and has a good manifest, yet it must see no request. An
  // address that breaks the https rule ends the check, unlike a failed fetch, after which the next
  // endpoint is tried.
  s.endpoints = {"http://releases.example/peld-releases/latest.json", server.url("/peld-releases/latest.json")};
  r = run_task(check(s));
  EXPECT_THAT(r.error, HasSubstr("the release endpoint http://releases.example/peld-releases/latest.json is not https"));
  EXPECT_EQ(server.hits("/peld-releases/latest.json"), 0);

  // The transport itself refuses plain http when asked for https only.
  http::Request req;
  req.url = server.url("/peld-releases/latest.json");
  // This calls the http layer directly, so the refusal does not depend on the updater's own look
  // at the address. The hit count must still be 0 afterwards.
  req.https_only = true;
  EXPECT_FALSE(http::request(req));
  EXPECT_EQ(server.hits("/peld-releases/latest.json"), 0);
}

TEST_F(UpdaterCheck, TriesEndpointsInOrder) {
  publish({{"version", "1.11.0"}, {"platforms", {{"linux-x86_64", entry("https://releases.example/x")}}}});
  auto s = settings();
  // Nothing is served at /gone.json, so it answers 404 and the check moves on. A body that is not
  // valid JSON counts as a failure of the same kind, and when no endpoint is left the error joins
  // the reasons in the order tried.
  s.endpoints = {server.url("/gone.json"), server.url("/peld-releases/latest.json")};
  auto r = run_task(check(s));
  ASSERT_TRUE(r.update) << r.error;
  EXPECT_EQ(server.hits("/gone.json"), 1);

  server.serve("/broken.json", "{", 200, "application/json");
  s.endpoints = {server.url("/gone.json"), server.url("/broken.json")};
  r = run_task(check(s));
  EXPECT_EQ(r.error, "Failed to fetch the release manifest: " + s.endpoints[0] +
                         ": the server answered with status 404; " + s.endpoints[1] +
                         ": the release manifest is not a JSON object");
}

// ---- download and install -------------------------------------------------------------------

class UpdaterInstall : public UpdaterCheck {
 protected:
  // Lies in the work directory, next to the download directories, which is why download_dirs() has
  // to skip it.
  fs::path marker = work.path() / "installer-ran";

  // A shell-script installer that records what it found when it started.
  std::string installer() const {
    // The marker receives the target of the script's standard input, then a line if descriptor 77
    // is open, then "ran". The last echo also sets the exit status to 0 when the descriptor test
    // before it is false.
    return "#!/bin/sh\n"
           "{ readlink /proc/$$/fd/0; [ -e /proc/$$/fd/77 ] && echo leaked-descriptor; echo ran; } > '" +
           marker.string() + "'\n";
  }

  Update update_for(const std::string& path, const std::string& signature) {
    Update u;
    u.version = "1.11.0";
    u.current_version = "1.10.0";
    u.platform_key = "linux-x86_64-appimage";
    u.url = server.url(path);
    u.signature = signature;
    return u;
  }

  // The download directories left in the work directory (the marker aside).
  std::vector<fs::path> download_dirs() const {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(work.path())) {
      if (e.path() != marker) out.push_back(e.path());
    }
    return out;
  }

  // waitpid accepts only children of the calling process, so this works because the started
  // installer is a direct child. It also reaps the child, and must return before the marker is
  // read, as the script may still be writing it.
  static std::string wait_exit(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return "waitpid failed";
    return WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status)) : "killed";
  }
};

TEST_F(UpdaterInstall, DownloadsVerifiesAndStartsTheInstaller) {
  // The padding is a shell comment, so the script still runs as before while the file grows past
  // 300,000 bytes.
  auto payload = installer() + "# " + std::string(300'000, 'p') + "\n";  // several chunks
  server.serve("/download/peld-1.11.0.AppImage", payload);
  std::vector<DownloadEvent> events;
  auto downloaded = run_task(download(settings(), update_for("/download/peld-1.11.0.AppImage", key.sign(payload)),
                             [&](const DownloadEvent& e) { events.push_back(e); }));
  ASSERT_TRUE(downloaded.ok()) << downloaded.error;

  // One Started, at least one Progress and one Finished. This has to be an ASSERT because front()
  // and back() below need a vector that is not empty.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().kind, DownloadEvent::Kind::Started);
  EXPECT_EQ(events.front().content_length, payload.size());
  EXPECT_EQ(events.back().kind, DownloadEvent::Kind::Finished);
  std::size_t received = 0;
  // Skips the first and last events, which leaves the progress events. Their chunk lengths must
  // add up to the payload, so they count the bytes of each chunk and not a running total.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].kind, DownloadEvent::Kind::Progress);
    received += events[i].chunk_length;
  }
  EXPECT_EQ(received, payload.size());

  const auto& file = downloaded.installer->path();
  EXPECT_EQ(file.filename(), "peld-1.11.0.AppImage");
  EXPECT_EQ(file.parent_path(), downloaded.installer->directory());
  EXPECT_EQ(read_file(file), payload);
  EXPECT_EQ(mode_of(downloaded.installer->directory()), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);  // not executable until it is started

  // A descriptor this process holds open must not reach the installer.
  int fd = ::open("/dev/null", O_RDONLY);
  // dup2 leaves close-on-exec off on the new descriptor, so a started program would inherit it
  // unless install() prevents that. The number must match the one the script looks for, and the
  // descriptor has to stay open until install() has returned.
  ASSERT_EQ(::dup2(fd, 77), 77);
  ::close(fd);
  auto launched = install(*downloaded.installer);
  ::close(77);
  ASSERT_TRUE(launched.ok()) << launched.error;
  EXPECT_EQ(wait_exit(launched.pid), "exit 0");
  // A leaked descriptor would add a line between these two. The first line shows that the
  // installer gets /dev/null as its standard input and not that of this process.
  EXPECT_EQ(read_file(marker), "/dev/null\nran\n");
  EXPECT_EQ(mode_of(file), 0700u);
}

TEST_F(UpdaterInstall, RunsNothingThatFailsVerification) {
  auto payload = installer();
  // Still a runnable script that would write the marker, so the missing marker below proves that
  // it was not started, and not merely that it could not run.
  auto tampered = payload + "echo injected\n";
  TestKey other;
  server.serve("/download/tampered", tampered);
  server.serve("/download/good", payload);

  struct Case {
    const char* name;
    std::string path;
    std::string signature;
    std::string expected;
    // 0 means the signature was refused from its own text and key id before any request. 1 means
    // the file, or the answer to its request, was needed to decide.
    int downloads;  // requests the installer path should see
  };
  const Case cases[] = {
      {"tampered file", "/download/tampered", key.sign(payload),
       "Failed to verify the update's signature: the signature does not match the downloaded file", 1},
      {"signed with another key", "/download/good", other.sign(payload),
       "Failed to verify the update's signature: the signature was made with key ", 0},
      {"malformed signature", "/download/good", "c2lnbmF0dXJl",
       "Failed to verify the update's signature: the signature is not a minisign signature file", 0},
      {"missing file", "/download/missing", key.sign(payload),
       "Failed to download the update: the server answered with status 404", 1},
  };
  for (auto& c : cases) {
    int before = server.hits(c.path);
    std::vector<DownloadEvent::Kind> kinds;
    auto r = run_task(download_and_install(settings(), update_for(c.path, c.signature),
                                  [&](const DownloadEvent& e) { kinds.push_back(e.kind); }));
    EXPECT_THAT(r.error, HasSubstr(c.expected)) << c.name;
    EXPECT_EQ(r.pid, -1) << c.name;
    // Two cases use /download/good, so the count is taken as a difference from the hits seen
    // before the case.
    EXPECT_EQ(server.hits(c.path) - before, c.downloads) << c.name;
    // Finished is reported only for a download that passed verification, so the tampered file must
    // not produce it although all its bytes arrived.
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), DownloadEvent::Kind::Finished), 0) << c.name;
    EXPECT_TRUE(download_dirs().empty()) << c.name << ": the download was left behind";
    EXPECT_FALSE(fs::exists(marker)) << c.name << ": the installer ran";
  }
}

TEST_F(UpdaterInstall, AnInstallerPastItsBoundIsNeitherKeptNorRun) {
  auto payload = installer() + "# " + std::string(300'000, 'p') + "\n";
  server.serve("/download/peld", payload);
  auto s = settings();
  // 262,144 bytes, below the payload of more than 300,000. The signature is good, so size is the
  // only ground for refusing, and the "256 KiB" in the error follows from this value.
  s.max_installer_bytes = 256 * 1024;
  std::vector<DownloadEvent::Kind> kinds;
  auto r = run_task(download_and_install(s, update_for("/download/peld", key.sign(payload)),
                                         [&](const DownloadEvent& e) { kinds.push_back(e.kind); }));
  EXPECT_EQ(r.error, "Failed to download the update: Response body too large (over 256 KiB)");
  EXPECT_EQ(r.pid, -1);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), DownloadEvent::Kind::Finished), 0);
  EXPECT_TRUE(download_dirs().empty()) << "the download was left behind";
  EXPECT_FALSE(fs::exists(marker)) << "the installer ran";
}

TEST_F(UpdaterInstall, RefusesPlainHttpDownloads) {
  auto payload = installer();
  server.serve("/download/good", payload);
  auto s = settings();
  s.allow_loopback_http = false;
  // No event callback is passed. The signature is valid, so the address alone causes the refusal,
  // before any request or download directory.
  auto r = run_task(download_and_install(s, update_for("/download/good", key.sign(payload)), nullptr));
  EXPECT_EQ(r.error, "Failed to download the update: the address " + server.url("/download/good") + " is not https");
  EXPECT_EQ(server.hits("/download/good"), 0);
  EXPECT_TRUE(download_dirs().empty());
}

TEST_F(UpdaterInstall, DownloadAndInstallStartsTheInstaller) {
  auto payload = installer();
  server.serve("/download/peld", payload);
  server.redirect("/latest/peld", server.url("/download/peld"));  // release hosts often redirect
  std::vector<json> events;
  // Signs in the legacy form, so the whole path from download to start is covered for that form as
  // well as for the prehashed one above.
  auto r = run_task(download_and_install(settings(), update_for("/latest/peld", key.sign(payload, false)),
                                [&](const DownloadEvent& e) { events.push_back(event_record(e)); }));
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(wait_exit(r.pid), "exit 0");
  EXPECT_EQ(read_file(marker), "/dev/null\nran\n");
  ASSERT_EQ(events.size(), 3u);  // a small file arrives in one chunk
  // The length is that of the payload after the redirect, not of the redirect answer itself.
  EXPECT_EQ(events[0], json({{"event", "Started"}, {"data", {{"contentLength", payload.size()}}}}));
  EXPECT_EQ(events[1], json({{"event", "Progress"}, {"data", {{"chunkLength", payload.size()}}}}));
  EXPECT_EQ(events[2], json({{"event", "Finished"}}));
}

// ---- page records ---------------------------------------------------------------------------

TEST(UpdaterRecords, HaveThePageShapes) {
  Update u;
  u.version = "1.11.0";
  u.current_version = "1.10.0";
  u.notes = "Notes";
  u.pub_date = "2026-02-01T10:00:00Z";
  // The page gets other names than the struct uses: pub_date becomes date and notes becomes body.
  // The comparison is exact, so adding the url, signature or platform key to the record would fail
  // here.
  EXPECT_EQ(update_record(u),
            json({{"version", "1.11.0"}, {"currentVersion", "1.10.0"}, {"date", "2026-02-01T10:00:00Z"}, {"body", "Notes"}}));

  DownloadEvent started;
  started.kind = DownloadEvent::Kind::Started;
  // With no length set, the key stays in the record with the value null, so the page can tell an
  // unknown size from a size of 0.
  EXPECT_EQ(event_record(started), json::parse(R"({"event":"Started","data":{"contentLength":null}})"));
  started.content_length = 42;
  EXPECT_EQ(event_record(started), json::parse(R"({"event":"Started","data":{"contentLength":42}})"));
  DownloadEvent progress;
  progress.kind = DownloadEvent::Kind::Progress;
  progress.chunk_length = 16384;
  EXPECT_EQ(event_record(progress), json::parse(R"({"event":"Progress","data":{"chunkLength":16384}})"));
  DownloadEvent finished;
  finished.kind = DownloadEvent::Kind::Finished;
  // Finished has no data member at all, not an empty or null one.
  EXPECT_EQ(event_record(finished), json::parse(R"({"event":"Finished"})"));
}

}  // namespace
}  // namespace peld::updater
