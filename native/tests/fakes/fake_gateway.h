// A stand-in for the speech gateway: a real gRPC server on 127.0.0.1 that serves
// gateway.SpeechGateway/StreamingSpeech, records what each call carries and plays a script.
//
//   FakeGateway gw(FakeGatewayScript{.steps = {gw_step::wait_stop(), gw_step::llm_chunk("Hi"),
//                                              gw_step::event(9)}});
//   ... open a stream on gw.url() ...
//   gw.wait_until([](auto& calls) { return !calls.empty() && calls[0].half_closed; }, 5s);
//   auto calls = gw.calls();   // authorization metadata and every request, in order
//
// Each call plays the script in force when it began: steps run one after the other; after the
// last one the fake waits for the client to end its half and then ends the call with OK.
#pragma once

#include "gateway.pb.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace grpc {
class Server;
}

namespace peld::testing {

struct FakeGatewayStep {
  enum class Kind {
    WaitStart,        // until the start message has arrived
    WaitStop,         // until the stop message has arrived
    WaitAudio,        // until `count` audio chunks have arrived
    WaitToolResults,  // until `count` tool results have arrived
    Delay,            // pause for `delay`
    Send,             // send `bytes` as one response message
    Close,            // end the call now with `code` and `message`
  };
  Kind kind = Kind::Delay;
  int count = 0;
  std::chrono::milliseconds delay{0};
  std::string bytes;
  int code = 0;
  std::string message;
};

// Builders of script steps.
namespace gw_step {
FakeGatewayStep wait_start();
FakeGatewayStep wait_stop();
FakeGatewayStep wait_audio(int chunks);
FakeGatewayStep wait_tool_results(int results);
FakeGatewayStep delay(std::chrono::milliseconds d);
FakeGatewayStep send(const ::gateway::SpeechResponse& response);
FakeGatewayStep raw(std::string bytes);  // any bytes, also ones that do not decode
FakeGatewayStep transcript(std::string text, std::string raw_text = {}, bool is_final = true, bool is_processed = true);
FakeGatewayStep llm_chunk(std::string full_text, std::string raw_text = {}, bool is_final = true, std::string text = {});
FakeGatewayStep event(int type, std::string details = {});
FakeGatewayStep error(int code, std::string message);
FakeGatewayStep tool_request(std::string request_id, std::string tool_name, std::string arguments_json);
FakeGatewayStep close(int code = 0, std::string message = {});
}  // namespace gw_step

struct FakeGatewayScript {
  int refuse_calls = 0;  // the first N calls (counted since the fake began) are refused
  int refuse_code = 14;  // UNAVAILABLE
  std::string refuse_message = "refused by the fake gateway";
  int silent_calls = 0;  // the first N calls are never answered, not even with headers
  bool read_requests = true;  // false: never reads a request (the client's queue fills up)
  std::vector<FakeGatewayStep> steps = {};
};

// Reads a script from its JSON form (see fake_gateway_main.cpp); throws std::runtime_error.
FakeGatewayScript parse_fake_gateway_script(const nlohmann::json& j);

struct RecordedCall {
  std::optional<std::string> authorization;  // the `authorization` metadata, when sent
  std::string peer;                          // the client's address ("ipv4:127.0.0.1:port")
  std::vector<std::string> raw_requests;     // the bytes of every request, in order
  std::vector<::gateway::SpeechRequest> requests;
  bool refused = false;
  bool half_closed = false;  // the client ended its half
  bool cancelled = false;
  bool finished = false;     // the call is over

  int audio_chunks() const;
  int tool_results() const;
  bool has_start() const;
  bool has_stop() const;
};

class FakeGateway {
 public:
  // Listens on 127.0.0.1 at `port` (0: a port the system chooses).
  explicit FakeGateway(FakeGatewayScript script = {}, int port = 0);
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>"

  // The script for calls that begin from now on.
  void set_script(FakeGatewayScript script);

  // Ends every call and stops listening; start() listens again on the same port.
  void stop();
  void start();

  std::vector<RecordedCall> calls() const;
  size_t call_count() const;
  // Waits until pred(calls) holds; false on time-out.
  bool wait_until(const std::function<bool(const std::vector<RecordedCall>&)>& pred,
                  std::chrono::milliseconds timeout) const;

  // Called (on a gRPC thread) for every request as it arrives; for the standalone program.
  void on_request(std::function<void(size_t call, const ::gateway::SpeechRequest&)> f);
  void on_call(std::function<void(size_t call, const RecordedCall&)> f);

  class Service;
  class Call;

 private:
  friend class Call;
  friend class Service;

  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<RecordedCall> calls_;
  FakeGatewayScript script_;
  std::function<void(size_t, const ::gateway::SpeechRequest&)> on_request_;
  std::function<void(size_t, const RecordedCall&)> on_call_;

  int port_ = 0;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace peld::testing
