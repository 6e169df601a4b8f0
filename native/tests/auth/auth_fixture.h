// Shared ground for the account tests: a fake application, the loopback identity service,
// an in-memory keyring, a clock the test moves, and the log captured to a file.
#pragma once

#include "auth/auth.h"
#include "auth/secret_keyring.h"
#include "auth/token_store.h"
#include "core/commands.h"
#include "core/kv_store.h"
#include "core/logging.h"
#include "fakes/identity_service.h"
#include "support/fake_app.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>

namespace peld::testing {

// A keyring held in memory; tests switch it off or lock it.
class MemoryKeyring : public auth::SecretKeyring {
 public:
  // Unreachable and Locked both make a lookup Unavailable, with different texts, and both refuse
  // to store. Items already held stay in place and are found again once the mode is Open.
  enum class Mode { Open, Unreachable, Locked };

  // The mode is tested before the items, so a closed keyring answers Unavailable even for an id it
  // does not hold. Absent is answered only by an open keyring, which lets callers tell "no key"
  // from "cannot know".
  auth::KeyLookup lookup(const std::string& store_id) override {
    std::lock_guard lk(m_);
    ++lookups_;
    if (mode_ == Mode::Unreachable) return {auth::KeyLookup::Status::Unavailable, {}, "Could not connect: No such file or directory"};
    if (mode_ == Mode::Locked) return {auth::KeyLookup::Status::Unavailable, {}, "the keyring is locked"};
    auto it = items_.find(store_id);
    if (it == items_.end()) return {auth::KeyLookup::Status::Absent, {}, {}};
    return {auth::KeyLookup::Status::Found, it->second, {}};
  }
  std::optional<std::string> store(const std::string& store_id, const std::string& secret) override {
    std::lock_guard lk(m_);
    if (mode_ != Mode::Open) return std::string("Cannot create an item in a locked collection");
    items_[store_id] = secret;
    return std::nullopt;
  }
  void set_mode(Mode m) {
    std::lock_guard lk(m_);
    mode_ = m;
  }
  // Works in any mode and leaves the mode as it is, so a test can lose the secrets while the
  // keyring still answers.
  void forget_all() {
    std::lock_guard lk(m_);
    items_.clear();
  }
  size_t size() const {
    std::lock_guard lk(m_);
    return items_.size();
  }

 private:
  mutable std::mutex m_;
  Mode mode_ = Mode::Open;
  std::map<std::string, std::string> items_;
  int lookups_ = 0;
};

// A clock that stands still unless the test moves it.
class TestClock {
 public:
  // The installed function holds a pointer to this object and reads the time under its lock, so
  // the clock may be asked from other threads. The object has to stay where it is until the
  // destructor takes the function out again.
  TestClock() : now_(std::chrono::system_clock::now()) {
    auth::set_utc_clock([this] {
      std::lock_guard lk(m_);
      return now_;
    });
  }
  ~TestClock() { auth::set_utc_clock(nullptr); }
  std::chrono::system_clock::time_point now() const {
    std::lock_guard lk(m_);
    return now_;
  }
  void advance(std::chrono::seconds s) {
    std::lock_guard lk(m_);
    now_ += s;
  }

 private:
  mutable std::mutex m_;
  std::chrono::system_clock::time_point now_;
};

struct Reply {
  bool ok = false;
  nlohmann::json value;
};

// SetUp points everything with process-wide state (environment, log, stores, keyring, commands) at
// this test's own objects. What earlier tests left is dropped before the new keyring and commands
// go in.
class AuthTest : public ::testing::Test {
 public:
  static std::optional<std::string> read_file(const std::filesystem::path& p);

 protected:
  void SetUp() override {
    // Never the user's session bus: libsecret must find nothing to talk to.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/peld-test-no-bus", 1);
    // Keeps a proxy configured in the environment from catching the requests to the loopback
    // service.
    setenv("NO_PROXY", "127.0.0.1", 1);
    // Placed beside the data directory, not in it: tests check what the program writes there and
    // may even put a file in the directory's place.
    log_file_ = app_.data_dir().parent_path() / (app_.data_dir().filename().string() + ".log");
    log::install({"info", log::Style::Never, log_file_, 2});
    KvStore::forget_all();
    auth::reset_token_store();
    keyring_ = std::make_shared<MemoryKeyring>();
    auth::set_token_keyring(keyring_);
    identity_.export_endpoints();
    // Bodies registered by an earlier test go first, so the commands are registered anew for this
    // one.
    commands::clear_bodies();
    auth::register_auth_commands();
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove(log_file_, ec);
  }

  // Runs a page command to its answer.
  Reply call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    // The callback shares ownership of the promise because an answer may come after the wait below
    // has given up and this function has returned.
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    bool known = commands::dispatch_command(app_, name, args, [promise](bool ok, const nlohmann::json& v) {
      promise->set_value({ok, v});
    });
    EXPECT_TRUE(known) << name;
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not answer";
      return {};
    }
    return future.get();
  }

  std::string log_text() {
    // Log lines may still be on their way to the file, so they are flushed before it is read. A
    // missing file reads as empty text.
    log::flush();
    return read_file(log_file_).value_or("");
  }

  // "Restarts" the program: a new sign-in state, the stores read from disk again.
  void restart() {
    // Only memory is lost here: cached stores and the signed-in state. The files in the data
    // directory and the items in keyring_ remain, as they would after a real restart.
    KvStore::forget_all();
    auth::reset_token_store();
    app_.set_auth_state(auth::new_auth_state("test-api-key", "test-client-id", "test-client-secret"));
  }

  std::filesystem::path auth_file() { return app_.data_dir() / "auth.json"; }

  FakeApp app_;
  FakeIdentityService identity_;
  std::shared_ptr<MemoryKeyring> keyring_;
  TestClock clock_;
  std::filesystem::path log_file_;
};

// Binary mode keeps the bytes as written, so tests can compare whole files. A missing file gives
// nullopt, which differs from an empty one.
inline std::optional<std::string> AuthTest::read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace peld::testing
