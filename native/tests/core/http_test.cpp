// The HTTP client's transfers as tasks: what a wait holds, and how quitting ends it.
#include "core/http.h"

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

}  // namespace
}  // namespace peld::testing
