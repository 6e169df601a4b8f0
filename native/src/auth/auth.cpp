/*
 * Carries out the account commands: coroutines talk to the identity service through a
 * FirebaseClient and turn its reply into tokens, a user and a stored record, which are then
 * installed as one step. No request is awaited with state.change_mutex held; the lock is taken
 * only inside run_blocking, for the short step that changes or checks the sign-in. Sign-ins and
 * sign-outs raise state.generation, which check_saved compares to notice that it was overtaken,
 * while get_valid_id_token compares the refresh token it used. register_auth_commands ties the
 * coroutines to their command names.
 */
#include "auth/auth.h"

#include "auth/firebase_api.h"
#include "auth/google_oauth.h"
#include "auth/token_store.h"
#include "auth/user_stats.h"
#include "core/commands.h"
#include "core/logging.h"

#include <nlohmann/json.hpp>

namespace peld::auth {

namespace {

using commands::Outcome;
using std::chrono::seconds;

spdlog::logger& logger() { return log::target("peld::auth"); }
spdlog::logger& oauth_logger() { return log::target("peld::auth::google_oauth"); }

// Replaces the sign-in in memory (tokens first, then the user; never both locks at once)
// and saves the record. Answers the save's failure, if any; the sign-in in memory stays.
// Runs on the blocking pool: a writer may wait for a reader that is saving a record.
struct NewSignIn {
  AuthTokens tokens;
  AuthUser user;
  StoredAuth record;
};

// What the save reported. An error here does not mean that the sign-in was undone: the callers
// answer a failure while the new tokens and user are already active in memory.
struct Installed {
  std::optional<std::string> error;
  bool remembered = false;  // the next start finds the sign-in
};

// GCC 12 mishandles class temporaries inside co_await expressions (they are destroyed
// twice), so callers build a named NewSignIn and move it in.
Task<Installed> install_sign_in(AppHandle& app, AuthState& state, NewSignIn sign_in) {
  // Capturing by reference holds because this coroutine stays suspended, with sign_in in its
  // frame, until the blocking step has finished.
  auto installed = co_await run_blocking([&]() -> Installed {
    std::lock_guard change(state.change_mutex);
    // Raised under the same lock as the new values, so a check_saved that noted the earlier number
    // finds a difference and leaves this sign-in alone.
    ++state.generation;
    state.tokens.set(sign_in.tokens);
    state.user.set(sign_in.user);
    Installed out;
    // Saved while the lock is still held. After an unlock, a sign-out could clear the record first
    // and this save would then bring it back.
    out.error = save_stored_auth(app, sign_in.record, &out.remembered);
    return out;
  });
  co_return installed;
}

// The signed-in user as the sign-in commands answer it: a sign-in that will not outlive
// this run says so, for the page to tell the user.
nlohmann::ordered_json signed_in_json(const AuthUser& user, bool remembered) {
  nlohmann::ordered_json out = user_json(user);
  // Present only in the false case; a remembered sign-in has the plain user_json form that
  // auth_get_user also answers.
  if (!remembered) out["remembered"] = false;
  return out;
}

// Selects the endpoint and the log wording. Both modes share the request body and the reply
// record, so all steps after the request are common.
enum class EmailMode { SignIn, SignUp };

// Takes args by value so that the coroutine frame owns them after the registering lambda has
// returned.
Task<Outcome> email_sign_in(AppHandle& app, commands::Args args, EmailMode mode) {
  auto& state = app.auth_state();
  const std::string& email = args.text("email");
  const std::string& password = args.text("password");
  if (mode == EmailMode::SignIn) {
    logger().info("Signing in with email: {}", email);
  } else {
    logger().info("Creating account for: {}", email);
  }

  FirebaseClient client(state.api_key);
  FirebaseResult<EmailPasswordResponse> reply;
  if (mode == EmailMode::SignIn) {
    reply = co_await client.sign_in_with_password(email, password);
  } else {
    reply = co_await client.sign_up(email, password);
  }
  if (!reply) co_return Outcome::fail(reply.failure.message);

  // The lifetime counts from the arrival of the reply: "3600" received at 12:00:00 gives an expiry
  // of 13:00:00.
  auto expires_at = expiry_after(utc_now(), parse_expires_in(reply.value->expires_in));
  const auto& r = *reply.value;
  // The ID token and its expiry go into memory only. The record needs just the refresh token and
  // the user's details, because check_saved trades that token for new ones.
  NewSignIn sign_in{AuthTokens{r.id_token, r.refresh_token, expires_at},
                    AuthUser{r.local_id, r.email, r.display_name, "password"},
                    StoredAuth{r.refresh_token, r.email, r.local_id, "password", r.display_name}};
  // Copied before the move below; sign_in no longer holds the user when it is logged and answered.
  const AuthUser user = sign_in.user;
  auto installed = co_await install_sign_in(app, state, std::move(sign_in));
  if (installed.error) co_return Outcome::fail(*installed.error);
  if (mode == EmailMode::SignIn) {
    logger().info("Email sign-in successful for {}", user.email);
  } else {
    logger().info("Account created for {}", user.email);
  }
  co_return Outcome::reply(signed_in_json(user, installed.remembered));
}

// Touches neither the tokens nor the user, so it needs no lock and leaves the generation alone.
Task<Outcome> send_password_reset(AppHandle& app, commands::Args args) {
  const std::string& email = args.text("email");
  logger().info("Sending password reset email to: {}", email);
  FirebaseClient client(app.auth_state().api_key);
  auto reply = co_await client.send_password_reset(email);
  if (!reply) co_return Outcome::fail(reply.failure.message);
  co_return Outcome::null();
}

// Restores the sign-in from the stored record by trading its refresh token for new tokens. A load
// error, a missing record and a failed refresh all answer null rather than a failed command, so
// the page sees them as nobody signed in.
Task<Outcome> check_saved(AppHandle& app) {
  auto& state = app.auth_state();
  logger().info("Checking for saved auth...");
  // Noted before the record is loaded, so that a later change is caught: if this reads 4 and a
  // sign-out makes it 5 during the request, the test before the install fails. The lock is needed
  // because generation is a plain integer that other threads write under it.
  const auto started_at = co_await run_blocking([&] {
    std::lock_guard change(state.change_mutex);
    return state.generation;
  });
  auto loaded = co_await run_blocking([&] { return load_stored_auth(app); });
  if (loaded.error) {
    logger().warn("Failed to load saved auth: {}", *loaded.error);
    co_return Outcome::null();
  }
  if (!loaded.record) {
    logger().info("No saved auth found");
    co_return Outcome::null();
  }
  const StoredAuth saved = std::move(*loaded.record);

  FirebaseClient client(state.api_key);
  auto reply = co_await client.refresh_id_token(saved.refresh_token);
  if (!reply) {
    if (reply.failure.refresh_token_refused()) {
      logger().warn("Auto-login failed (refresh token expired): {}", reply.failure.message);
      co_await run_blocking([&] { (void)clear_stored_auth(app); });
    } else {
      // Offline, a time-out or a garbled answer says nothing about the token: keep the
      // record so that the next start can try again.
      logger().warn("Auto-login failed: {}; the saved sign-in is kept", reply.failure.message);
    }
    co_return Outcome::null();
  }

  const auto& r = *reply.value;
  auto expires_at = expiry_after(utc_now(), parse_expires_in(r.expires_in));
  // The refresh reply carries no email, name or provider, so these come from the saved record,
  // while the uid and both tokens come from the reply.
  NewSignIn sign_in{AuthTokens{r.id_token, r.refresh_token, expires_at},
                    AuthUser{r.user_id, saved.email, saved.display_name, saved.provider},
                    StoredAuth{r.refresh_token, saved.email, r.user_id, saved.provider, saved.display_name}};
  const AuthUser user = sign_in.user;
  // Not done through install_sign_in, because the comparison and the install must share one hold
  // of the lock; a gap between them would let a sign-out slip in and be overwritten.
  bool installed = co_await run_blocking([&] {
    // A sign-in or sign-out made while the request was out stands.
    std::lock_guard change(state.change_mutex);
    if (state.generation != started_at) return false;
    // This counts as a sign-in too, so of two overlapping checks that noted the same number only
    // the first to get here installs.
    ++state.generation;
    state.tokens.set(sign_in.tokens);
    state.user.set(sign_in.user);
    // A failed re-save leaves the previous record, which still names this user.
    (void)save_stored_auth(app, sign_in.record);
    return true;
  });
  if (!installed) {
    logger().info("Saved sign-in not used: the sign-in changed while it was checked");
    // Answers whoever is signed in by now, which after a sign-out is nobody and gives null.
    auto now_user = state.user.get();
    co_return now_user ? Outcome::reply(user_json(*now_user)) : Outcome::null();
  }
  logger().info("Auto-login successful for {}", user.email);
  co_return Outcome::reply(user_json(user));
}

// Empties the memory and clears the record in one locked step. If clearing the record fails, the
// command answers that error, but the tokens and user in memory are already gone.
Task<Outcome> sign_out(AppHandle& app) {
  auto& state = app.auth_state();
  logger().info("Signing out");
  auto err = co_await run_blocking([&] {
    std::lock_guard change(state.change_mutex);
    ++state.generation;
    state.tokens.set(std::nullopt);
    state.user.set(std::nullopt);
    return clear_stored_auth(app);
  });
  if (err) co_return Outcome::fail(*err);
  co_return Outcome::null();
}

}  // namespace

// Hands out the token in memory while it lasts and otherwise makes one refresh request. No lock
// spans that request, so callers may refresh in parallel; the install step decides whose result is
// kept.
Task<std::optional<std::string>> get_valid_id_token(AuthState& state, AppHandle& app) {
  auto current = state.tokens.get();
  if (!current) co_return std::nullopt;
  // The comparison is strict: with an expiry of 13:00:00, a call at 12:54:59 gets the held token
  // and one at 12:55:00 refreshes.
  if (current->expires_at > utc_now() + seconds(300)) co_return current->id_token;

  // Identifies the sign-in being refreshed; install compares it with the refresh token held after
  // the request.
  const std::string used = current->refresh_token;
  FirebaseClient client(state.api_key);
  auto reply = co_await client.refresh_id_token(used);
  if (!reply) co_return std::nullopt;
  const auto& r = *reply.value;
  auto expires_at = expiry_after(utc_now(), parse_expires_in(r.expires_in));

  auto install = [&] {
    std::lock_guard change(state.change_mutex);
    // Only over the sign-in this refresh was made for: after a sign-out, another sign-in
    // or a parallel refresh that already replaced the token, nothing is installed.
    auto tokens = state.tokens.get();
    if (!tokens || tokens->refresh_token != used) return false;
    // The generation is not raised, since new tokens continue the same sign-in; a running
    // check_saved does not take them for a change.
    state.tokens.set(AuthTokens{r.id_token, r.refresh_token, expires_at});
    // The record is rebuilt from the user in memory with only the refresh token replaced. Without
    // a user there is nobody to name in it, so nothing is saved.
    if (auto user = state.user.get()) {
      // A failed save keeps the previous record, which still holds a usable token.
      (void)save_stored_auth(app, StoredAuth{r.refresh_token, user->email, user->uid, user->provider, user->display_name});
    }
    return true;
  };
  bool installed = co_await run_blocking(install);
  if (!installed) {
    // The new token still serves a caller acting for the same account (a parallel refresh
    // got there first); anyone else gets none.
    auto user = state.user.get();
    co_return user && user->uid == r.user_id ? std::optional<std::string>(r.id_token) : std::nullopt;
  }
  co_return r.id_token;
}

// Binds the listener, opens the browser, waits for the code, exchanges it for a Google ID token
// and trades that at the identity service. A step that fails before the install returns its text
// in error and leaves the current sign-in as it was.
Task<SignInResult> sign_in_with_google(AppHandle& app, AuthState& state, GoogleSignInOptions options) {
  logger().info("Starting Google sign-in flow");
  FirebaseClient client(state.api_key);
  if (state.google_client_id.empty()) {
    co_return SignInResult{std::nullopt, "Google sign-in is not configured: GOOGLE_CLIENT_ID is missing"};
  }
  // Only the challenge goes into the browser's address; the verifier stays in this frame until the
  // code exchange.
  PkcePair pkce = generate_pkce_pair();
  std::string oauth_state = generate_oauth_state();

  std::string error;
  // Bound before the browser opens, because the redirect address must contain the port that was
  // obtained.
  auto listener = LoopbackListener::bind(&error);
  if (!listener) co_return SignInResult{std::nullopt, error};
  std::string redirect_uri = "http://127.0.0.1:" + std::to_string(listener->port());
  oauth_logger().info("OAuth callback listening on {}", redirect_uri);

  // The receiving step gets a pointer to this object, so it has to live in this frame until that
  // step is done.
  auto browser = BrowserLaunch::open(authorization_url(state.google_client_id, redirect_uri, pkce.challenge, oauth_state));

  // Measured on the steady clock, so setting the system time neither stretches nor cuts the wait.
  auto deadline = std::chrono::steady_clock::now() + options.wait;
  CallbackResult callback;
  try {
    // The listener moves into the closure and on into the receiver, so the closure is mutable and
    // can run only once.
    auto receive = [&, l = std::move(*listener)]() mutable {
      return receive_oauth_callback(std::move(l), &browser, deadline, oauth_state);
    };
    callback = co_await run_blocking(std::move(receive));
  } catch (const std::exception& e) {
    co_return SignInResult{std::nullopt, std::string("Blocking task panicked: ") + e.what()};
  }
  if (!callback.code) co_return SignInResult{std::nullopt, callback.error};
  oauth_logger().info("Received OAuth authorization code");

  // OAuth requires the same redirect text as in the authorization request, and a verifier that
  // matches the challenge sent there; otherwise the exchange is refused.
  auto exchange = co_await exchange_code_for_id_token(*callback.code, state.google_client_id,
                                                      state.google_client_secret, pkce.verifier, redirect_uri);
  if (!exchange.id_token) co_return SignInResult{std::nullopt, exchange.error};
  oauth_logger().info("Google token exchange successful");

  // Google's ID token is used just once, here. The tokens that are kept and later refreshed are
  // the identity service's own.
  auto reply = co_await client.sign_in_with_idp(*exchange.id_token);
  if (!reply) co_return SignInResult{std::nullopt, reply.failure.message};
  const auto& r = *reply.value;
  auto expires_at = expiry_after(utc_now(), parse_expires_in(r.expires_in));
  // A reply without an email gives an empty text, whereas a missing display name stays absent.
  NewSignIn sign_in{AuthTokens{r.id_token, r.refresh_token, expires_at},
                    AuthUser{r.local_id, r.email.value_or(""), r.display_name, "google.com"},
                    StoredAuth{r.refresh_token, r.email.value_or(""), r.local_id, "google.com", r.display_name}};
  const AuthUser user = sign_in.user;
  auto installed = co_await install_sign_in(app, state, std::move(sign_in));
  if (installed.error) co_return SignInResult{std::nullopt, *installed.error};
  logger().info("Google sign-in successful for {}", user.email);
  co_return SignInResult{user, {}, installed.remembered};
}

// Some bodies are coroutines themselves. Keep the lambdas free of captures: a coroutine frame
// keeps its parameters but not what its lambda captured.
void register_auth_commands() {
  using commands::Args;
  commands::set_task_body("auth_sign_in_email", [](AppHandle& app, Args args) -> Task<Outcome> {
    return email_sign_in(app, std::move(args), EmailMode::SignIn);
  });
  commands::set_task_body("auth_sign_up_email", [](AppHandle& app, Args args) -> Task<Outcome> {
    return email_sign_in(app, std::move(args), EmailMode::SignUp);
  });
  commands::set_task_body("auth_send_password_reset", [](AppHandle& app, Args args) -> Task<Outcome> {
    return send_password_reset(app, std::move(args));
  });
  commands::set_task_body("auth_sign_in_google", [](AppHandle& app, Args) -> Task<Outcome> {
    auto result = co_await sign_in_with_google(app, app.auth_state());
    if (!result.user) co_return Outcome::fail(result.error);
    co_return Outcome::reply(signed_in_json(*result.user, result.remembered));
  });
  commands::set_task_body("auth_check_saved", [](AppHandle& app, Args) -> Task<Outcome> { return check_saved(app); });
  // Null stands both for nobody signed in and for a failed refresh; the page cannot tell them
  // apart.
  commands::set_task_body("auth_get_token", [](AppHandle& app, Args) -> Task<Outcome> {
    auto token = co_await get_valid_id_token(app.auth_state(), app);
    co_return token ? Outcome::reply(*token) : Outcome::null();
  });
  commands::set_task_body("auth_get_user", [](AppHandle& app, Args) -> Task<Outcome> {
    auto user = app.auth_state().user.get();
    co_return user ? Outcome::reply(user_json(*user)) : Outcome::null();
  });
  commands::set_task_body("auth_sign_out", [](AppHandle& app, Args) -> Task<Outcome> { return sign_out(app); });
  commands::set_task_body("fetch_user_stats", [](AppHandle& app, Args) -> Task<Outcome> {
    auto stats = co_await fetch_user_stats(app);
    if (!stats) co_return Outcome::fail("Not signed in");
    co_return Outcome::reply(user_stats_json(*stats));
  });
}

}  // namespace peld::auth
