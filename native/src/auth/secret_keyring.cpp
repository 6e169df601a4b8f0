/*
 * Keeps one secret text per store id in the desktop's Secret Service through libsecret. Each
 * public call takes the object's mutex, makes one attempt under a time limit, and on most failures
 * drops the cached connection and tries once more. A lookup tells "no such item" apart from
 * "cannot tell", because a caller may create a new key only in the first case.
 */
#include "auth/secret_keyring.h"

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace peld::auth {

namespace {

// Items are found again by this schema name and both attributes, so changing any of them leaves
// keys already stored out of reach. The null entry ends the attribute list.
const SecretSchema kKeySchema = {
    "org.peld.SignInKey", SECRET_SCHEMA_NONE,
    {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {"store", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// Covers one whole attempt, not one libsecret call: the up to three calls of lookup_once share it.
// A retry starts a new one, so two attempts can take about ten seconds.
constexpr auto kCallBound = std::chrono::seconds(5);
constexpr const char* kLocked = "the keyring is locked";

// libsecret calls take no time-out of their own (each D-Bus call may wait 25 s and a
// keyring prompt forever); a cancellable cancelled by this watchdog bounds them.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::milliseconds bound) : cancel_(g_cancellable_new()) {
    thread_ = std::thread([this, bound] {
      std::unique_lock lk(m_);
      // wait_for returns false only if the bound passes with done_ still unset, so an attempt that
      // ends in time is not cancelled. The predicate also covers a destructor that runs before
      // this thread starts waiting.
      if (!cv_.wait_for(lk, bound, [this] { return done_; })) g_cancellable_cancel(cancel_);
    });
  }
  ~Watchdog() {
    {
      std::lock_guard lk(m_);
      done_ = true;
    }
    cv_.notify_all();
    // The join must come before the unref, since the thread may still be cancelling through
    // cancel_.
    thread_.join();
    g_object_unref(cancel_);
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  GCancellable* cancellable() const { return cancel_; }

 private:
  GCancellable* cancel_;
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// Clearing the error also resets the caller's pointer to null, which GLib requires before that
// pointer is handed to another call.
std::string take_error(GError** e) {
  std::string text = (*e && (*e)->message) ? (*e)->message : "unknown Secret Service error";
  g_clear_error(e);
  return text;
}

class LibsecretKeyring : public SecretKeyring {
 public:
  KeyLookup lookup(const std::string& store_id) override {
    std::lock_guard lk(m_);
    KeyLookup out = lookup_once(store_id);
    // A locked keyring is not retried, as a new connection would not unlock it. The comparison is
    // by text, so lookup_once must report exactly kLocked.
    if (out.status == KeyLookup::Status::Unavailable && out.error != kLocked) {
      // libsecret keeps its connection to the service; after a daemon restart that
      // connection names a peer that is gone, and only a fresh one works.
      secret_service_disconnect();
      out = lookup_once(store_id);
    }
    return out;
  }

  std::optional<std::string> store(const std::string& store_id, const std::string& secret) override {
    std::lock_guard lk(m_);
    auto err = store_once(store_id, secret);
    if (err) {
      secret_service_disconnect();
      // Repeating the store is harmless even if the first attempt got through: libsecret updates
      // the item with the same attributes and adds no second one.
      err = store_once(store_id, secret);
    }
    return err;
  }

 private:
  static KeyLookup lookup_once(const std::string& store_id) {
    Watchdog wd(kCallBound);
    GError* e = nullptr;
    gchar* found = secret_password_lookup_sync(&kKeySchema, wd.cancellable(), &e, "application", "peld", "store",
                                               store_id.c_str(), nullptr);
    // Starts out as Unavailable, so the early returns below only have to fill in the error.
    KeyLookup out;
    if (e) {
      out.error = take_error(&e);
      secret_password_free(found);
      return out;
    }
    if (found) {
      out.status = KeyLookup::Status::Found;
      // Copies the text before libsecret's own buffer is released; secret_password_free also wipes
      // that buffer.
      out.secret = found;
      secret_password_free(found);
      return out;
    }
    // Nothing found means "absent" or "the collection is locked": only the first may lead
    // to a new key, which would orphan whatever a locked keyring still holds.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, wd.cancellable(), &e);
    if (!service) {
      out.error = take_error(&e);
      return out;
    }
    SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                     SECRET_COLLECTION_NONE, wd.cancellable(), &e);
    g_object_unref(service);
    // The error is tested, not the pointer, because a null collection without an error just means
    // that no default collection exists. That case falls through to Absent.
    if (e) {
      out.error = take_error(&e);
      if (collection) g_object_unref(collection);
      return out;
    }
    if (collection && secret_collection_get_locked(collection)) {
      out.error = kLocked;
    } else {
      out.status = KeyLookup::Status::Absent;
    }
    if (collection) g_object_unref(collection);
    return out;
  }

  static std::optional<std::string> store_once(const std::string& store_id, const std::string& secret) {
    Watchdog wd(kCallBound);
    GError* e = nullptr;
    gboolean ok = secret_password_store_sync(&kKeySchema, SECRET_COLLECTION_DEFAULT, "Peld sign-in key",
                                             secret.c_str(), wd.cancellable(), &e, "application", "peld", "store",
                                             store_id.c_str(), nullptr);
    if (e) return take_error(&e);
    if (!ok) return std::string("the Secret Service did not store the key");
    return std::nullopt;
  }

  std::mutex m_;
};

}  // namespace

std::shared_ptr<SecretKeyring> secret_service_keyring() {
  // One instance serves the whole process, so its mutex keeps one caller's disconnect from cutting
  // into another caller's lookup or store.
  static auto keyring = std::make_shared<LibsecretKeyring>();
  return keyring;
}

}  // namespace peld::auth
