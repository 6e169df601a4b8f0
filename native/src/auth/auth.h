// Accounts and sign-in: the one source of the signed-in user's ID token, the Google
// sign-in flow, and the registration of the account commands.
#pragma once

#include "auth/auth_state.h"
#include "core/app_handle.h"
#include "core/runtime.h"

#include <chrono>
#include <optional>
#include <string>

namespace peld::auth {

// The signed-in user's ID token, refreshed at the identity service when five minutes or
// less of its life remain. None when nobody is signed in or the refresh fails. A refresh
// that finishes after the sign-in changed (sign-out, another sign-in) installs nothing.
Task<std::optional<std::string>> get_valid_id_token(AuthState& state, AppHandle& app);

struct SignInResult {
  std::optional<AuthUser> user;
  std::string error;        // set when user is none
  bool remembered = false;  // the sign-in was stored for the next start
};

struct GoogleSignInOptions {
  // How long to wait for the browser's redirect before giving up.
  std::chrono::milliseconds wait = std::chrono::minutes(5);
};

// Google sign-in through the system browser and a one-shot loopback listener.
Task<SignInResult> sign_in_with_google(AppHandle& app, AuthState& state, GoogleSignInOptions options = {});

// Registers the bodies of the nine account commands.
void register_auth_commands();

}  // namespace peld::auth
