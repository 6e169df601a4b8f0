// A fake gateway, a fake application and the streams opened in one test, torn down in the
// order that keeps every receive loop from outliving the application it emits to.
#pragma once

#include "fake_gateway.h"
#include "gateway/client.h"
#include "support/fake_app.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace peld::gateway::testing {

using namespace std::chrono_literals;
using peld::testing::FakeApp;
using peld::testing::FakeGateway;
using peld::testing::FakeGatewayScript;
using peld::testing::RecordedCall;
using peld::testing::run_task;

class GatewayFixture : public ::testing::Test {
 protected:
  void SetUp() override { run_task(clear_gateway_channel_cache()); }

  void TearDown() override {
    if (gw) gw->stop();
    for (auto& s : streams) EXPECT_TRUE(s->loop_end->wait_for(5s)) << "a receive loop did not end";
    run_task(clear_gateway_channel_cache());
  }

  FakeGateway& start_gateway(FakeGatewayScript script = {}) {
    gw = std::make_unique<FakeGateway>(std::move(script));
    return *gw;
  }

  OpenResult open(std::optional<std::string> token = std::nullopt, StreamOptions options = {}) {
    auto r = run_task(open_gateway_stream(gw->url(), std::move(token), app, std::move(options)));
    if (r.stream) streams.push_back(r.stream);
    return r;
  }

  std::shared_ptr<GatewayStream> open_ok(std::optional<std::string> token = std::nullopt, StreamOptions options = {}) {
    auto r = open(std::move(token), std::move(options));
    EXPECT_TRUE(r.ok()) << r.error;
    return r.stream;
  }

  // Waits until call `i` satisfies pred.
  bool wait_call(size_t i, const std::function<bool(const RecordedCall&)>& pred, std::chrono::milliseconds t = 5s) {
    return gw->wait_until([&](const auto& calls) { return calls.size() > i && pred(calls[i]); }, t);
  }

  // Polls for a condition nothing signals (a log line, say).
  static bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  std::vector<std::string> payloads(std::string_view event) {
    std::vector<std::string> out;
    for (const auto& e : app.events_named(event)) out.push_back(e.payload.get<std::string>());
    return out;
  }

  FakeApp app;
  std::unique_ptr<FakeGateway> gw;
  std::vector<std::shared_ptr<GatewayStream>> streams;
};

}  // namespace peld::gateway::testing
