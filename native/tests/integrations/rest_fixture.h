// Shared ground for the gateway REST command tests: the fake gateway as the configured
// gateway, the commands registered, calls made through the dispatcher as the pages make them,
// the log captured, and short time-outs.
#pragma once

#include "agents/agents.h"
#include "core/commands.h"
#include "fakes/fake_rest_gateway.h"
#include "integrations/gateway_rest.h"
#include "integrations/integrations.h"
#include "support/fake_app.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <future>

namespace peld::testing {

struct Reply {
  bool ok = false;
  nlohmann::json value;
};

class RestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("NO_PROXY", "*", 1);
    setenv("PELD_GATEWAY_URL", gw_.url().c_str(), 1);
    integrations::RestTimeouts t;
    t.standard = std::chrono::milliseconds(1500);
    t.whatsapp = std::chrono::milliseconds(3000);
    t.agent_connect = std::chrono::milliseconds(1500);
    t.creator_idle = std::chrono::milliseconds(1500);
    integrations::set_rest_timeouts_for_tests(t);
    commands::clear_bodies();
    integrations::register_integrations_commands();
    agents::register_agents_commands();
  }
  void TearDown() override { integrations::set_rest_timeouts_for_tests(std::nullopt); }

  Reply call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    bool known = commands::dispatch_command(app_, name, args, [promise](bool ok, const nlohmann::json& v) {
      promise->set_value({ok, v});
    });
    EXPECT_TRUE(known) << name;
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not answer";
      return {};
    }
    return future.get();
  }

  // The page's usual arguments plus the command's own.
  nlohmann::json args(nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json a = {{"gatewayUrl", gw_.url()}, {"token", "tok-123"}};
    a.update(extra);
    return a;
  }

  // The request's header lines but those curl always adds (Host, Accept).
  static std::vector<std::pair<std::string, std::string>> own_headers(const RestRecord& r) {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& h : r.headers) {
      if (h.first != "Host" && h.first != "Accept") out.push_back(h);
    }
    return out;
  }

  LogCapture log_{"info"};
  FakeApp app_;
  FakeRestGateway gw_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

}  // namespace peld::testing
