// The HTTP client's transfers as tasks: what a wait holds, how quitting ends it, and what a
// reply may make it hold.
#include "core/http.h"

#include "support/peak_memory.h"
#include "support/raw_http_host.h"
#include "support/silent_server.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

namespace peld::testing {
namespace {

using namespace std::chrono_literals;

Task<std::string> wait_for_an_answer(std::string url) {
  http::Request req;
  req.url = std::move(url);
  req.timeout_ms = 0;
  req.connect_timeout_ms = 0;
  auto result = co_await http::fetch(std::move(req));
  co_return result ? std::string("answered") : result.error;
}

TEST(HttpTransfers, QuittingEndsATransferThatWouldWaitForever) {
  SilentServer host;
  Runtime rt(1, 1);
  auto ticket = rt.begin_task();
  ASSERT_TRUE(ticket);
  std::promise<std::string> ended;
  auto outcome = ended.get_future();
  asio::co_spawn(ticket->strand, wait_for_an_answer(host.url()),
                 asio::bind_cancellation_slot(ticket->signal->slot(),
                                              [&, id = ticket->id](std::exception_ptr ep, std::string text) {
                                                if (!ep) {
                                                  ended.set_value(text);
                                                } else {
                                                  try {
                                                    std::rethrow_exception(ep);
                                                  } catch (const std::system_error& e) {
                                                    ended.set_value(e.code() == asio::error::operation_aborted
                                                                        ? "aborted"
                                                                        : e.what());
                                                  }
                                                }
                                                rt.end_task(id);
                                              }));
  ASSERT_TRUE(host.wait_for_requests(1, 20s));
  // The task's wait ends at once, the transfer is stopped and its connection closed.
  rt.shutdown(20s);
  ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(outcome.get(), "aborted");
  for (int i = 0; i < 2000 && host.open_connections() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(host.open_connections(), 0);
}

// A plain thread's blocking request with no time limit of its own, to a host that never answers.
std::thread blocking_request_without_time_limit(const std::string& url, std::future<http::Result>& result) {
  auto done = std::make_shared<std::promise<http::Result>>();
  result = done->get_future();
  return std::thread([url, done] {
    http::Request req;
    req.url = url;
    req.timeout_ms = 0;
    done->set_value(http::request(req));
  });
}

TEST(HttpTransfers, ABlockingRequestFromAPlainThreadSeesThePeerGoAway) {
  SilentServer host;
  std::future<http::Result> result;
  std::thread caller = blocking_request_without_time_limit(host.url(), result);
  ASSERT_TRUE(host.wait_for_requests(1, 20s));
  host.hang_up();
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  caller.join();
  auto r = result.get();
  EXPECT_FALSE(r);
  EXPECT_FALSE(r.head);
  EXPECT_FALSE(r.error.empty());
}

TEST(HttpTransfers, QuittingEndsABlockingRequestOfAPlainThread) {
  SilentServer host;
  runtime();  // the program's runtime, whose quitting stops the network thread
  std::future<http::Result> result;
  std::thread caller = blocking_request_without_time_limit(host.url(), result);
  ASSERT_TRUE(host.wait_for_requests(1, 20s));
  // Quitting stops the transfer, and the caller is told instead of waiting for ever.
  runtime().shutdown(std::chrono::seconds(20));
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  caller.join();
  auto r = result.get();
  EXPECT_FALSE(r);
  EXPECT_TRUE(r.cancelled);
  for (int i = 0; i < 2000 && host.open_connections() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(host.open_connections(), 0);
}


// ---- bounds on what a reply may make the client hold ------------------------------------------

constexpr std::size_t kMiB = 1024 * 1024;

http::Result get(const std::string& url, std::size_t max_body_bytes = http::kDefaultMaxBodyBytes,
                 std::string method = "GET", std::size_t* streamed = nullptr) {
  http::Request req;
  req.method = std::move(method);
  req.url = url;
  req.max_body_bytes = max_body_bytes;
  if (streamed) {
    req.on_data = [streamed](std::string_view chunk) {
      *streamed += chunk.size();
      return true;
    };
  }
  return http::request(req);
}

std::string head_without_length() { return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n"; }

TEST(HttpBounds, ABodyStopsAtItsBoundWhetherKeptOrStreamed) {
  // 64 MiB offered without a length, against the default bound of 4 MiB: the transfer stops
  // there, having kept (or handed on) no more than the bound.
  for (bool streaming : {false, true}) {
    SCOPED_TRACE(streaming ? "streamed" : "kept");
    testing::RawHttpHost host({head_without_length(), 64 * kMiB});
    testing::PeakGrowth peak;
    std::size_t streamed = 0;
    auto r = get(host.url(), http::kDefaultMaxBodyBytes, "GET", streaming ? &streamed : nullptr);
    EXPECT_FALSE(r);
    EXPECT_TRUE(r.head);
    EXPECT_EQ(r.error, "Response body too large (over 4 MiB)");
    EXPECT_LE(streamed, http::kDefaultMaxBodyBytes);
    // Keeping all of it would take 64 MiB and more; the bound's own 4 MiB (and the string's
    // growth to it) is what may show, with room for a sanitizer's bookkeeping.
    if (peak.valid()) {
      EXPECT_LT(peak.kib(), 32 * 1024) << "peak growth in KiB";
    }
  }

  // A body of exactly the bound is answered whole; one byte more is not. Other bounds are
  // named in the unit they are given in.
  struct Case {
    std::size_t bound, body;
    std::string error;
  };
  const Case cases[] = {
      {kMiB, kMiB, ""},
      {kMiB, kMiB + 1, "Response body too large (over 1 MiB)"},
      {1536 * 1024, 1536 * 1024 + 1, "Response body too large (over 1536 KiB)"},
      {1000, 1001, "Response body too large (over 1000 bytes)"},
      {0, 1, "Response body too large (over 0 bytes)"},
  };
  for (const auto& c : cases) {
    testing::RawHttpHost host({head_without_length(), c.body});
    auto r = get(host.url(), c.bound);
    EXPECT_EQ(r.error, c.error) << c.bound;
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error;
      EXPECT_EQ(r.response->body.size(), c.body);
    }
  }
}

TEST(HttpBounds, AnAnnouncedLengthPastTheBoundIsRefusedBeforeTheBody) {
  // The host announces the body and then sends nothing: only a refusal from the head itself
  // answers (the request has no time limit; the wait for it below does).
  for (std::string length : {"536870912", "4194305", "99999999999999999999999999"}) {
    SCOPED_TRACE(length);
    testing::RawHttpHost host({"HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\n\r\n", 0, true});
    auto done = std::async(std::launch::async, [&] {
      http::Request req;
      req.url = host.url();
      req.timeout_ms = 0;
      long status = 0;
      req.on_response = [&status](long s, const auto&) { status = s; };
      auto r = http::request(req);
      return std::make_pair(std::move(r), status);
    });
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << "the client waited for the body";
    auto [r, status] = done.get();
    EXPECT_EQ(r.error, "Response body too large (over 4 MiB)");
    EXPECT_TRUE(r.head);
    EXPECT_EQ(status, 200);  // the head was told to the caller all the same
  }
}

TEST(HttpBounds, AHeadPastItsBoundIsNamedSo) {
  const std::string line_200k = "X-Big: " + std::string(200'000, 'a') + "\r\n";
  std::string many_lines;
  for (int i = 0; i < 2'000; ++i) many_lines += "X-Line-" + std::to_string(i) + ": " + std::string(90, 'b') + "\r\n";
  struct Case {
    const char* what;
    std::string head;
  };
  const Case cases[] = {
      {"one header line of 200 kB", "HTTP/1.1 200 OK\r\n" + line_200k + "Content-Length: 2\r\n\r\n"},
      {"a status line of 200 kB", "HTTP/1.1 200 " + std::string(200'000, 'a') + "\r\nContent-Length: 2\r\n\r\n"},
      {"2000 lines of 100 bytes", "HTTP/1.1 200 OK\r\n" + many_lines + "Content-Length: 2\r\n\r\n"},
      {"a 100 Continue before a 200 kB line", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n" + line_200k + "\r\n"},
  };
  for (const auto& c : cases) {
    testing::RawHttpHost host({c.head, 2});
    auto r = get(host.url());
    EXPECT_FALSE(r) << c.what;
    EXPECT_EQ(r.error, "Too large response headers") << c.what;
  }
  // Within the bound, a large head is read as any other.
  testing::RawHttpHost host({"HTTP/1.1 200 OK\r\nX-Big: " + std::string(90'000, 'a') + "\r\nContent-Length: 2\r\n\r\n", 2});
  auto r = get(host.url());
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(http::header_value(*r.response, "x-big").size(), 90'000u);
}

}  // namespace
}  // namespace peld::testing
