/*
 * Runs one named tool on the Mac from a JSON argument text and answers with a result or an error
 * text. execute_local_tool hands the name to run_tool, which matches it exactly and has with_args
 * parse the arguments before a tool that takes them starts. The tools build an AppleScript, run a
 * system program or query the weather service, and turn failures into error text. Both texts are
 * bounded in size on the way out. A timer answers at once, while a spawned task sleeps and
 * notifies later. The shared state is two atomics that tests can change: the weather bound and the
 * length of a timer second.
 */
#include "gateway/local_tools.h"

#include "core/build_settings.h"
#include "core/config.h"
#include "core/http.h"
#include "core/logging.h"
#include "core/text.h"
#include "gateway/program_runner.h"
#include "gateway/tool_args.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>

namespace peld::gateway {

namespace {

spdlog::logger& logger() { return log::target("peld::gateway::local_tools"); }

// The first field is the result and the second the error. A tool fills one of them and leaves the
// other empty.
LocalToolResult ok(std::string text) { return {std::move(text), {}}; }
LocalToolResult fail(std::string text) { return {{}, std::move(text)}; }

// The tools compare their keywords in lower case; only ASCII letters can fold onto the
// ASCII keywords, so folding ASCII is enough to decide a match.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Joins script lines with newlines. The parts are views, often of temporary strings made by
// fmt::format; they stay valid because the text is copied here before the caller's full expression
// ends.
std::string lines(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out += '\n';
    out += p;
  }
  return out;
}

// An argument vector built outside the coroutines (GCC 12 cannot build an initializer list
// of strings inside one).
template <class... A>
std::vector<std::string> argv(const A&... a) {
  return {std::string(a)...};
}

// An argument that is absent and one sent as "" count the same, so the checks for required
// arguments refuse both. Optional arguments use value_or instead, where a sent "" stays "" and
// does not take the default.
bool empty(const std::optional<std::string>& s) { return !s || s->empty(); }

// ---- volume, media and desktop -----------------------------------------------------------

Task<LocalToolResult> set_volume(SetVolumeArgs a) {
  // The mute argument wins over the level: with "mute" or "unmute" a level sent along is ignored.
  // Any other value falls through to setting the level.
  if (a.mute == "unmute") {
    auto r = co_await run_osascript("set volume without output muted");
    co_return r.ok ? ok("Volume unmuted") : fail("Failed to unmute: " + r.text);
  }
  if (a.mute == "mute") {
    auto r = co_await run_osascript("set volume with output muted");
    co_return r.ok ? ok("Volume muted") : fail("Failed to mute: " + r.text);
  }
  // A level out of range is pulled in, not refused: 150 becomes 100 and -5 becomes 0. Without a
  // level the volume goes to 50. The answer names the value used, which can differ from the one
  // asked for.
  const int level = a.level ? std::clamp(*a.level, 0, 100) : 50;
  auto r = co_await run_osascript(fmt::format("set volume output volume {}", level));
  co_return r.ok ? ok(fmt::format("Volume set to {}%", level)) : fail("Failed to set volume: " + r.text);
}

Task<LocalToolResult> get_volume() {
  auto r = co_await run_osascript("output volume of (get volume settings)");
  co_return r.ok ? ok(fmt::format("Current volume: {}%", r.text)) : fail("Failed to get volume: " + r.text);
}

Task<LocalToolResult> media_control(MediaControlArgs a) {
  const std::string action = a.action.value_or("");
  // Matching uses the folded copy, so "Next" works, while the error text repeats the action as it
  // was sent. A missing action reads as "" and ends in that same error.
  const std::string key = lower(action);
  // Both pointers only ever refer to string literals, so they remain valid across the co_await
  // below.
  const char* script;
  const char* label;
  if (key == "play" || key == "pause" || key == "play_pause") {
    script = "tell application \"Music\" to playpause";
    label = "play/pause";
  } else if (key == "next") {
    script = "tell application \"Music\" to next track";
    label = "next track";
  } else if (key == "previous") {
    script = "tell application \"Music\" to previous track";
    label = "previous track";
  } else {
    co_return fail(fmt::format("Unknown action: {}. Use play_pause, next, or previous.", action));
  }
  auto r = co_await run_osascript(script);
  co_return r.ok ? ok(fmt::format("Media: {}", label)) : fail(fmt::format("Failed to {}: {}", label, r.text));
}

Task<LocalToolResult> lock_screen() {
  auto r = co_await run_command("pmset", argv("displaysleepnow"));
  co_return r.ok ? ok("Screen locked") : fail("Failed to lock screen: " + r.text);
}

Task<LocalToolResult> toggle_dark_mode() {
  // Built on the first call and kept, since it takes no arguments. The script flips the setting
  // and then reads it back, so the answer names the mode that is now on.
  static const std::string script = lines({
      R"(tell application "System Events")",
      R"(    tell appearance preferences)",
      R"(        set dark mode to not dark mode)",
      R"(        if dark mode then)",
      R"(            return "Dark mode enabled")",
      R"(        else)",
      R"(            return "Light mode enabled")",
      R"(        end if)",
      R"(    end tell)",
      R"(end tell)",
  });
  auto r = co_await run_osascript(script);
  co_return r.ok ? ok(r.text) : fail("Failed to toggle dark mode: " + r.text);
}

// A program's answer limited to `max_bytes`, marked when it was cut.
std::string limited(const std::string& answer, std::size_t max_bytes) {
  // max_bytes bounds the program's text and not the whole return value: the marker comes on top.
  // With a limit of 2000, an answer of exactly 2000 bytes passes unmarked, and one of 2001 is cut
  // and marked.
  if (answer.size() <= max_bytes) return answer;
  return std::string(text::utf8_prefix(answer, max_bytes)) + "... (truncated)";
}

Task<LocalToolResult> get_clipboard() {
  auto r = co_await run_osascript("the clipboard");
  if (!r.ok) co_return fail("Failed to read clipboard: " + r.text);
  // An empty clipboard gets a sentence of its own, so the reader of the answer can tell it from a
  // missing one.
  if (r.text.empty()) co_return ok("Clipboard is empty");
  co_return ok(limited(r.text, 2000));
}

Task<LocalToolResult> show_notification(ShowNotificationArgs a) {
  if (empty(a.message)) co_return fail("Message is required");
  const std::string title = a.title.value_or("Peld");
  // Both texts stand inside quoted AppleScript literals, where a bare quote would end the literal
  // early, so they are escaped for the script. The answer below uses the message as it was sent.
  auto r = co_await run_osascript(fmt::format(R"(display notification "{}" with title "{}")",
                                              escape_applescript_quotes(*a.message), escape_applescript_quotes(title)));
  co_return r.ok ? ok("Notification shown: " + *a.message) : fail("Failed to show notification: " + r.text);
}

// ---- notes and reminders -------------------------------------------------------------------

Task<LocalToolResult> create_note(CreateNoteArgs a) {
  if (empty(a.title)) co_return fail("Note title is required");
  // Without a body the note repeats its title as the body. The title was checked above, so
  // dereferencing it is valid here.
  const std::string body = a.body.value_or(*a.title);
  // In the lines that go through fmt::format, doubled braces come out as single ones and form the
  // AppleScript record; the single {} pairs are the places to fill. Lines not passed to
  // fmt::format must keep their braces single.
  const std::string script = lines({
      R"(tell application "Notes")",
      fmt::format(R"(    make new note at folder "Notes" with properties {{name:"{}", body:"{}"}})",
                  escape_applescript_quotes(*a.title), escape_applescript_quotes(body)),
      R"(    return "OK")",
      R"(end tell)",
  });
  auto r = co_await run_osascript(script);
  co_return r.ok ? ok("Created note: " + *a.title) : fail("Failed to create note: " + r.text);
}

Task<LocalToolResult> search_notes(SearchNotesArgs a) {
  if (empty(a.query)) co_return fail("Search query is required");
  // Escaped once and used twice, in the name filter and in the script's own "No notes found" text.
  // Only note names are searched, not bodies.
  const std::string q = escape_applescript_quotes(*a.query);
  const std::string script = lines({
      R"(tell application "Notes")",
      R"(set output to "")",
      fmt::format(R"(set matchingNotes to (every note in folder "Notes" whose name contains "{}"))", q),
      R"(repeat with n in matchingNotes)",
      R"(set nName to name of n)",
      R"(set nBody to body of n)",
      R"(if length of nBody > 200 then)",
      R"(set nBody to text 1 thru 200 of nBody & "...")",
      R"(end if)",
      R"(set output to output & "## " & nName & linefeed & nBody & linefeed & linefeed)",
      R"(end repeat)",
      R"(if output is "" then)",
      fmt::format(R"(return "No notes found matching: {}")", q),
      R"(end if)",
      R"(return output)",
      R"(end tell)",
  });
  auto r = co_await run_osascript(script);
  if (!r.ok) co_return fail("Failed to search notes: " + r.text);
  // There are two limits: the script cuts each note body to 200 characters, and this bounds the
  // joined text of all matches to 3000 bytes plus the marker. A search without matches is a
  // success that carries the script's sentence.
  co_return ok(limited(r.text, 3000));
}

Task<LocalToolResult> list_reminders(ListRemindersArgs a) {
  const std::string list = escape_applescript_quotes(a.list.value_or("Reminders"));
  // The due-date line needs the R"x( delimiter because its text contains a parenthesis followed by
  // a quote, which would end a plain R"( literal. The try block lets a reminder whose due date
  // cannot be turned into text still be listed, with rDate left empty.
  const std::string script = lines({
      R"(tell application "Reminders")",
      R"(    set output to "")",
      fmt::format(R"(    set theReminders to (every reminder in list "{}" whose completed is false))", list),
      R"(    repeat with r in theReminders)",
      R"(        set rName to name of r)",
      R"(        set rDate to "")",
      R"(        try)",
      R"x(            set rDate to " (due: " & (due date of r as string) & ")")x",
      R"(        end try)",
      R"(        set output to output & "- " & rName & rDate & linefeed)",
      R"(    end repeat)",
      R"(    if output is "" then)",
      R"(        return "No incomplete reminders")",
      R"(    end if)",
      R"(    return output)",
      R"(end tell)",
  });
  auto r = co_await run_osascript(script);
  co_return r.ok ? ok(r.text) : fail("Failed to list reminders: " + r.text);
}

bool all_digits(const std::string& s) {
  // The empty string is refused explicitly, since all_of is true for an empty range.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Cuts at each space, '-', ':' and 'T' without checking anything: "2025-03-09 14:30" gives "2025",
// "03", "09", "14", "30". Adjacent or trailing separators give empty pieces, which reminder_script
// later refuses where it uses them.
std::vector<std::string> split_due_date(std::string_view due_date) {
  // Starting with one empty piece keeps back() valid from the first character on; empty input
  // therefore returns one empty piece, not none.
  std::vector<std::string> pieces(1);
  for (char c : due_date) {
    if (c == ' ' || c == '-' || c == ':' || c == 'T') {
      pieces.emplace_back();
    } else {
      pieces.back() += c;
    }
  }
  return pieces;
}

namespace {

// The create-reminder script, or nullopt when the due date is not of the form it takes.
std::optional<std::string> reminder_script(const CreateReminderArgs& a) {
  const std::string list = escape_applescript_quotes(a.list.value_or("Reminders"));
  // The name is dereferenced unchecked, so the caller must have made sure that it is there.
  const std::string name = escape_applescript_quotes(*a.name);
  if (!a.due_date) {
    return lines({
        R"(tell application "Reminders")",
        fmt::format(R"(    set targetList to list "{}")", list),
        fmt::format(R"(    make new reminder in targetList with properties {{name:"{}"}})", name),
        R"(    return "OK")",
        R"(end tell)",
    });
  }
  auto p = split_due_date(*a.due_date);
  // Year, month and day are required. A due date sent as "" gives a single piece and is refused
  // here, unlike an absent one, which took the branch above.
  if (p.size() < 3) return std::nullopt;
  // A date alone is due at 9:00, and an hour alone falls on the full hour. Pieces after the fifth
  // are ignored, so "2025-03-09T14:30:45" is due at 14:30:00.
  const std::string hours = p.size() > 3 ? p[3] : "9";
  const std::string minutes = p.size() > 4 ? p[4] : "0";
  // The pieces go into the script bare, outside any quotes, so anything but digits would become
  // script code. This also catches a trailing space: "2025-03-09 " has an empty fourth piece as
  // its hour.
  if (!all_digits(p[0]) || !all_digits(p[1]) || !all_digits(p[2]) || !all_digits(hours) || !all_digits(minutes)) {
    return std::nullopt;
  }
  // The day goes to 1 before year and month change, so a date made on the 31st (or on
  // 29 February) cannot roll over into the next month when the new month is shorter.
  return lines({
      R"(tell application "Reminders")",
      fmt::format(R"(    set targetList to list "{}")", list),
      R"(    set dueDate to current date)",
      R"(    set day of dueDate to 1)",
      fmt::format("    set year of dueDate to {}", p[0]),
      fmt::format("    set month of dueDate to {}", p[1]),
      fmt::format("    set day of dueDate to {}", p[2]),
      fmt::format("    set hours of dueDate to {}", hours),
      fmt::format("    set minutes of dueDate to {}", minutes),
      R"(    set seconds of dueDate to 0)",
      fmt::format(R"(    make new reminder in targetList with properties {{name:"{}", due date:dueDate}})", name),
      R"(    return "OK")",
      R"(end tell)",
  });
}

Task<LocalToolResult> create_reminder(CreateReminderArgs a) {
  // Must come before reminder_script, which dereferences the name.
  if (empty(a.name)) co_return fail("Reminder name is required");
  auto script = reminder_script(a);
  if (!script) co_return fail("Invalid due_date format. Use YYYY-MM-DD or YYYY-MM-DD HH:MM");
  auto r = co_await run_osascript(*script);
  if (!r.ok) co_return fail("Failed to create reminder: " + r.text);
  std::string answer = "Created reminder: " + *a.name;
  if (a.due_date) answer += fmt::format(" (due: {})", *a.due_date);
  co_return ok(answer);
}

// ---- system information and opening --------------------------------------------------------

Task<LocalToolResult> get_system_info(GetSystemInfoArgs a) {
  const std::string type = lower(a.info_type.value_or("all"));
  const bool all = type == "all";
  // Each section adds its line only when its program succeeded, so with "all" one failure leaves
  // out that line and the rest is still answered.
  std::vector<std::string> parts;
  if (all || type == "battery") {
    auto r = co_await run_command("pmset", argv("-g", "batt"));
    if (r.ok) {
      // Walks the output line by line and takes the first line with a percent sign. The views
      // point into r.text, so r must live until the line has been decoded.
      std::string_view rest = r.text;
      while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find('%') != std::string_view::npos) {
          parts.push_back("Battery: " + decode_output(line));
          break;
        }
      }
    }
  }
  if (all || type == "time") {
    auto r = co_await run_command("date", argv("+%Y-%m-%d %H:%M:%S %Z"));
    if (r.ok) parts.push_back("Time: " + r.text);
  }
  if (all || type == "wifi") {
    auto r = co_await run_command("networksetup", argv("-getairportnetwork", "en0"));
    if (r.ok) {
      constexpr std::string_view kPrefix = "Current Wi-Fi Network: ";
      std::string_view network = r.text;
      // When the expected prefix is missing, the program's whole text is shown instead of a
      // network name.
      if (network.starts_with(kPrefix)) network.remove_prefix(kPrefix.size());
      parts.push_back("Wi-Fi: " + std::string(network));
    }
  }
  // Reached when every requested program failed and also for an unknown info type, which matches
  // no section. Both count as a success with this sentence, not as an error.
  if (parts.empty()) co_return ok("Could not retrieve system info");
  std::string answer = parts[0];
  for (std::size_t i = 1; i < parts.size(); ++i) answer += "\n" + parts[i];
  co_return ok(answer);
}

Task<LocalToolResult> open_application(OpenApplicationArgs a) {
  if (empty(a.name)) co_return fail("Application name is required");
  auto r = co_await run_command("open", argv("-a", *a.name));
  co_return r.ok ? ok("Opened " + *a.name) : fail(fmt::format("Failed to open {}: {}", *a.name, r.text));
}

Task<LocalToolResult> open_url(OpenUrlArgs a) {
  if (empty(a.url)) co_return fail("URL is required");
  // The test is case-sensitive and looks at the start only. It keeps file paths and other URL
  // schemes from reaching the open program, and a text that passes cannot begin with a dash and be
  // read as an option.
  if (!a.url->starts_with("http://") && !a.url->starts_with("https://")) {
    co_return fail("Only http:// and https:// URLs are allowed");
  }
  auto r = co_await run_command("open", argv(*a.url));
  co_return r.ok ? ok("Opened " + *a.url) : fail("Failed to open URL: " + r.text);
}

Task<LocalToolResult> open_maps(OpenMapsArgs a) {
  const std::string query = a.query.value_or("");
  const std::string destination = a.destination.value_or("");
  if (query.empty() && destination.empty()) co_return fail("Either query or destination is required");
  // A destination wins when both are given, and the answer below makes the same choice. Encoding
  // keeps spaces and '&' inside the one parameter.
  const std::string url = !destination.empty() ? "maps://?daddr=" + http::url_encode(destination)
                                               : "maps://?q=" + http::url_encode(query);
  auto r = co_await run_command("open", argv(url));
  if (!r.ok) co_return fail("Failed to open Maps: " + r.text);
  co_return ok(!destination.empty() ? "Opened directions to: " + destination : "Searching Maps for: " + query);
}

// ---- weather ---------------------------------------------------------------------------------

const char* weather_condition(std::int32_t code) {
  if (code == 0) return "Clear sky";
  if (code == 1) return "Mainly clear";
  if (code == 2) return "Partly cloudy";
  if (code == 3) return "Overcast";
  if (code == 45 || code == 48) return "Foggy";
  if (code >= 51 && code <= 55) return "Drizzle";
  if (code == 56 || code == 57) return "Freezing drizzle";
  if (code >= 61 && code <= 65) return "Rain";
  if (code == 66 || code == 67) return "Freezing rain";
  if (code >= 71 && code <= 75) return "Snowfall";
  if (code == 77) return "Snow grains";
  if (code >= 80 && code <= 82) return "Rain showers";
  if (code == 85 || code == 86) return "Snow showers";
  if (code == 95) return "Thunderstorm";
  if (code >= 96 && code <= 99) return "Thunderstorm with hail";
  return "Unknown";
}

// Kept as a bare tick count of Clock so that it can be atomic. Each request reads it anew, and
// get_weather makes two requests in turn, so a lookup can take up to twice this bound.
std::atomic<Clock::duration::rep> g_weather_bound{
    std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(30)).count()};

// One GET, bounded as a whole: a host that never answers must not hold the tool for ever. Its
// body is bounded by the client's default (a few MiB, far above any reply of the service).
Task<http::Result> weather_get(std::string url) {
  http::Request req;
  req.url = std::move(url);
  req.timeout_ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration(g_weather_bound.load())).count());
  req.connect_timeout_ms = 0;  // within the whole bound
  co_return co_await http::fetch(std::move(req));
}

// What the HTTP client reports for a body that does not fit the record.
constexpr const char* kDecodeFailure = "error decoding response body";

// A name of the geocoding reply as the answer shows it. Place names are short; a third
// party's megabytes of name must not become the answer's text.
constexpr std::size_t kMaxPlacePartBytes = 200;
std::string place_part(std::string_view name) {
  if (name.size() <= kMaxPlacePartBytes) return std::string(name);
  // The ellipsis is added after the cut, so a shortened part can be a few bytes longer than the
  // limit.
  return std::string(text::utf8_prefix(name, kMaxPlacePartBytes)) + "…";
}

Task<LocalToolResult> get_weather(GetWeatherArgs a) {
  if (empty(a.location)) co_return fail("Location is required");
  const std::string geocoding = config::test_endpoint("WEATHER_GEOCODING_URL", build::kWeatherGeocodingUrl);
  const std::string forecast = config::test_endpoint("WEATHER_FORECAST_URL", build::kWeatherForecastUrl);

  const std::string geo_url = fmt::format("{}/v1/search?name={}&count=1", geocoding, http::url_encode(*a.location));
  // The first of two dependent requests: the forecast takes coordinates, so the place name has to
  // be resolved first.
  auto geo = co_await weather_get(geo_url);
  // A reply whose head came but whose body broke off or ran out of time is a body that
  // cannot be read, not an unanswered request.
  if (!geo && geo.head) co_return fail("Failed to parse geocoding response: " + geo.error);
  if (!geo) co_return fail("Failed to geocode location: " + geo.error);
  GeoResponse places;
  // read_json returns a value that tests true on failure. Its details are dropped here in favour
  // of the fixed decode text.
  if (json::read_json(geo.response->body, places)) {
    co_return fail(std::string("Failed to parse geocoding response: ") + kDecodeFailure);
  }
  // No match can show in two ways, as a reply without a results field or as an empty list. Past
  // this line front() is valid.
  if (!places.results || places.results->empty()) co_return fail("Location not found: " + *a.location);
  // A reference into places, which therefore has to stay alive until the forecast URL is built.
  const GeoResult& place = places.results->front();
  std::string where = place_part(place.name);
  if (place.admin1) where += ", " + place_part(*place.admin1);
  if (place.country) where += ", " + place_part(*place.country);

  // Coordinates are rounded to four decimals, so 52.52437 is sent as 52.5244.
  const std::string forecast_url = fmt::format(
      "{}/v1/forecast?latitude={:.4f}&longitude={:.4f}"
      "&current=temperature_2m,relative_humidity_2m,wind_speed_10m,weather_code",
      forecast, place.latitude, place.longitude);
  auto wx = co_await weather_get(forecast_url);
  if (!wx && wx.head) co_return fail("Failed to parse weather response: " + wx.error);
  if (!wx) co_return fail("Failed to fetch weather: " + wx.error);
  WeatherResponse weather;
  if (json::read_json(wx.response->body, weather)) {
    co_return fail(std::string("Failed to parse weather response: ") + kDecodeFailure);
  }
  const auto& c = weather.current;
  // The figures are rounded to whole numbers, so 21.6 degrees shows as 22°C.
  co_return ok(fmt::format("{}: {:.0f}°C, {}, Wind: {:.0f} km/h, Humidity: {:.0f}%", where, c.temperature_2m,
                           weather_condition(c.weather_code), c.wind_speed_10m, c.relative_humidity_2m));
}

// ---- timer -----------------------------------------------------------------------------------

std::atomic<Clock::duration::rep> g_timer_second{
    std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count()};

// Takes its strings by value because it is spawned: it runs on long after set_timer has returned
// and its locals are gone.
Task<void> run_timer(std::string description, std::string label, std::uint64_t duration_seconds) {
  // The product cannot overflow for a duration that set_timer accepted, since it compared the
  // duration with the ticks left on the clock.
  co_await sleep_for(Clock::duration(g_timer_second.load()) * static_cast<Clock::duration::rep>(duration_seconds));
  const std::string message = fmt::format("Your {} timer is done!", description);
  auto r = co_await run_osascript(fmt::format(R"(display notification "{}" with title "{}" sound name "Glass")",
                                              escape_applescript_quotes(message), escape_applescript_quotes(label)));
  // The tool's answer went out when the timer was set, so a failure at this point can only be
  // logged.
  if (!r.ok) logger().error("Timer notification failed: {}", r.text);
}

// Checks the duration, starts the waiting task and answers without waiting. It is a plain function
// and not a coroutine, which is why run_tool wraps it in a lambda.
LocalToolResult set_timer(SetTimerArgs a) {
  const std::uint64_t minutes = a.minutes.value_or(0), seconds = a.seconds.value_or(0);
  // The runtime's clock counts in nanoseconds from boot: a wait must end before it overflows.
  const auto second = Clock::duration(g_timer_second.load());
  // How many timer seconds fit between now and the clock's last time point. Using at least one
  // tick avoids a division by zero when a test sets the second to nothing.
  const auto room = (Clock::time_point::max() - Clock::now()) / std::max(second, Clock::duration(1));
  const auto limit = static_cast<std::uint64_t>(room);
  std::uint64_t duration = 0;
  // Tested before multiplying and adding, because unsigned arithmetic wraps silently:
  // 307445734561825861 minutes would otherwise turn into a timer of 44 seconds. The first test
  // protects the product, the second the sum.
  if (minutes > std::numeric_limits<std::uint64_t>::max() / 60 ||
      minutes * 60 > std::numeric_limits<std::uint64_t>::max() - seconds) {
    return fail("Timer duration is too long");
  }
  duration = minutes * 60 + seconds;
  if (duration == 0) return fail("Timer duration must be greater than 0");
  // A duration equal to the limit is refused too, which leaves a timer second of slack for the
  // time that passes before run_timer begins to sleep.
  if (duration >= limit) return fail("Timer duration is too long");
  const std::string label = a.label.value_or("Timer");
  // Names only the parts that are not zero: 1 and 30 give "1 minute(s) and 30 second(s)", 0 and 90
  // give "90 second(s)". It cannot stay empty, as a total of zero was refused above.
  std::string description;
  if (minutes != 0) description = fmt::format("{} minute(s)", minutes);
  if (seconds != 0) description += fmt::format("{}{} second(s)", description.empty() ? "" : " and ", seconds);
  spawn(run_timer(description, label, duration));
  return ok(fmt::format("Timer set for {}: {}", description, label));
}

// ---- dispatch --------------------------------------------------------------------------------

template <class Args, class Tool>
Task<LocalToolResult> with_args(const std::string& arguments_json, Tool tool) {
  // Parsing comes first, so malformed arguments end the call before the tool has done anything.
  // The JSON text is held by reference and must outlive this coroutine; run_tool awaits it at
  // once, which ensures that.
  Args args;
  if (auto err = json::read_json(arguments_json, args)) co_return fail("Invalid args: " + *err);
  co_return co_await tool(std::move(args));
}

}  // namespace

void set_timer_second_for_tests(Clock::duration second) { g_timer_second = second.count(); }

void set_weather_bound_for_tests(Clock::duration bound) { g_weather_bound = bound.count(); }

namespace {

// A text the answer cannot carry whole: cut at a character boundary, with a line saying so.
std::string bounded(std::string text) {
  if (text.size() <= kMaxAnswerBytes) return text;
  const std::string note =
      fmt::format("\n[answer cut: it was {} bytes, a tool answers at most {}]", text.size(), kMaxAnswerBytes);
  // The note's length is taken off before the cut, so text and note together stay within
  // kMaxAnswerBytes. That constant must be larger than the note, or the unsigned subtraction would
  // wrap.
  std::string out(text::utf8_prefix(text, kMaxAnswerBytes - note.size()));
  out += note;
  return out;
}

// The names are compared exactly, including case. Tools called without with_args never look at the
// JSON, so malformed arguments do not make them fail. The reference parameters refer to strings in
// the frame of execute_local_tool, which waits for this coroutine.
Task<LocalToolResult> run_tool(const std::string& tool_name, const std::string& arguments_json) {
  const std::string& n = tool_name;
  const std::string& j = arguments_json;
  if (n == "get_weather") co_return co_await with_args<GetWeatherArgs>(j, get_weather);
  if (n == "set_timer") {
    // The lambda captures nothing, so its coroutine depends on no closure object that could be
    // gone when it resumes.
    co_return co_await with_args<SetTimerArgs>(j, [](SetTimerArgs a) -> Task<LocalToolResult> {
      co_return set_timer(std::move(a));
    });
  }
  if (n == "set_volume") co_return co_await with_args<SetVolumeArgs>(j, set_volume);
  if (n == "get_volume") co_return co_await get_volume();
  if (n == "media_control") co_return co_await with_args<MediaControlArgs>(j, media_control);
  if (n == "lock_screen") co_return co_await lock_screen();
  if (n == "toggle_dark_mode") co_return co_await toggle_dark_mode();
  if (n == "get_clipboard") co_return co_await get_clipboard();
  if (n == "show_notification") co_return co_await with_args<ShowNotificationArgs>(j, show_notification);
  if (n == "create_note") co_return co_await with_args<CreateNoteArgs>(j, create_note);
  if (n == "search_notes") co_return co_await with_args<SearchNotesArgs>(j, search_notes);
  if (n == "list_reminders") co_return co_await with_args<ListRemindersArgs>(j, list_reminders);
  if (n == "create_reminder") co_return co_await with_args<CreateReminderArgs>(j, create_reminder);
  if (n == "get_system_info") co_return co_await with_args<GetSystemInfoArgs>(j, get_system_info);
  if (n == "open_application") co_return co_await with_args<OpenApplicationArgs>(j, open_application);
  if (n == "open_url") co_return co_await with_args<OpenUrlArgs>(j, open_url);
  if (n == "open_maps") co_return co_await with_args<OpenMapsArgs>(j, open_maps);
  co_return fail("Unknown local tool: " + tool_name);
}

}  // namespace

Task<LocalToolResult> execute_local_tool(std::string tool_name, std::string arguments_json) {
  logger().info("Executing local tool: {} with args: {}", tool_name, arguments_json);
  auto answer = co_await run_tool(tool_name, arguments_json);
  // Error texts are bounded as well as results, since they can carry a program's output or an
  // argument back. The empty one of the two passes through unchanged.
  co_return LocalToolResult{bounded(std::move(answer.result)), bounded(std::move(answer.error))};
}

}  // namespace peld::gateway
