// The local identity service: the account and secure-token endpoints of the identity
// service's REST interface on 127.0.0.1, over an AccountStore. E-mail sign-up, sign-in,
// token refresh and the ID-token look-up the local speech gateway asks; password reset and
// Google sign-in need the real service and answer OPERATION_NOT_ALLOWED.
#pragma once

#include "account_store.h"
#include "loopback_http.h"

#include <memory>
#include <string>

namespace peld::localsvc {

class IdentityServer {
 public:
  // Listens on 127.0.0.1 at `port` (0: a port the system chooses). Throws when it cannot.
  IdentityServer(AccountStore& store, int port = 0, HttpLimits limits = {});

  int port() const { return server_->port(); }
  std::string url() const;  // http://127.0.0.1:<port>

 private:
  HttpReply handle(const HttpRequest& req);

  AccountStore& store_;
  std::unique_ptr<LoopbackHttpServer> server_;
};

}  // namespace peld::localsvc
