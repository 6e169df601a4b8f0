/*
 * Runs the get_weather tool through execute_local_tool against local fake hosts and compares its
 * result text, error text and request targets. A lookup takes two steps: a geocoding search yields
 * the place's name and coordinates, then a forecast request is built from those coordinates.
 * Replies must be loaded before each call, either with FakeWeatherService's answer() or on a
 * FakeRestGateway that both PELD_TEST_WEATHER_ variables point at. Those variables and the time
 * bound belong to the whole process, so a value set in one test lasts until something writes it
 * again.
 */
#include "gateway/local_tools.h"

#include "core/json_reader.h"
#include "fakes/fake_rest_gateway.h"
#include "fakes/weather_service.h"
#include "support/test_locale.h"
#include "support/peak_memory.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace peld;
using namespace peld::gateway;
using peld::testing::FakeWeatherService;
using peld::testing::run_task;

namespace {

// Targets are compared as whole strings, so the order of these fields is part of what the tests
// fix.
const std::string kCurrent = "&current=temperature_2m,relative_humidity_2m,wind_speed_10m,weather_code";

// std::to_string writes a double with six decimals (22.5 becomes 22.500000) and the int code
// without a point, which the tool's parser requires. It follows the C locale's decimal sign, so
// under a comma locale this helper would produce broken JSON.
std::string forecast(double t, double h, double w, int code) {
  return R"({"latitude":1,"current_units":{"temperature_2m":"°C"},"current":{"time":"2025-03-14T10:00","temperature_2m":)" +
         std::to_string(t) + R"(,"relative_humidity_2m":)" + std::to_string(h) + R"(,"wind_speed_10m":)" +
         std::to_string(w) + R"(,"weather_code":)" + std::to_string(code) + "}}";
}

}  // namespace

TEST(Weather, AnswersAndRequestTargets) {
  FakeWeatherService service;
  // Keys the tool has no use for, such as id and generationtime_ms, must not upset the parse. The
  // latitude has five decimals and is sent with four: 48.85341 becomes 48.8534.
  const std::string paris =
      R"({"results":[{"id":2988507,"name":"Paris","latitude":48.85341,"longitude":2.3488,"country":"France","admin1":"Île-de-France"}],"generationtime_ms":0.5})";
  service.answer(paris, forecast(18.2, 71, 12.4, 3));
  auto r = run_task(execute_local_tool("get_weather", R"({"location":"Paris"})"));
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.result, "Paris, Île-de-France, France: 18°C, Overcast, Wind: 12 km/h, Humidity: 71%");
  EXPECT_EQ(service.targets(), (std::vector<std::string>{
                                   "/v1/search?name=Paris&count=1",
                                   "/v1/forecast?latitude=48.8534&longitude=2.3488" + kCurrent,
                               }));

  // Without admin1 the place is just name and country, with no empty part between the commas. Both
  // 21.5 and 0.5 are ties and go to the even neighbour, 22 and 0.
  service.answer(R"({"results":[{"name":"Berlin","latitude":52.52437,"longitude":13.41053,"country":"Germany"}]})",
                 forecast(21.5, 64, 0.5, 97));
  // The reply is canned, so asking for São Paulo and reading Berlin shows that the printed name
  // comes from the geocoding reply and not from the argument.
  r = run_task(execute_local_tool("get_weather", R"({"location":"São Paulo"})"));
  EXPECT_EQ(r.result, "Berlin, Germany: 22°C, Thunderstorm with hail, Wind: 0 km/h, Humidity: 64%");
  // The ã is escaped as its two UTF-8 bytes and the space as %20, not as a plus sign. The first
  // lookup's two targets must no longer be in the list.
  EXPECT_EQ(service.targets(), (std::vector<std::string>{
                                   "/v1/search?name=S%C3%A3o%20Paulo&count=1",
                                   "/v1/forecast?latitude=52.5244&longitude=13.4105" + kCurrent,
                               }));

  // Rounding goes to the even neighbour on a tie; the place may be the name alone.
  struct Case {
    double t;
    int code;
    std::string want;
  };
  // Wind is 2.5 in each row and prints as 2. A temperature of -0.4 rounds to negative zero and
  // keeps its sign. Codes outside the known set, here 100 and -1, give Unknown instead of an
  // error.
  const std::vector<Case> cases = {
      {22.5, 0, "Oslo: 22°C, Clear sky, Wind: 2 km/h, Humidity: 50%"},
      {-0.4, 1, "Oslo: -0°C, Mainly clear, Wind: 2 km/h, Humidity: 50%"},
      {-3.5, 2, "Oslo: -4°C, Partly cloudy, Wind: 2 km/h, Humidity: 50%"},
      {1, 48, "Oslo: 1°C, Foggy, Wind: 2 km/h, Humidity: 50%"},
      {1, 53, "Oslo: 1°C, Drizzle, Wind: 2 km/h, Humidity: 50%"},
      {1, 57, "Oslo: 1°C, Freezing drizzle, Wind: 2 km/h, Humidity: 50%"},
      {1, 64, "Oslo: 1°C, Rain, Wind: 2 km/h, Humidity: 50%"},
      {1, 66, "Oslo: 1°C, Freezing rain, Wind: 2 km/h, Humidity: 50%"},
      {1, 72, "Oslo: 1°C, Snowfall, Wind: 2 km/h, Humidity: 50%"},
      {1, 77, "Oslo: 1°C, Snow grains, Wind: 2 km/h, Humidity: 50%"},
      {1, 81, "Oslo: 1°C, Rain showers, Wind: 2 km/h, Humidity: 50%"},
      {1, 86, "Oslo: 1°C, Snow showers, Wind: 2 km/h, Humidity: 50%"},
      {1, 95, "Oslo: 1°C, Thunderstorm, Wind: 2 km/h, Humidity: 50%"},
      {1, 100, "Oslo: 1°C, Unknown, Wind: 2 km/h, Humidity: 50%"},
      {1, -1, "Oslo: 1°C, Unknown, Wind: 2 km/h, Humidity: 50%"},
  };
  for (const auto& c : cases) {
    service.answer(R"({"results":[{"name":"Oslo","latitude":59.9,"longitude":10.7}]})", forecast(c.t, 50, 2.5, c.code));
    EXPECT_EQ(run_task(execute_local_tool("get_weather", R"({"location":"Oslo"})")).result, c.want);
  }
}

TEST(Weather, Failures) {
  FakeWeatherService service;
  const std::string oslo = R"({"results":[{"name":"Oslo","latitude":59.9,"longitude":10.7}]})";
  struct Case {
    std::string args, geo, forecast;
    int status;
    std::string error;
    // Shows how far the lookup got: 0 when the argument is refused, 1 when geocoding ends it, 2
    // when the forecast was requested too.
    std::size_t requests;
  };
  // The location is echoed untrimmed, trailing space included. A missing results key and an empty
  // list both mean not found, while a result without latitude fails the parse. The 503 page gives
  // the same parse error as a bad body with status 200. The replace swaps the 16 characters of
  // "weather_code":3 for the same key with 3.0, since the code has to be written as an integer.
  const std::vector<Case> cases = {
      {"{}", "", "", 200, "Location is required", 0},
      {R"({"location":""})", "", "", 200, "Location is required", 0},
      {R"({"location":"Atlantis "})", "{}", "", 200, "Location not found: Atlantis ", 1},
      {R"({"location":"Atlantis"})", R"({"results":[]})", "", 200, "Location not found: Atlantis", 1},
      {R"({"location":"Oslo"})", "<html>busy</html>", "", 503,
       "Failed to parse geocoding response: error decoding response body", 1},
      {R"({"location":"Oslo"})", R"({"results":[{"name":"Oslo","longitude":10.7}]})", "", 200,
       "Failed to parse geocoding response: error decoding response body", 1},
      {R"({"location":"Oslo"})", oslo, "{}", 200, "Failed to parse weather response: error decoding response body", 2},
      {R"({"location":"Oslo"})", oslo, forecast(1, 1, 1, 3).replace(forecast(1, 1, 1, 3).find("\"weather_code\":3"), 16, "\"weather_code\":3.0"),
       200, "Failed to parse weather response: error decoding response body", 2},
      // Nesting past the program's limit where the records read.
      {R"({"location":"Oslo"})", R"({"results":)" + std::string(2'000'000, '['), "", 200,
       "Failed to parse geocoding response: error decoding response body", 1},
      {R"({"location":"Oslo"})", oslo, R"({"current":)" + std::string(2'000'000, '[') + std::string(2'000'000, ']') + "}",
       200, "Failed to parse weather response: error decoding response body", 2},
  };
  for (const auto& c : cases) {
    service.answer(c.geo, c.forecast, c.status);
    auto r = run_task(execute_local_tool("get_weather", c.args));
    EXPECT_EQ(r.result, "") << c.args;
    EXPECT_EQ(r.error, c.error) << c.args;
    EXPECT_EQ(service.targets().size(), c.requests) << c.args;
  }
}

TEST(Weather, NumbersReadAndPrintTheSameUnderACommaDecimalLocale) {
  // The window toolkit switches the C locale to the user's at start-up.
  FakeWeatherService service;
  peld::testing::ScopedLocale comma(peld::testing::kCommaLocale);
  if (!comma.active()) GTEST_SKIP() << comma.skip_reason();
  // Written by hand because forecast() would print decimal commas here. A reader that stopped at
  // the point would take 3.6 as 3 and print 3°C instead of 4°C. The exponent form 1.341053e1 must
  // still come out as 13.4105 in the request.
  service.answer(R"({"results":[{"name":"Berlin","latitude":52.52437,"longitude":1.341053e1,"country":"Germany"}]})",
                 R"({"current":{"temperature_2m":3.6,"relative_humidity_2m":80.5,"wind_speed_10m":12.4,"weather_code":3}})");
  auto r = run_task(execute_local_tool("get_weather", R"({"location":"Berlin"})"));
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.result, "Berlin, Germany: 4°C, Overcast, Wind: 12 km/h, Humidity: 80%");
  EXPECT_EQ(service.targets(), (std::vector<std::string>{
                                   "/v1/search?name=Berlin&count=1",
                                   "/v1/forecast?latitude=52.5244&longitude=13.4105" + kCurrent,
                               }));

  // The reader's numbers and the numbers its error texts quote; a value parsed whole and
  // written out again.
  struct Case {
    std::string text;
    double want;
  };
  // 1e-400 is too small for a double and must read as zero without an error.
  for (const Case& c : std::vector<Case>{{"0.5", 0.5}, {"-12.25e-1", -1.225}, {"6.02E23", 6.02e23}, {"1e-400", 0.0}}) {
    double v = 0;
    // read_json answers nullopt on success and the error text otherwise.
    EXPECT_EQ(peld::json::read_json(c.text, v), std::nullopt) << c.text;
    EXPECT_EQ(v, c.want) << c.text;
  }
  std::string text;
  EXPECT_EQ(peld::json::read_json("2.5", text).value_or(""),
            "invalid type: floating point `2.5`, expected a string at line 1 column 3");
  auto parsed = peld::json::parse_limited(R"([0.25,-1.5e-3,6.02e23,52.52437])");
  ASSERT_TRUE(parsed.value) << parsed.error;
  // Numbers are written in shortest form with a decimal point, so -1.5e-3 returns as -0.0015. A
  // decimal comma would also split one array element into two.
  EXPECT_EQ(parsed.value->dump(), "[0.25,-0.0015,6.02e+23,52.52437]");
}

TEST(Weather, ServiceNotReachable) {
  // A port nothing listens on.
  setenv("PELD_TEST_WEATHER_GEOCODING_URL", "http://127.0.0.1:1", 1);
  setenv("PELD_TEST_WEATHER_FORECAST_URL", "http://127.0.0.1:1", 1);
  auto r = run_task(execute_local_tool("get_weather", R"({"location":"Oslo"})"));
  // rfind with position 0 can match only at the start, so this is a "starts with" check.
  EXPECT_EQ(r.error.rfind("Failed to geocode location: ", 0), 0u) << r.error;
  // Some cause must follow the prefix; its wording is left open.
  EXPECT_GT(r.error.size(), std::string("Failed to geocode location: ").size());

  // Geocoding answers, the forecast host does not.
  FakeWeatherService service;
  service.answer(R"({"results":[{"name":"Oslo","latitude":59.9,"longitude":10.7}]})", "");
  // Written after the service is built, so this is the value in force when the tool runs.
  setenv("PELD_TEST_WEATHER_FORECAST_URL", "http://127.0.0.1:1", 1);
  r = run_task(execute_local_tool("get_weather", R"({"location":"Oslo"})"));
  EXPECT_EQ(r.error.rfind("Failed to fetch weather: ", 0), 0u) << r.error;
}

TEST(Weather, AHostThatNeverAnswersOrBreaksOffIsBoundAndNamed) {
  using peld::testing::CannedReply;
  using peld::testing::FakeRestGateway;
  using peld::testing::RestChunk;
  // Keeps the rows that time out short. The setting outlives this test, hence the reset at the
  // end, which is reached even when an EXPECT fails.
  set_weather_bound_for_tests(std::chrono::milliseconds(500));
  FakeRestGateway host;
  setenv("PELD_TEST_WEATHER_GEOCODING_URL", host.url().c_str(), 1);
  setenv("PELD_TEST_WEATHER_FORECAST_URL", host.url().c_str(), 1);
  CannedReply silent;
  silent.never_answer = true;
  CannedReply oslo;
  oslo.body = R"({"results":[{"name":"Oslo","latitude":59.9,"longitude":10.7}]})";
  // The head, then part of the body, then nothing: cut off, or left hanging past the bound.
  CannedReply cut;
  cut.chunks = std::vector<RestChunk>{{R"({"results":[)", 0}};
  cut.drop = true;
  CannedReply hanging = cut;
  hanging.drop = false;
  hanging.stay_open = true;
  struct Case {
    CannedReply geo, forecast;
    std::string error_start, error_holds;
  };
  // The prefix tells the stage: no reply at all is a failed geocode or fetch, while a body that
  // ends early or stalls is a failed parse. Where geocoding fails, the forecast reply is only a
  // filler.
  const Case cases[] = {
      {silent, oslo, "Failed to geocode location: ", "timed out"},
      {oslo, silent, "Failed to fetch weather: ", "timed out"},
      {cut, oslo, "Failed to parse geocoding response: ", "transfer closed"},
      {hanging, oslo, "Failed to parse geocoding response: ", "timed out"},
      {oslo, cut, "Failed to parse weather response: ", "transfer closed"},
      {oslo, hanging, "Failed to parse weather response: ", "timed out"},
  };
  for (const auto& c : cases) {
    host.set_reply("GET", "/v1/search", c.geo, 1);
    host.set_reply("GET", "/v1/forecast", c.forecast, 1);
    auto r = run_task(execute_local_tool("get_weather", R"({"location":"Oslo"})"));
    EXPECT_EQ(r.result, "");
    EXPECT_EQ(r.error.rfind(c.error_start, 0), 0u) << r.error;
    EXPECT_NE(r.error.find(c.error_holds), std::string::npos) << r.error;
  }
  set_weather_bound_for_tests(std::chrono::seconds(30));
}

TEST(Weather, AHostileHostCannotMakeTheAnswerOrTheProcessLarge) {
  using peld::testing::CannedReply;
  using peld::testing::FakeRestGateway;
  using peld::testing::RestChunk;
  FakeRestGateway host;
  setenv("PELD_TEST_WEATHER_GEOCODING_URL", host.url().c_str(), 1);
  setenv("PELD_TEST_WEATHER_FORECAST_URL", host.url().c_str(), 1);
  // 64 MiB of body, in pieces the host writes again and again without holding them.
  CannedReply flood;
  // The name string is never closed, so the body is not valid JSON either; the size error expected
  // below shows that the limit is reported first.
  flood.chunks = std::vector<RestChunk>{{R"({"results":[{"name":")", 0}, {std::string(64 * 1024, 'x'), 0, 1024}};
  CannedReply oslo;
  oslo.body = R"({"results":[{"name":"Oslo","latitude":59.9,"longitude":10.7}]})";
  struct Case {
    CannedReply geo, forecast;
    std::string error;
  };
  const Case cases[] = {
      {flood, oslo, "Failed to parse geocoding response: Response body too large (over 4 MiB)"},
      {oslo, flood, "Failed to parse weather response: Response body too large (over 4 MiB)"},
  };
  for (const auto& c : cases) {
    host.set_reply("GET", "/v1/search", c.geo, 1);
    host.set_reply("GET", "/v1/forecast", c.forecast, 1);
    // Created after the replies are set, right before the call, so that their setup stays out of
    // the measured growth.
    peld::testing::PeakGrowth peak;
    auto r = run_task(execute_local_tool("get_weather", R"({"location":"Oslo"})"));
    EXPECT_EQ(r.result, "");
    EXPECT_EQ(r.error, c.error);
    if (peak.valid()) {
      // 48 MiB is less than the 64 MiB body, so a client that stored the whole flood before
      // refusing it would fail here.
      EXPECT_LT(peak.kib(), 48 * 1024) << "peak growth in KiB";
    }
  }

  // A reply within the bound whose names run to megabytes: each name is shown cut short.
  const std::string long_name(2'000'000, 'n');
  const std::string long_region = std::string(199, 'r') + "é";  // the cut falls inside "é"
  host.set_reply("GET", "/v1/search",
                 [&] {
                   CannedReply r;
                   r.body = R"({"results":[{"name":")" + long_name + R"(","admin1":")" + long_region +
                            R"(","country":"Norway","latitude":59.9,"longitude":10.7}]})";
                   return r;
                 }(),
                 1);
  host.set_reply("GET", "/v1/forecast",
                 [] {
                   CannedReply r;
                   r.body = forecast(1, 50, 2, 3);
                   return r;
                 }(),
                 1);
  auto r = run_task(execute_local_tool("get_weather", R"({"location":"Oslo"})"));
  EXPECT_EQ(r.error, "");
  // The limit is 200 bytes, not characters. The region is 199 + 2 = 201 bytes, and a cut at 200
  // would split the "é", so the cut moves back to 199 before the ellipsis is added.
  EXPECT_EQ(r.result, std::string(200, 'n') + "…, " + std::string(199, 'r') + "…, Norway: 1°C, Overcast, Wind: 2 km/h, Humidity: 50%");
}
