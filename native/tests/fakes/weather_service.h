// The weather service on loopback: one server answers both the geocoding and the forecast
// path with bodies the test sets, and keeps the request targets it saw. It points the
// weather tool at itself through the tests' endpoint variables, for this process and for the
// programs it starts.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace peld::testing {

class FakeWeatherService {
 public:
  FakeWeatherService() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res, const std::string& body) {
      std::lock_guard lk(m_);
      targets_.push_back(req.target);  // path and query as sent
      res.status = status_;
      res.set_content(body, "application/json");
    };
    server_.Get("/v1/search", [=, this](const httplib::Request& q, httplib::Response& r) { handle(q, r, geo_); });
    server_.Get("/v1/forecast", [=, this](const httplib::Request& q, httplib::Response& r) { handle(q, r, forecast_); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string url = "http://127.0.0.1:" + std::to_string(port_);
    setenv("PELD_TEST_WEATHER_GEOCODING_URL", url.c_str(), 1);
    setenv("PELD_TEST_WEATHER_FORECAST_URL", url.c_str(), 1);
  }
  ~FakeWeatherService() {
    server_.stop();
    thread_.join();
  }
  FakeWeatherService(const FakeWeatherService&) = delete;
  FakeWeatherService& operator=(const FakeWeatherService&) = delete;

  void answer(std::string geo, std::string forecast, int status = 200) {
    std::lock_guard lk(m_);
    geo_ = std::move(geo);
    forecast_ = std::move(forecast);
    status_ = status;
    targets_.clear();
  }
  std::vector<std::string> targets() {
    std::lock_guard lk(m_);
    return targets_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex m_;
  std::string geo_, forecast_;
  int status_ = 200;
  std::vector<std::string> targets_;
};

}  // namespace peld::testing
