/*
 * Checks how JSON text is read into the argument records of the local tools and the replies of the
 * weather lookups, down to the exact error texts. The readings go through `read_json`, which fills
 * a value and returns an error text or nothing; thin templates turn that into a string or a value
 * so that tables of cases can be compared. The last tests cover limits: how deep records, lists
 * and freely parsed values may nest, and what happens to numbers a double cannot hold.
 */
#include "gateway/tool_args.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace peld::gateway;
using peld::json::read_json;

namespace {

// The reading's error text, or "ok".
template <class T>
std::string outcome(std::string_view text) {
  // The value starts out empty and is thrown away; only the error matters to the callers.
  T out{};
  auto err = read_json(text, out);
  return err ? *err : "ok";
}

template <class T>
T read_ok(std::string_view text) {
  T out{};
  auto err = read_json(text, out);
  // A failure is recorded but does not stop the test, so the caller goes on with whatever was read
  // up to then.
  EXPECT_FALSE(err) << text << " gave " << err.value_or("");
  return out;
}

using Fn = std::function<std::string(std::string_view)>;
// Naming the instantiations once lets the rows of the error table pick a record type with a single
// word.
const Fn weather = outcome<GetWeatherArgs>;
const Fn volume = outcome<SetVolumeArgs>;
const Fn timer = outcome<SetTimerArgs>;
const Fn reminder = outcome<CreateReminderArgs>;
const Fn geo = outcome<GeoResponse>;
const Fn forecast = outcome<WeatherResponse>;

}  // namespace

// Positions follow how far the reader has got, in bytes. In {"location": 5} the wrong integer is
// reported at its last byte, column 14, but in {"location":[1]} the list is refused before its
// bracket is read, at column 12. A repeated key is reported at its closing quote, so in the
// `label` case the wrong type of the second value is never reached. Empty input gives column 0,
// and a line break inside a string counts as column 0 of the next line.
TEST(ToolArgs, ErrorTextsWithTheirPositions) {
  struct Case {
    // A reference is enough because each row names one of the readers above, which live as long as
    // the program.
    const Fn& read;
    std::string text;
    std::string want;
  };
  // Numbers fail in two ways. An integer outside the target's range is an invalid value, such as
  // 3000000000 for an i32. A number with a point or an exponent is a float and so an invalid type,
  // even if it is whole, such as 50.0 or 5e1; -0 and 18446744073709551616, one more than a u64 can
  // hold, are treated as floats too. Values under unknown keys are skipped but must still be
  // valid: {"x":01} and {"x":1e999} are errors.
  const std::vector<Case> cases = {
      {weather, "", "EOF while parsing a value at line 1 column 0"},
      {weather, "  \n ", "EOF while parsing a value at line 2 column 1"},
      {weather, "hello", "expected value at line 1 column 1"},
      {weather, "null", "invalid type: null, expected struct GetWeatherArgs at line 1 column 4"},
      {weather, "\"Paris\"", "invalid type: string \"Paris\", expected struct GetWeatherArgs at line 1 column 7"},
      {weather, "[]", "invalid length 0, expected struct GetWeatherArgs with 1 element at line 1 column 2"},
      {weather, R"({"location": 5})", "invalid type: integer `5`, expected a string at line 1 column 14"},
      {weather, R"({"location":[1]})", "invalid type: sequence, expected a string at line 1 column 12"},
      {weather, R"({"location":{}})", "invalid type: map, expected a string at line 1 column 12"},
      {weather, R"({"location":"Paris","location":"Rome"})", "duplicate field `location` at line 1 column 30"},
      {weather, R"({"location":"Paris"} x)", "trailing characters at line 1 column 22"},
      {weather, R"({"location":"Paris",})", "trailing comma at line 1 column 21"},
      {weather, R"({"location":"Paris" "x":1})", "expected `,` or `}` at line 1 column 21"},
      {weather, R"({"location" "Paris"})", "expected `:` at line 1 column 13"},
      {weather, R"({location:1})", "key must be a string at line 1 column 2"},
      {weather, R"({"location":)", "EOF while parsing a value at line 1 column 12"},
      {weather, R"({"location":"Paris")", "EOF while parsing an object at line 1 column 19"},
      {weather, R"({"location":"Par)", "EOF while parsing a string at line 1 column 16"},
      {weather, R"({"location":nul})", "expected ident at line 1 column 16"},
      {weather, R"({"location":"a\qb"})", "invalid escape at line 1 column 16"},
      {weather, R"({"location":"\ud800x"})", "unexpected end of hex escape at line 1 column 19"},
      {weather, R"({"location":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 19"},
      {weather, R"({"location":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 25"},
      {weather, "{\"location\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {weather, "{\"location\":\"\xff\"}", "invalid unicode code point at line 1 column 14"},
      {weather, R"({"x":01})", "invalid number at line 1 column 7"},
      {weather, R"({"x":1e999})", "number out of range at line 1 column 10"},
      {weather, R"({"x":[1,2,]})", "trailing comma at line 1 column 11"},
      {volume, R"({"mute": true})", "invalid type: boolean `true`, expected a string at line 1 column 13"},
      {volume, R"({"level": 50.5})", "invalid type: floating point `50.5`, expected i32 at line 1 column 14"},
      {volume, R"({"level": 50.0})", "invalid type: floating point `50.0`, expected i32 at line 1 column 14"},
      {volume, R"({"level": 5e1})", "invalid type: floating point `50.0`, expected i32 at line 1 column 13"},
      {volume, R"({"level": 3000000000})", "invalid value: integer `3000000000`, expected i32 at line 1 column 20"},
      {volume, R"({"level": -2147483649})", "invalid value: integer `-2147483649`, expected i32 at line 1 column 21"},
      {volume, R"({"level": -0})", "invalid type: floating point `-0.0`, expected i32 at line 1 column 12"},
      {volume, R"({"level": 18446744073709551616})",
       "invalid type: floating point `18446744073709551616.0`, expected i32 at line 1 column 30"},
      {volume, R"({"level":"50"})", "invalid type: string \"50\", expected i32 at line 1 column 13"},
      {volume, "[50]", "invalid length 1, expected struct SetVolumeArgs with 2 elements at line 1 column 4"},
      {volume, "[50, null, 1]", "trailing characters at line 1 column 12"},
      {volume, "[50, null,]", "trailing comma at line 1 column 11"},
      {volume, "[50 null]", "expected `,` or `]` at line 1 column 5"},
      {volume, "[50, null", "EOF while parsing a list at line 1 column 9"},
      {timer, R"({"minutes": -1})", "invalid value: integer `-1`, expected u64 at line 1 column 14"},
      {timer, R"({"minutes": 1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 15"},
      {timer, R"({"minutes": -0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 14"},
      {timer, R"({"seconds":18446744073709551616})",
       "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 31"},
      {timer, R"({"seconds":"5"})", "invalid type: string \"5\", expected u64 at line 1 column 14"},
      {timer, R"({"label":"a\"b\\c"  ,"label":1})", "duplicate field `label` at line 1 column 28"},
      {reminder, R"(["a","b"])", "invalid length 2, expected struct CreateReminderArgs with 3 elements at line 1 column 9"},
      {geo, R"({"results":[{"name":"x","longitude":1}]})", "missing field `latitude` at line 1 column 38"},
      {geo, R"({"results":[{"latitude":1,"longitude":1}]})", "missing field `name` at line 1 column 40"},
      {geo, R"({"results":{}})", "invalid type: map, expected a sequence at line 1 column 11"},
      {geo, R"({"results":[5]})", "invalid type: integer `5`, expected struct GeoResult at line 1 column 13"},
      {forecast, "{}", "missing field `current` at line 1 column 2"},
      {forecast, R"({"current":{"temperature_2m":1,"weather_code":3}})",
       "missing field `relative_humidity_2m` at line 1 column 48"},
      {forecast,
       R"({"current":{"temperature_2m":1,"relative_humidity_2m":1,"wind_speed_10m":1,"weather_code":3.0}})",
       "invalid type: floating point `3.0`, expected i32 at line 1 column 93"},
      {forecast, R"({"current":{"temperature_2m":null}})", "invalid type: null, expected f64 at line 1 column 33"},
      {forecast, R"({"current":[1,2,3]})", "invalid length 3, expected struct WeatherCurrent with 4 elements at line 1 column 18"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.read(c.text), c.want) << c.text;
  }
}

TEST(ToolArgs, EveryRecordNamesItselfAndItsLength) {
  struct Case {
    // Held by value, unlike in the table above: the rows build their functions on the spot, and a
    // reference would be left dangling once the table is filled.
    Fn read;
    std::string name;
    int fields;
  };
  const std::vector<Case> cases = {
      {outcome<GetWeatherArgs>, "GetWeatherArgs", 1},     {outcome<SetVolumeArgs>, "SetVolumeArgs", 2},
      {outcome<CreateNoteArgs>, "CreateNoteArgs", 2},     {outcome<SearchNotesArgs>, "SearchNotesArgs", 1},
      {outcome<GetSystemInfoArgs>, "GetSystemInfoArgs", 1}, {outcome<CreateReminderArgs>, "CreateReminderArgs", 3},
      {outcome<ListRemindersArgs>, "ListRemindersArgs", 1}, {outcome<SetTimerArgs>, "SetTimerArgs", 3},
      {outcome<OpenMapsArgs>, "OpenMapsArgs", 2},         {outcome<MediaControlArgs>, "MediaControlArgs", 1},
      {outcome<OpenUrlArgs>, "OpenUrlArgs", 1},           {outcome<ShowNotificationArgs>, "ShowNotificationArgs", 2},
      {outcome<OpenApplicationArgs>, "OpenApplicationArgs", 1}, {outcome<GeoResponse>, "GeoResponse", 1},
      {outcome<GeoResult>, "GeoResult", 5},               {outcome<WeatherResponse>, "WeatherResponse", 1},
      {outcome<WeatherCurrent>, "WeatherCurrent", 4},
  };
  for (const auto& c : cases) {
    // The count after the name has to match the number of fields, with the singular for one.
    const std::string length =
        "struct " + c.name + " with " + std::to_string(c.fields) + (c.fields == 1 ? " element" : " elements");
    // An empty list is refused even by records whose fields are all optional, although {} is
    // accepted for those: the list form needs an entry for every field.
    EXPECT_EQ(c.read("[]"), "invalid length 0, expected " + length + " at line 1 column 2");
    EXPECT_EQ(c.read("true"), "invalid type: boolean `true`, expected struct " + c.name + " at line 1 column 4");
  }
}

TEST(ToolArgs, ValuesReadIntoTheRecords) {
  EXPECT_EQ(read_ok<GetWeatherArgs>("{}").location, std::nullopt);
  EXPECT_EQ(read_ok<GetWeatherArgs>(R"({"location":"Paris","unit":"F"})").location, "Paris");
  // A record can also be given as a list, with its values in the order of the fields.
  EXPECT_EQ(read_ok<GetWeatherArgs>(R"(["Paris"])").location, "Paris");
  EXPECT_EQ(read_ok<GetWeatherArgs>(" {\"location\":\"Paris\"}  \n\n ").location, "Paris");
  EXPECT_EQ(read_ok<GetWeatherArgs>(R"({"location":null})").location, std::nullopt);
  // The two halves of a surrogate pair join into one character: 0xD83D gives 0x3D * 0x400 =
  // 0xF400, 0xDE00 adds 0x200, and with 0x10000 on top the result is U+1F600.
  EXPECT_EQ(read_ok<GetWeatherArgs>(R"({"location":"\u00e9\ud83d\ude00\/\"\\"})").location, "é😀/\"\\");
  // Unknown keys are skipped whatever they hold, also repeated and deeply nested.
  std::string deep(5000, '[');
  deep += std::string(5000, ']');
  // The depth limit tested further down does not apply to skipped values: 5000 levels pass here,
  // while a record's own fields stop at 127.
  EXPECT_EQ(read_ok<GetWeatherArgs>(R"({"x":1,"x":{"y":[true,false,null,-1.5e3]},"z":)" + deep + "}").location,
            std::nullopt);

  auto v = read_ok<SetVolumeArgs>("[50, null]");
  EXPECT_EQ(v.level, 50);
  // In the list form null stands for a field that was not given; leaving it out would make the
  // list too short.
  EXPECT_EQ(v.mute, std::nullopt);
  EXPECT_EQ(read_ok<SetVolumeArgs>(R"({"level":-5,"mute":"mute"})").level, -5);
  EXPECT_EQ(read_ok<SetVolumeArgs>(R"({"level":-2147483648})").level, INT32_MIN);

  auto t = read_ok<SetTimerArgs>(R"({"minutes":18446744073709551615,"label":""})");
  // The largest u64 is read exactly, without passing through a double, which could not hold it.
  EXPECT_EQ(t.minutes, UINT64_MAX);
  // An empty string is a value and stays distinct from a missing label.
  EXPECT_EQ(t.label, "");

  auto r = read_ok<CreateReminderArgs>(R"(["n","2025-03-14","L"])");
  EXPECT_EQ(r.name, "n");
  EXPECT_EQ(r.due_date, "2025-03-14");
  EXPECT_EQ(r.list, "L");

  EXPECT_EQ(read_ok<GeoResponse>("{}").results, std::nullopt);
  EXPECT_EQ(read_ok<GeoResponse>(R"({"results":null})").results, std::nullopt);
  // An empty list is present but has no entries, whereas a missing key and null both leave the
  // field unset.
  ASSERT_TRUE(read_ok<GeoResponse>(R"({"results":[]})").results);
  auto g = read_ok<GeoResponse>(
      R"({"generationtime_ms":0.5,"results":[{"id":1,"name":"Paris","country":null,"latitude":48.85,"longitude":2}]})");
  ASSERT_TRUE(g.results && g.results->size() == 1);
  EXPECT_EQ((*g.results)[0].name, "Paris");
  EXPECT_EQ((*g.results)[0].country, std::nullopt);
  // A whole number is accepted for a double. The reverse is not: the error table refuses 3.0 for
  // the integer `weather_code`.
  EXPECT_EQ((*g.results)[0].longitude, 2.0);

  auto w = read_ok<WeatherResponse>(
      R"({"current":{"temperature_2m":21,"relative_humidity_2m":64,"wind_speed_10m":12.4,"weather_code":3}})");
  EXPECT_EQ(w.current.temperature_2m, 21.0);
  EXPECT_EQ(w.current.weather_code, 3);
}

namespace {

// A record that contains a list of itself, so that a text can nest real fields to whatever depth a
// test asks for.
struct Nest {
  std::optional<std::vector<Nest>> inner;
};
// The parameter is unused and only selects the overload for this type. The description is built on
// the first call and kept, so the returned reference stays valid.
const peld::json::Record<Nest>& json_record(const Nest*) {
  static const peld::json::Record<Nest> r{"Nest", {peld::json::field("inner", &Nest::inner)}};
  return r;
}

}  // namespace

TEST(ToolArgs, RecordsAndListsNestAtMost127Deep) {
  // Each level is a record and a list: 63 of them make 126 levels, the record inside 127.
  auto nested = [](int levels) {
    std::string s;
    // Each opening part is ten bytes and ends with the list's bracket, so the bracket of list n
    // sits in column 10 * n, which puts the 64th in column 640.
    for (int i = 0; i < levels; ++i) s += R"({"inner":[)";
    s += "{}";
    for (int i = 0; i < levels; ++i) s += "]}";
    return s;
  };
  Nest n;
  // 63 pairs plus the innermost {} make exactly 127 levels, the deepest text that is still
  // accepted.
  EXPECT_EQ(read_json(nested(63), n), std::nullopt);
  auto err = read_json(nested(64), n);
  ASSERT_TRUE(err);
  // The 128th level is the 64th list, whose bracket is byte 639.
  EXPECT_EQ(*err, "recursion limit exceeded at line 1 column 640");
}

TEST(ToolArgs, NumbersBeyondADoubleEitherWay) {
  // Too large is an error; too small rounds to zero, keeping its sign.
  struct Case {
    std::string text;
    std::optional<double> want;  // nullopt: "number out of range"
  };
  // The limits are tried from both sides. 1.7976931348623157e308 is the largest double and
  // 4.9e-324 the smallest above zero, and both must survive. A zero stays zero whatever its
  // exponent, and a tiny fraction with e-300 underflows although e-300 alone would fit.
  const std::vector<Case> cases = {
      {"1e400", std::nullopt},
      {"-1.8e308", std::nullopt},
      {"1797693134862315900000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000.5",
       std::nullopt},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"0.00000000000000000000000000000000000000000000000000001e-300", 0.0},
      {"0e999999999999999999999", 0.0},
      {"4.9e-324", 4.9e-324},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"52.52437", 52.52437},
  };
  for (const auto& c : cases) {
    // None of the cases expects 42, so a reader that reports success without writing the value is
    // caught.
    double v = 42;
    auto err = read_json(c.text, v);
    if (!c.want) {
      // The column is the length of the text: the whole number is read before it is judged.
      EXPECT_EQ(err.value_or("ok"), "number out of range at line 1 column " + std::to_string(c.text.size())) << c.text;
      continue;
    }
    EXPECT_EQ(err, std::nullopt) << c.text;
    EXPECT_EQ(v, *c.want) << c.text;
    // -0.0 and 0.0 compare as equal, so the sign needs its own check.
    EXPECT_EQ(std::signbit(v), std::signbit(*c.want)) << c.text;
  }
}

TEST(ToolArgs, ParsedValuesNestAsDeepAsRecords) {
  // Outside text parsed whole (a service's reply) is held to the records' depth, with the same
  // error text; brackets inside strings do not count.
  auto nested = [](int levels, const std::string& inside) {
    return std::string(static_cast<std::size_t>(levels), '[') + inside + std::string(static_cast<std::size_t>(levels), ']');
  };
  EXPECT_TRUE(peld::json::parse_limited(nested(127, "1")).value);
  // The escaped quote is the trap here: a scan that took it for the end of the string would count
  // the brackets behind it and go over the limit.
  EXPECT_TRUE(peld::json::parse_limited(nested(127, R"("[[[\"[[{{")")).value);
  auto deep = peld::json::parse_limited(nested(128, "1"));
  EXPECT_FALSE(deep.value);
  // Each bracket is one byte and one level, so the 128th level is also column 128; the number
  // inside adds none.
  EXPECT_EQ(deep.error, "recursion limit exceeded at line 1 column 128");
  // Deep far past any stack, and not even JSON after the limit: refused before it is built.
  auto huge = peld::json::parse_limited("{\"a\":\n" + std::string(2'000'000, '[') + "x");
  EXPECT_EQ(huge.error, "recursion limit exceeded at line 2 column 127");

  Nest n;
  auto nest_text = [](int levels) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += R"({"inner":[)";
    s += "{}";
    for (int i = 0; i < levels; ++i) s += "]}";
    return s;
  };
  // Both readers get the same text, one level too deep, so a change to the limit or the wording in
  // only one of them shows up here.
  EXPECT_EQ(peld::json::parse_limited(nest_text(64)).error, *read_json(nest_text(64), n));
  EXPECT_TRUE(peld::json::parse_limited(nest_text(63)).value);
  // What is not JSON keeps the JSON library's own words.
  EXPECT_NE(peld::json::parse_limited("[1,").error.find("parse error"), std::string::npos);
}
