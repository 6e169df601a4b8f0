/*
 * Signs people up and in by email and password, hands out ID and refresh tokens, and maps a token
 * back to its account. The maps in memory answer the lookups: load() fills them once at
 * construction, issue() adds tokens to them, and save() prunes them and writes them to the file. A
 * method that changes accounts or tokens copies the maps first and puts the copies back when
 * save() reports an error, so a failed write leaves no token or account behind. The mutex m_
 * guards the maps and is not recursive; the private helpers do not take it, so their callers must
 * already hold it, except during construction.
 */
#include "account_store.h"

#include "core/atomic_file.h"
#include "core/json_reader.h"
#include "core/logging.h"
#include "core/text.h"

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace peld::localsvc {

namespace {

using Json = nlohmann::json;

void ensure_sodium() {
  // sodium_init() returns 1 when the library is already set up, so calling this again does no
  // harm; a negative result is the failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
}

// Gives the key under which a token is stored and looked up. A plain hash without salt is enough
// because the tokens are 32 random bytes, not something a person chose. The result is 64 hex
// digits; the buffer has one more byte for the terminator.
std::string digest(const std::string& token) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(token.data()), token.size());
  char hex[sizeof d * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, d, sizeof d);
  return hex;
}

// One @ with something on either side, within the sizes mail systems take, and nothing
// that cannot stand in an address: no white space, no control character.
bool plausible_email(const std::string& email) {
  auto at = email.find('@');
  if (at == std::string::npos || at == 0 || at + 1 >= email.size() || email.find('@', at + 1) != std::string::npos) {
    return false;
  }
  // The UTF-8 check also protects save(): the JSON library's dump() throws on a string that is not
  // valid UTF-8.
  if (email.size() > kMaxEmailBytes || at > kMaxEmailLocalPartBytes || !text::is_valid_utf8(email)) return false;
  return std::none_of(email.begin(), email.end(), [](char c) {
    // Where char is signed, the bytes of a non-ASCII character are negative and would pass for
    // control characters without this cast.
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F;
  });
}

auto& logger() { return log::target("local_identity"); }

// AccountResult::ok() looks at nothing but the error text, so the text given here must not be
// empty.
AccountResult refused(std::string error) { return AccountResult{std::nullopt, {}, std::move(error)}; }

}  // namespace

std::string random_token() {
  ensure_sodium();
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  std::string out(sodium_base64_encoded_len(sizeof bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, sizeof bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // The encoded length counts the terminating zero: 32 bytes need 43 characters and a buffer of
  // 44. Cutting at the zero keeps it out of the token, where it would change the digest.
  out.resize(out.find('\0'));
  return out;
}

AccountStore::AccountStore(std::filesystem::path file, std::chrono::seconds id_token_lifetime,
                           std::chrono::seconds refresh_token_idle_lifetime)
    : file_(std::move(file)),
      id_token_lifetime_(id_token_lifetime),
      refresh_idle_lifetime_(refresh_token_idle_lifetime),
      now_([] { return Clock::now(); }) {
  ensure_sodium();
  load();
}

void AccountStore::set_clock(std::function<Clock::time_point()> now) {
  // The clock is replaced under the lock because other threads call it while they hold the lock.
  std::lock_guard lk(m_);
  now_ = std::move(now);
}

std::int64_t AccountStore::now_s() const {
  return std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
}

std::int64_t AccountStore::now_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now_().time_since_epoch()).count();
}

void AccountStore::load() {
  std::error_code ec;
  // With no file yet the maps stay empty, and the first successful save creates it.
  if (!std::filesystem::exists(file_, ec)) return;
  auto text = read_file(file_);
  if (!text) throw std::runtime_error("cannot read " + file_.string());
  try {
    auto parsed = json::parse_limited(*text);
    // This throw, like those of at() and get() for a missing or mistyped field, ends in the catch
    // below, which adds the file name.
    if (!parsed.value) throw std::runtime_error(parsed.error);
    const auto& j = *parsed.value;
    for (const auto& a : j.at("accounts")) {
      Stored s;
      s.account.uid = a.at("uid").get<std::string>();
      s.account.email = a.at("email").get<std::string>();
      if (a.contains("display_name") && a.at("display_name").is_string()) {
        auto name = a.at("display_name").get<std::string>();
        // An overlong name does not stop the service from starting. It is left unset, so the next
        // save writes the account without it.
        if (text::utf8_char_count(name) <= kMaxDisplayNameChars) {
          s.account.display_name = std::move(name);
        } else {
          logger().warn("The display name of account {} is longer than {} characters and is not used", s.account.uid,
                        kMaxDisplayNameChars);
        }
      }
      s.password_hash = a.at("password_hash").get<std::string>();
      s.created_at_ms = a.value("created_at_ms", std::int64_t{0});
      // Moving s is only a cast until the assignment runs, and by then the uid has been used as
      // the key. Of two entries with the same uid, the later one wins.
      accounts_[s.account.uid] = std::move(s);
    }
    // Files of earlier versions name only the owner; their tokens count as used now.
    for (const auto& [d, t] : j.at("refresh_tokens").items()) {
      refresh_tokens_[d] = t.is_string() ? RefreshToken{t.get<std::string>(), now_s()}
                                         : RefreshToken{t.at("uid").get<std::string>(), t.at("last_used").get<std::int64_t>()};
    }
    for (const auto& [d, t] : j.at("id_tokens").items()) {
      id_tokens_[d] = IdToken{t.at("uid").get<std::string>(), t.at("expires_at").get<std::int64_t>()};
    }
  } catch (const std::exception& e) {
    throw std::runtime_error(file_.string() + " is not an accounts file (" + e.what() + "); move it away to start afresh");
  }
}

// Runs as part of save(), so between saves the maps can still hold expired tokens; refresh() and
// account_for_id_token() therefore check the times themselves. The limits are the same there: a
// token that expires at second 1000 is already dead at 1000.
void AccountStore::drop_stale_tokens() {
  const auto now = now_s();
  std::erase_if(id_tokens_, [&](const auto& kv) { return kv.second.expires_at_s <= now; });
  std::erase_if(refresh_tokens_, [&](const auto& kv) {
    return kv.second.last_used_s + refresh_idle_lifetime_.count() <= now || !accounts_.count(kv.second.uid);
  });
  // The least recently used tokens of an account beyond its share have been replaced by
  // newer sign-ins.
  std::map<std::string, std::vector<std::map<std::string, RefreshToken>::iterator>> by_account;
  // Keeping iterators while erasing works because erasing from a std::map invalidates only the
  // iterators to the erased element.
  for (auto it = refresh_tokens_.begin(); it != refresh_tokens_.end(); ++it) by_account[it->second.uid].push_back(it);
  for (auto& [uid, tokens] : by_account) {
    if (tokens.size() <= kRefreshTokensPerAccount) continue;
    // Most recently used first, so the surplus is at the end: with 7 tokens and a share of 5,
    // those at index 5 and 6 are erased.
    std::sort(tokens.begin(), tokens.end(),
              [](const auto& a, const auto& b) { return a->second.last_used_s > b->second.last_used_s; });
    for (std::size_t i = kRefreshTokensPerAccount; i < tokens.size(); ++i) refresh_tokens_.erase(tokens[i]);
  }
}

// Returns an error text, empty on success. It prunes the token maps before writing, even if the
// write then fails, so callers must take their copies before the call.
std::string AccountStore::save() {
  drop_stale_tokens();
  Json accounts = Json::array();
  for (const auto& [uid, s] : accounts_) {
    Json a = {{"uid", uid}, {"email", s.account.email}, {"password_hash", s.password_hash}, {"created_at_ms", s.created_at_ms}};
    if (s.account.display_name) a["display_name"] = *s.account.display_name;
    accounts.push_back(std::move(a));
  }
  Json refresh = Json::object();
  for (const auto& [d, t] : refresh_tokens_) refresh[d] = {{"uid", t.uid}, {"last_used", t.last_used_s}};
  Json ids = Json::object();
  for (const auto& [d, t] : id_tokens_) ids[d] = {{"uid", t.uid}, {"expires_at", t.expires_at_s}};
  Json j = {{"accounts", accounts}, {"refresh_tokens", refresh}, {"id_tokens", ids}};
  std::error_code ec;
  // An error here is not looked at, since a missing directory makes the write below fail and that
  // error is returned.
  std::filesystem::create_directories(file_.parent_path(), ec);
  if (auto err = write_file_atomic(file_, j.dump(2))) return "Failed to save accounts: " + *err;
  return {};
}

// Compares byte for byte, so callers pass the address already in lower case. The pointer leads
// into accounts_ and must not be used after the lock is released.
AccountStore::Stored* AccountStore::by_email(const std::string& email) {
  for (auto& [uid, s] : accounts_) {
    if (s.account.email == email) return &s;
  }
  return nullptr;
}

// Changes memory only; the caller has to save. With a null refresh_token a new one is made;
// otherwise the given one is kept, and storing it under the same digest just renews its last use.
IssuedTokens AccountStore::issue(const std::string& uid, const std::string* refresh_token) {
  IssuedTokens t;
  t.id_token = random_token();
  t.refresh_token = refresh_token ? *refresh_token : random_token();
  t.expires_in_s = id_token_lifetime_.count();
  id_tokens_[digest(t.id_token)] = IdToken{uid, now_s() + t.expires_in_s};
  refresh_tokens_[digest(t.refresh_token)] = RefreshToken{uid, now_s()};
  return t;
}

AccountResult AccountStore::sign_up(const std::string& email_in, const std::string& password) {
  const std::string email = text::lower_ascii(email_in);
  if (email.empty()) return refused("MISSING_EMAIL");
  if (!plausible_email(email)) return refused("INVALID_EMAIL");
  if (password.empty()) return refused("MISSING_PASSWORD");
  if (text::utf8_char_count(password) < 6) return refused("WEAK_PASSWORD : Password should be at least 6 characters");
  if (text::utf8_char_count(password) > kMaxPasswordChars) {
    return refused("INVALID_PASSWORD : Password should be at most " + std::to_string(kMaxPasswordChars) + " characters");
  }
  {
    // An early look that spares the hashing when the address is taken.
    std::lock_guard lk(m_);
    if (by_email(email)) return refused("EMAIL_EXISTS");
  }
  // Hashing takes a good fraction of a second on purpose: not under the lock.
  char hash[crypto_pwhash_STRBYTES];
  // The resulting string holds the salt and the cost settings along with the hash, so sign_in()
  // needs nothing else to verify a password.
  if (crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    return refused("INTERNAL_ERROR : out of memory while hashing the password");
  }
  std::lock_guard lk(m_);
  // Another sign-up for the same address may have finished while this one was hashing without the
  // lock.
  if (by_email(email)) return refused("EMAIL_EXISTS");
  // Whole copies are needed because save() may also drop tokens of other accounts, which removing
  // the new entries would not bring back.
  auto before_accounts = accounts_;
  auto before_refresh = refresh_tokens_;
  auto before_ids = id_tokens_;
  Stored s;
  s.account.uid = random_token().substr(0, 28);
  s.account.email = email;
  s.password_hash = hash;
  s.created_at_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now_().time_since_epoch()).count();
  // The account must be in the map before save(), which drops refresh tokens whose uid has no
  // account.
  accounts_[s.account.uid] = s;
  AccountResult out{s.account, issue(s.account.uid, nullptr), {}};
  if (auto err = save(); !err.empty()) {
    accounts_ = std::move(before_accounts);
    refresh_tokens_ = std::move(before_refresh);
    id_tokens_ = std::move(before_ids);
    return refused("INTERNAL_ERROR : " + err);
  }
  return out;
}

AccountResult AccountStore::sign_in(const std::string& email_in, const std::string& password) {
  const std::string email = text::lower_ascii(email_in);
  if (email.empty() || !plausible_email(email)) return refused("INVALID_EMAIL");
  if (password.empty()) return refused("MISSING_PASSWORD");
  std::string uid, hash;
  {
    std::lock_guard lk(m_);
    auto* s = by_email(email);
    if (!s) return refused("EMAIL_NOT_FOUND");
    // Copied, because the verification below runs without the lock.
    uid = s->account.uid;
    hash = s->password_hash;
    // A locked account is turned away before any hashing, even with the right password, and the
    // attempt does not add to the count.
    if (auto w = wrong_passwords_.find(uid); w != wrong_passwords_.end() && w->second.locked_until_ms > now_ms()) {
      return refused("TOO_MANY_ATTEMPTS_TRY_LATER");
    }
  }
  // No password longer than sign-up takes can be right: it costs no hashing.
  const bool right = text::utf8_char_count(password) <= kMaxPasswordChars &&
                     crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
  std::lock_guard lk(m_);
  if (!right) {
    auto& w = wrong_passwords_[uid];
    if (++w.count >= kFreeWrongPasswords) {
      // The fifth wrong password in a row gives 0 doublings and locks for 1000 ms, the sixth for
      // 2000 ms. The fifteenth would give 1,024,000 ms and is held to the 900,000 of
      // kMaxSignInLock. The limit of 20 keeps the shift in range however high the count goes.
      const int doublings = std::min(w.count - kFreeWrongPasswords, 20);
      const auto lock = std::min<std::int64_t>(std::int64_t{1000} << doublings,
                                               std::chrono::milliseconds(kMaxSignInLock).count());
      w.locked_until_ms = now_ms() + lock;
    }
    return refused("INVALID_PASSWORD");
  }
  // Only a right password resets the count; a lock running out does not, so the next wrong guess
  // locks for longer still.
  wrong_passwords_.erase(uid);
  auto it = accounts_.find(uid);
  if (it == accounts_.end()) return refused("EMAIL_NOT_FOUND");
  auto before_refresh = refresh_tokens_;
  auto before_ids = id_tokens_;
  AccountResult out{it->second.account, issue(uid, nullptr), {}};
  if (auto err = save(); !err.empty()) {
    refresh_tokens_ = std::move(before_refresh);
    id_tokens_ = std::move(before_ids);
    return refused("INTERNAL_ERROR : " + err);
  }
  return out;
}

AccountResult AccountStore::refresh(const std::string& refresh_token) {
  if (refresh_token.empty()) return refused("MISSING_REFRESH_TOKEN");
  std::lock_guard lk(m_);
  auto rt = refresh_tokens_.find(digest(refresh_token));
  if (rt == refresh_tokens_.end()) return refused("INVALID_REFRESH_TOKEN");
  if (rt->second.last_used_s + refresh_idle_lifetime_.count() <= now_s()) return refused("TOKEN_EXPIRED");
  auto acc = accounts_.find(rt->second.uid);
  if (acc == accounts_.end()) return refused("USER_NOT_FOUND");
  auto before_refresh = refresh_tokens_;
  auto before_ids = id_tokens_;
  // Passing the token in keeps it the same for the client, and no second refresh entry appears.
  AccountResult out{acc->second.account, issue(acc->first, &refresh_token), {}};
  if (auto err = save(); !err.empty()) {
    refresh_tokens_ = std::move(before_refresh);
    id_tokens_ = std::move(before_ids);
    return refused("INTERNAL_ERROR : " + err);
  }
  return out;
}

// Changes nothing and writes no file. The output parameter is set only when an account is
// returned, and is then at least 1.
std::optional<Account> AccountStore::account_for_id_token(const std::string& id_token, std::int64_t* expires_in_s) {
  if (id_token.empty()) return std::nullopt;
  std::lock_guard lk(m_);
  auto it = id_tokens_.find(digest(id_token));
  const auto now = now_s();
  if (it == id_tokens_.end() || it->second.expires_at_s <= now) return std::nullopt;
  auto acc = accounts_.find(it->second.uid);
  if (acc == accounts_.end()) return std::nullopt;
  if (expires_in_s) *expires_in_s = it->second.expires_at_s - now;
  return acc->second.account;
}

}  // namespace peld::localsvc
