// Hostile neighbours of the local services: clients that do one thing again and again, as
// fast as the services answer, while a test's signed-in user goes about their work.
#pragma once

#include "gateway.grpc.pb.h"

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace peld::testing {

// `clients` threads, each running `visit(its number)` again and again until stopped, and
// what the visits answered.
class Neighbours {
 public:
  Neighbours(int clients, std::function<std::string(int)> visit) : visit_(std::move(visit)) {
    for (int i = 0; i < clients; ++i) {
      threads_.emplace_back([this, i] {
        while (!stop_) {
          auto seen = visit_(i);
          std::lock_guard lk(m_);
          ++seen_[seen];
          ++visits_;
        }
      });
    }
  }
  ~Neighbours() { stop(); }
  Neighbours(const Neighbours&) = delete;
  Neighbours& operator=(const Neighbours&) = delete;

  // Waits for the visits under way to end.
  void stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  std::map<std::string, int> seen() {
    std::lock_guard lk(m_);
    return seen_;
  }
  int visits() {
    std::lock_guard lk(m_);
    return visits_;
  }
  // "[answer] xN ..." for a failure message.
  std::string described() {
    std::string out;
    for (const auto& [what, n] : seen()) out += "[" + what + "] x" + std::to_string(n) + " ";
    return out;
  }

 private:
  std::function<std::string(int)> visit_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  std::mutex m_;
  std::map<std::string, int> seen_;
  int visits_ = 0;
};

// A client of the gateway on a connection of its own.
inline std::unique_ptr<::gateway::SpeechGateway::Stub> own_gateway_client(int port) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return ::gateway::SpeechGateway::NewStub(
      grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));
}

// A call opened with `token` in its metadata (none when empty) and never started: it holds
// whatever the gateway lets it hold. The first error the gateway sent ("<code>: <message>"),
// or "none".
inline std::string call_never_started(::gateway::SpeechGateway::Stub& stub, const std::string& token) {
  grpc::ClientContext ctx;
  if (!token.empty()) ctx.AddMetadata("authorization", token);
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  auto stream = stub.StreamingSpeech(&ctx);
  ::gateway::SpeechResponse r;
  std::string seen = "none";
  while (stream->Read(&r)) {
    if (r.has_error() && seen == "none") seen = std::to_string(r.error().code()) + ": " + r.error().message();
  }
  stream->Finish();
  return seen;
}

}  // namespace peld::testing
