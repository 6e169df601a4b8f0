/*
 * Tests execute_local_tool, which takes a tool's name and its arguments as JSON text, runs system
 * programs and returns a result or an error. Fake programs put first on PATH record each call and
 * print prepared answers, so a test compares the exact argument vectors as well as the returned
 * text. Most tools are covered by tables of cases run through LocalTools::check; timers, oversized
 * output, stuck programs and absent programs have tests of their own. Timer and run-time limits
 * are shortened through process-wide test hooks, which each test that depends on them sets first.
 */
#include "gateway/local_tools.h"

#include "core/text.h"
#include "fake_programs.h"
#include "gateway/program_runner.h"
#include "support/log_capture.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace peld;
using namespace peld::gateway;
using peld::testing::FakePrograms;
using peld::testing::LogCapture;
using peld::testing::run_task;

namespace {

using Calls = std::vector<std::vector<std::string>>;

// What one fake program does when it is run: the text for standard output and standard error, and
// its exit code.
struct Answer {
  std::string program;
  std::string out;
  std::string err = "";
  int code = 0;
};

// One tool call and what must come of it. `args` is raw JSON text, so malformed input can be given
// too. An empty `calls` demands that no program was run, which is how the tables show that bad
// input is refused beforehand.
struct Case {
  std::string tool;
  std::string args;
  std::vector<Answer> answers;  // programs not named answer nothing with exit code 0
  Calls calls;                  // what was run, in order
  std::string result;
  std::string error = "";
};

const char* kPrograms[] = {"osascript", "pmset", "date", "networksetup", "open"};

class LocalTools : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : kPrograms) fakes_.add(p);
  }

  // Runs the cases one after another against the same fakes. Result, error and calls are compared
  // in full, so an error case must also leave the result empty.
  void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.tool + " " + c.args);
      fakes_.clear_calls();
      // Every program is reset to silence and exit code 0 first; otherwise a failure prepared for
      // one case would carry over into the next. This does not remove a signal set with die_by.
      for (const char* p : kPrograms) fakes_.answer(p, "");
      for (const auto& a : c.answers) fakes_.answer(a.program, a.out, a.err, a.code);
      auto r = run_task(execute_local_tool(c.tool, c.args));
      EXPECT_EQ(r.result, c.result);
      EXPECT_EQ(r.error, c.error);
      EXPECT_EQ(fakes_.calls(), c.calls);
    }
  }

  FakePrograms fakes_;
};

// The call expected for an AppleScript: the whole script is one argument after -e, line breaks
// included.
Calls script(const std::string& s) { return {{"osascript", "-e", s}}; }
// A failure that also prints "ignored" on standard output, so a tool that took its message from
// there would be caught. The line break added to `err` does not appear in the expected errors: the
// runner's text is trimmed.
Answer failing(const std::string& program, const std::string& err = "execution error: it broke (-1728)") {
  return {program, "ignored", err + "\n", 1};
}

// Compared character for character with the recorded argument, so the indentation counts.
const std::string kDarkMode =
    "tell application \"System Events\"\n"
    "    tell appearance preferences\n"
    "        set dark mode to not dark mode\n"
    "        if dark mode then\n"
    "            return \"Dark mode enabled\"\n"
    "        else\n"
    "            return \"Light mode enabled\"\n"
    "        end if\n"
    "    end tell\n"
    "end tell";

}  // namespace

// Volume levels are clamped to 0..100 (150 gives 100, -5 gives 0) and default to 50. Only the
// exact words "mute" and "unmute" act on muting, and they win over a level; "true" or "Mute" falls
// through to the level. Media actions ignore case, but an unknown one is quoted back as it was
// written. Tools without parameters do not parse their arguments, so "not json at all" and "[1,2]"
// are accepted.
TEST_F(LocalTools, VolumeMediaAndDesktop) {
  // The form of a failed run: the program's name, " error: ", then its standard error.
  const std::string broke = "osascript error: execution error: it broke (-1728)";
  // The clipboard limit is 2000 bytes, not characters. With 1999 letters and a two-byte "é" the
  // text has 2001 bytes; a cut at 2000 would split the "é", so it falls back to 1999. Quotes and
  // backslashes are escaped for the script, while the answer shows the message as it was given. A
  // missing title becomes "Peld", but an empty one stays empty. The column in a JSON error is that
  // of the value's last character: `true` ends at 13.
  check({
      {"set_volume", R"({"level":150})", {}, script("set volume output volume 100"), "Volume set to 100%"},
      {"set_volume", R"({"level":-5})", {}, script("set volume output volume 0"), "Volume set to 0%"},
      {"set_volume", "{}", {}, script("set volume output volume 50"), "Volume set to 50%"},
      {"set_volume", R"({"mute":"true","level":30})", {}, script("set volume output volume 30"), "Volume set to 30%"},
      {"set_volume", R"({"mute":"Mute"})", {}, script("set volume output volume 50"), "Volume set to 50%"},
      {"set_volume", R"({"mute":"mute","level":10})", {}, script("set volume with output muted"), "Volume muted"},
      {"set_volume", R"({"mute":"unmute"})", {}, script("set volume without output muted"), "Volume unmuted"},
      {"set_volume", R"({"mute": true})", {}, {}, "",
       "Invalid args: invalid type: boolean `true`, expected a string at line 1 column 13"},
      {"set_volume", R"({"level":7})", {failing("osascript")}, script("set volume output volume 7"), "",
       "Failed to set volume: " + broke},
      {"set_volume", R"({"mute":"mute"})", {failing("osascript")}, script("set volume with output muted"), "",
       "Failed to mute: " + broke},
      {"set_volume", R"({"mute":"unmute"})", {failing("osascript")}, script("set volume without output muted"), "",
       "Failed to unmute: " + broke},
      {"get_volume", "not json at all", {{"osascript", "37\n"}}, script("output volume of (get volume settings)"),
       "Current volume: 37%"},
      {"get_volume", "", {failing("osascript")}, script("output volume of (get volume settings)"), "",
       "Failed to get volume: " + broke},
      {"media_control", R"({"action":"NEXT"})", {}, script("tell application \"Music\" to next track"),
       "Media: next track"},
      {"media_control", R"({"action":"previous"})", {}, script("tell application \"Music\" to previous track"),
       "Media: previous track"},
      {"media_control", R"({"action":"Play"})", {}, script("tell application \"Music\" to playpause"),
       "Media: play/pause"},
      {"media_control", R"({"action":"pause"})", {}, script("tell application \"Music\" to playpause"),
       "Media: play/pause"},
      {"media_control", R"({"action":"play_pause"})", {failing("osascript")},
       script("tell application \"Music\" to playpause"), "", "Failed to play/pause: " + broke},
      {"media_control", R"({"action":"Stop"})", {}, {}, "", "Unknown action: Stop. Use play_pause, next, or previous."},
      {"media_control", "{}", {}, {}, "", "Unknown action: . Use play_pause, next, or previous."},
      {"lock_screen", "[1,2]", {{"pmset", "whatever it prints"}}, {{"pmset", "displaysleepnow"}}, "Screen locked"},
      {"lock_screen", "{}", {failing("pmset", "not allowed")}, {{"pmset", "displaysleepnow"}}, "",
       "Failed to lock screen: pmset error: not allowed"},
      {"toggle_dark_mode", "", {{"osascript", "Dark mode enabled\n"}}, script(kDarkMode), "Dark mode enabled"},
      {"toggle_dark_mode", "", {}, script(kDarkMode), ""},
      {"toggle_dark_mode", "", {failing("osascript")}, script(kDarkMode), "", "Failed to toggle dark mode: " + broke},
      {"get_clipboard", "", {{"osascript", "  copied text \n"}}, script("the clipboard"), "copied text"},
      {"get_clipboard", "", {{"osascript", " \n\n  \n"}}, script("the clipboard"), "Clipboard is empty"},
      {"get_clipboard", "", {{"osascript", std::string(2000, 'a')}}, script("the clipboard"), std::string(2000, 'a')},
      {"get_clipboard", "", {{"osascript", std::string(2001, 'a')}}, script("the clipboard"),
       std::string(2000, 'a') + "... (truncated)"},
      {"get_clipboard", "", {{"osascript", std::string(1999, 'a') + "é"}}, script("the clipboard"),
       std::string(1999, 'a') + "... (truncated)"},
      {"get_clipboard", "", {failing("osascript")}, script("the clipboard"), "", "Failed to read clipboard: " + broke},
      {"show_notification", R"({"message":"He said \"hi\" in C:\\tmp\\"})", {},
       script(R"(display notification "He said \"hi\" in C:\\tmp\\" with title "Peld")"),
       R"(Notification shown: He said "hi" in C:\tmp\)"},
      {"show_notification", R"({"message":"m","title":""})", {}, script(R"(display notification "m" with title "")"),
       "Notification shown: m"},
      {"show_notification", R"({"message":"m","title":"A \"b\""})", {},
       script(R"(display notification "m" with title "A \"b\"")"), "Notification shown: m"},
      {"show_notification", R"({"title":"t"})", {}, {}, "", "Message is required"},
      {"show_notification", R"({"message":""})", {}, {}, "", "Message is required"},
      {"show_notification", R"({"message":"m"})", {failing("osascript")},
       script(R"(display notification "m" with title "Peld")"), "", "Failed to show notification: " + broke},
  });
}

namespace {

// The expected script for a new note. Both texts are pasted in as they are, so a case must pass
// them already escaped for AppleScript.
std::string note_script(const std::string& title, const std::string& body) {
  return "tell application \"Notes\"\n"
         "    make new note at folder \"Notes\" with properties {name:\"" +
         title + "\", body:\"" + body +
         "\"}\n"
         "    return \"OK\"\n"
         "end tell";
}

// The escaped query appears twice, in the filter and in the message for no match. The script
// shortens each note's body to 200 characters itself; the tool's limit on the whole answer comes
// on top of that.
std::string search_script(const std::string& q) {
  return "tell application \"Notes\"\n"
         "set output to \"\"\n"
         "set matchingNotes to (every note in folder \"Notes\" whose name contains \"" +
         q +
         "\")\n"
         "repeat with n in matchingNotes\n"
         "set nName to name of n\n"
         "set nBody to body of n\n"
         "if length of nBody > 200 then\n"
         "set nBody to text 1 thru 200 of nBody & \"...\"\n"
         "end if\n"
         "set output to output & \"## \" & nName & linefeed & nBody & linefeed & linefeed\n"
         "end repeat\n"
         "if output is \"\" then\n"
         "return \"No notes found matching: " +
         q +
         "\"\n"
         "end if\n"
         "return output\n"
         "end tell";
}

// The try block matters for reminders without a due date: reading the date fails there and rDate
// stays empty.
std::string list_script(const std::string& list) {
  return "tell application \"Reminders\"\n"
         "    set output to \"\"\n"
         "    set theReminders to (every reminder in list \"" +
         list +
         "\" whose completed is false)\n"
         "    repeat with r in theReminders\n"
         "        set rName to name of r\n"
         "        set rDate to \"\"\n"
         "        try\n"
         "            set rDate to \" (due: \" & (due date of r as string) & \")\"\n"
         "        end try\n"
         "        set output to output & \"- \" & rName & rDate & linefeed\n"
         "    end repeat\n"
         "    if output is \"\" then\n"
         "        return \"No incomplete reminders\"\n"
         "    end if\n"
         "    return output\n"
         "end tell";
}

std::string reminder_script(const std::string& list, const std::string& name) {
  return "tell application \"Reminders\"\n"
         "    set targetList to list \"" +
         list +
         "\"\n"
         "    make new reminder in targetList with properties {name:\"" +
         name +
         "\"}\n"
         "    return \"OK\"\n"
         "end tell";
}

// The expected script for a reminder with a due date, whose parts are strings so that "03" and "9"
// are compared as written. The day is set to 1 before year and month because AppleScript rolls
// impossible dates over: on the 31st, setting the month to February would land in March. The real
// day comes after that.
std::string dated_reminder_script(const std::string& list, const std::string& name, const std::string& y,
                                  const std::string& mo, const std::string& d, const std::string& h,
                                  const std::string& mi) {
  return "tell application \"Reminders\"\n"
         "    set targetList to list \"" +
         list +
         "\"\n"
         "    set dueDate to current date\n"
         "    set day of dueDate to 1\n"
         "    set year of dueDate to " +
         y + "\n    set month of dueDate to " + mo + "\n    set day of dueDate to " + d +
         "\n    set hours of dueDate to " + h + "\n    set minutes of dueDate to " + mi +
         "\n"
         "    set seconds of dueDate to 0\n"
         "    make new reminder in targetList with properties {name:\"" +
         name +
         "\", due date:dueDate}\n"
         "    return \"OK\"\n"
         "end tell";
}

}  // namespace

// A missing body repeats the title, while an empty body stays empty; likewise a missing list means
// "Reminders" and an empty one is passed on. Arguments may also come as a JSON array in field
// order, as in the case with name, due date and list.
TEST_F(LocalTools, NotesAndReminders) {
  const std::string broke = "osascript error: execution error: it broke (-1728)";
  // Given for a due date of the wrong form, an empty one included, before any program runs.
  const std::string bad_date = "Invalid due_date format. Use YYYY-MM-DD or YYYY-MM-DD HH:MM";
  // A date without a time is due at 9:00. With "2025-03-14T16:45:30" the script gets 16 and 45,
  // the seconds are dropped, and the answer still repeats the date as given. A double space, a
  // month's name or a quote inside the hour is refused, so such text does not reach the script.
  // Search answers are cut at 3000 bytes: 2999 letters and a two-byte "é" make 3001, and the cut
  // falls back to 2999 to keep the character whole.
  check({
      {"create_note", R"({"title":"Groceries"})", {{"osascript", "OK"}}, script(note_script("Groceries", "Groceries")),
       "Created note: Groceries"},
      {"create_note", R"({"title":"a\"b\\","body":""})", {}, script(note_script(R"(a\"b\\)", "")),
       R"(Created note: a"b\)"},
      {"create_note", R"({"title":"T","body":"line 1\nline \"2\""})", {},
       script(note_script("T", "line 1\nline \\\"2\\\"")), "Created note: T"},
      {"create_note", R"({"body":"x"})", {}, {}, "", "Note title is required"},
      {"create_note", R"({"title":""})", {}, {}, "", "Note title is required"},
      {"create_note", R"({"title":"T"})", {failing("osascript")}, script(note_script("T", "T")), "",
       "Failed to create note: " + broke},
      {"search_notes", R"({"query":"say \"x\" \\ y"})", {{"osascript", "No notes found matching: say \"x\" \\ y\n"}},
       script(search_script(R"(say \"x\" \\ y)")), R"(No notes found matching: say "x" \ y)"},
      {"search_notes", R"({"query":"q"})", {}, script(search_script("q")), ""},
      {"search_notes", R"({"query":"q"})", {{"osascript", std::string(3001, 'n')}}, script(search_script("q")),
       std::string(3000, 'n') + "... (truncated)"},
      {"search_notes", R"({"query":"q"})", {{"osascript", std::string(2999, 'n') + "é"}}, script(search_script("q")),
       std::string(2999, 'n') + "... (truncated)"},
      {"search_notes", "{}", {}, {}, "", "Search query is required"},
      {"search_notes", R"({"query":"q"})", {failing("osascript")}, script(search_script("q")), "",
       "Failed to search notes: " + broke},
      {"list_reminders", "{}", {{"osascript", "- Pay rent\n- Call mum (due: Friday)\n"}},
       script(list_script("Reminders")), "- Pay rent\n- Call mum (due: Friday)"},
      {"list_reminders", R"({"list":""})", {}, script(list_script("")), ""},
      {"list_reminders", R"({"list":"Work \"A\""})", {failing("osascript")}, script(list_script(R"(Work \"A\")")), "",
       "Failed to list reminders: " + broke},
      {"create_reminder", R"({"name":"Pay \"rent\""})", {}, script(reminder_script("Reminders", R"(Pay \"rent\")")),
       R"(Created reminder: Pay "rent")"},
      {"create_reminder", R"({"name":"n","list":""})", {}, script(reminder_script("", "n")), "Created reminder: n"},
      {"create_reminder", R"({"name":"n","due_date":"2025-03-14"})", {},
       script(dated_reminder_script("Reminders", "n", "2025", "03", "14", "9", "0")),
       "Created reminder: n (due: 2025-03-14)"},
      {"create_reminder", R"(["n","2025-03-14T16:45:30","Work"])", {},
       script(dated_reminder_script("Work", "n", "2025", "03", "14", "16", "45")),
       "Created reminder: n (due: 2025-03-14T16:45:30)"},
      {"create_reminder", R"({"name":"n","due_date":"2025-03-14 07:05"})", {},
       script(dated_reminder_script("Reminders", "n", "2025", "03", "14", "07", "05")),
       "Created reminder: n (due: 2025-03-14 07:05)"},
      {"create_reminder", R"({"name":"n","due_date":"14/03/2025"})", {}, {}, "", bad_date},
      {"create_reminder", R"({"name":"n","due_date":"2025-03"})", {}, {}, "", bad_date},
      {"create_reminder", R"({"name":"n","due_date":"2025-03-14  10:00"})", {}, {}, "", bad_date},
      {"create_reminder", R"({"name":"n","due_date":"2025-March-14"})", {}, {}, "", bad_date},
      {"create_reminder", R"({"name":"n","due_date":"2025-03-14 1\"0:00"})", {}, {}, "", bad_date},
      {"create_reminder", R"({"name":"n","due_date":""})", {}, {}, "", bad_date},
      {"create_reminder", R"({"due_date":"2025-03-14"})", {}, {}, "", "Reminder name is required"},
      {"create_reminder", R"({"name":"n"})", {failing("osascript")}, script(reminder_script("Reminders", "n")), "",
       "Failed to create reminder: " + broke},
  });
}

TEST_F(LocalTools, SystemInformationAndOpening) {
  const Calls battery = {{"pmset", "-g", "batt"}};
  const Calls time = {{"date", "+%Y-%m-%d %H:%M:%S %Z"}};
  const Calls wifi = {{"networksetup", "-getairportnetwork", "en0"}};
  // The order in which a request for everything runs the three programs.
  const Calls all = {battery[0], time[0], wifi[0]};
  // Two lines with different line endings and an indented second one: the answer must hold the
  // battery line alone, trimmed.
  const std::string batt = "Now drawing from 'AC Power'\r\n -InternalBattery-0 (id=1)\t95%; charged; present: true\n";
  check({
      {"get_system_info", R"({"info_type":"BATTERY"})", {{"pmset", batt}}, battery,
       "Battery: -InternalBattery-0 (id=1)\t95%; charged; present: true"},
      {"get_system_info", R"({"info_type":"battery"})", {{"pmset", "no battery here"}}, battery,
       "Could not retrieve system info"},
      {"get_system_info", R"({"info_type":"Time"})", {{"date", "2025-03-14 10:00:00 CET\n"}}, time,
       "Time: 2025-03-14 10:00:00 CET"},
      {"get_system_info", R"({"info_type":"wifi"})", {{"networksetup", "Current Wi-Fi Network: Home 5G\n"}}, wifi,
       "Wi-Fi: Home 5G"},
      {"get_system_info", R"({"info_type":"wifi"})",
       {{"networksetup", "You are not associated with an AirPort network.\n"}}, wifi,
       "Wi-Fi: You are not associated with an AirPort network."},
      {"get_system_info", "{}",
       {{"pmset", batt}, {"date", "2025-03-14 10:00:00 CET"}, {"networksetup", "Current Wi-Fi Network: Home"}}, all,
       "Battery: -InternalBattery-0 (id=1)\t95%; charged; present: true\nTime: 2025-03-14 10:00:00 CET\nWi-Fi: Home"},
      {"get_system_info", R"({"info_type":"all"})",
       {failing("pmset"), {"date", "2025-03-14 10:00:00 CET"}, failing("networksetup")}, all,
       "Time: 2025-03-14 10:00:00 CET"},
      {"get_system_info", R"({"info_type":"disk"})", {}, {}, "Could not retrieve system info"},
      {"get_system_info", R"({"info_type":5})", {}, {}, "",
       "Invalid args: invalid type: integer `5`, expected a string at line 1 column 14"},
      {"open_application", R"({"name":"Safari"})", {}, {{"open", "-a", "Safari"}}, "Opened Safari"},
      {"open_application", R"({"name":"Safari"})",
       {failing("open", "Unable to find application named 'Safari'")}, {{"open", "-a", "Safari"}}, "",
       "Failed to open Safari: open error: Unable to find application named 'Safari'"},
      {"open_application", "{}", {}, {}, "", "Application name is required"},
      {"open_url", R"({"url":"https://example.com/a b?c=\"d\""})", {}, {{"open", R"(https://example.com/a b?c="d")"}},
       R"(Opened https://example.com/a b?c="d")"},
      {"open_url", R"({"url":"https://"})", {}, {{"open", "https://"}}, "Opened https://"},
      {"open_url", R"({"url":"http://x"})", {failing("open", "no handler")}, {{"open", "http://x"}}, "",
       "Failed to open URL: open error: no handler"},
      {"open_url", R"({"url":"HTTPS://example.com"})", {}, {}, "", "Only http:// and https:// URLs are allowed"},
      {"open_url", R"({"url":"ftp://example.com"})", {}, {}, "", "Only http:// and https:// URLs are allowed"},
      {"open_url", R"({"url":"example.com"})", {}, {}, "", "Only http:// and https:// URLs are allowed"},
      {"open_url", R"({"url":"-a Terminal"})", {}, {}, "", "Only http:// and https:// URLs are allowed"},
      {"open_url", R"({"url":""})", {}, {}, "", "URL is required"},
      {"open_maps", R"({"query":"café"})", {}, {{"open", "maps://?q=caf%C3%A9"}}, "Searching Maps for: café"},
      {"open_maps", R"({"query":"a","destination":"Gare du Nord & co"})", {},
       {{"open", "maps://?daddr=Gare%20du%20Nord%20%26%20co"}}, "Opened directions to: Gare du Nord & co"},
      {"open_maps", R"({"query":"x~y","destination":""})", {}, {{"open", "maps://?q=x~y"}}, "Searching Maps for: x~y"},
      {"open_maps", R"({"query":"","destination":""})", {}, {}, "", "Either query or destination is required"},
      {"open_maps", R"({"query":"q"})", {failing("open", "no maps")}, {{"open", "maps://?q=q"}}, "",
       "Failed to open Maps: open error: no maps"},
  });
}

TEST_F(LocalTools, DispatchByExactName) {
  LogCapture log("info");
  // Long enough to show that logged arguments are not shortened.
  const std::string long_args = R"({"title":")" + std::string(5000, 'x') + "\"}";
  // Names are matched exactly: a capital letter or a trailing space makes a tool unknown.
  // Arguments are parsed before they are checked, so bad JSON is reported ahead of a missing
  // location. In "not json" the parser takes "n" for the start of null and stops at "o", column 2;
  // the repeated "location" key ends at column 30.
  check({
      {"Get_Volume", "{}", {}, {}, "", "Unknown local tool: Get_Volume"},
      {"", "{}", {}, {}, "", "Unknown local tool: "},
      {"get_volume ", "{}", {}, {}, "", "Unknown local tool: get_volume "},
      {"get_weather", "not json", {}, {}, "", "Invalid args: expected ident at line 1 column 2"},
      {"get_weather", "", {}, {}, "", "Invalid args: EOF while parsing a value at line 1 column 0"},
      {"get_weather", R"({"location":"Paris","location":"Rome"})", {}, {}, "",
       "Invalid args: duplicate field `location` at line 1 column 30"},
      {"get_weather", R"({"units":"F"})", {}, {}, "", "Location is required"},
      {"set_timer", "{}", {}, {}, "", "Timer duration must be greater than 0"},
      {"show_notification", long_args, {}, {}, "", "Message is required"},
  });
  // The call is logged even when the tool is unknown or, as with the empty get_weather arguments,
  // when parsing fails.
  EXPECT_TRUE(log.has("INFO", "peld::gateway::local_tools", "Executing local tool: Get_Volume with args: {}"));
  EXPECT_TRUE(log.has("INFO", "peld::gateway::local_tools", "Executing local tool:  with args: {}"));
  EXPECT_TRUE(log.has("INFO", "peld::gateway::local_tools", "Executing local tool: get_weather with args: "));
  EXPECT_TRUE(
      log.has("INFO", "peld::gateway::local_tools", "Executing local tool: show_notification with args: " + long_args));
}

TEST_F(LocalTools, LongOutputAndStuckProgramsAnswerWithinTheGatewaysLimits) {
  // Output past the runner's bound arrives cut and says so; an answer past what one gateway
  // message carries (invalid bytes grow threefold when decoded) is cut again, still valid
  // UTF-8, and says so; a program that never ends fails in the tool's own words.
  const std::string kept = std::to_string(kKeptOutputBytes);
  // 3 << 20 is 3145728, the byte count the expected note reports.
  const std::string reminders(3 << 20, 'r');
  // The second case prints kKeptOutputBytes + 1 letters, and failing() adds a line break, hence
  // the + 2 in its note. Standard error is bounded in the same way as standard output, and the
  // note becomes part of the tool's error.
  check({
      {"list_reminders", "{}", {{"osascript", reminders}}, script(list_script("Reminders")),
       std::string(kKeptOutputBytes, 'r') + "\n[output cut: the program printed 3145728 bytes, only the first " + kept +
           " are kept]"},
      {"get_volume", "", {failing("osascript", std::string(kKeptOutputBytes + 1, 'e'))},
       script("output volume of (get volume settings)"), "",
       "Failed to get volume: osascript error: " + std::string(kKeptOutputBytes, 'e') +
           "\n[output cut: the program printed " + std::to_string(kKeptOutputBytes + 2) + " bytes, only the first " +
           kept + " are kept]"},
  });

  // Exactly the kept size, so the runner cuts nothing and the answer's own limit is tested alone.
  // 0xFF is not valid in UTF-8, and each such byte is decoded to the three-byte U+FFFD.
  fakes_.answer("osascript", std::string(kKeptOutputBytes, '\xff'));
  auto volume = run_task(execute_local_tool("get_volume", ""));
  // The size before the cut: the 17 bytes of fixed text plus three for each byte printed.
  const std::string decoded_size = std::to_string(std::string("Current volume: %").size() + 3 * kKeptOutputBytes);
  EXPECT_EQ(volume.error, "");
  EXPECT_LE(volume.result.size(), kMaxAnswerBytes);
  EXPECT_TRUE(text::is_valid_utf8(volume.result));
  EXPECT_EQ(volume.result.rfind("Current volume: \xEF\xBF\xBD\xEF\xBF\xBD", 0), 0u);
  const std::string note = "\n[answer cut: it was " + decoded_size + " bytes, a tool answers at most " +
                           std::to_string(kMaxAnswerBytes) + "]";
  // Without this check a shorter result would make the subtraction below wrap around, and substr
  // would throw.
  ASSERT_GT(volume.result.size(), note.size());
  EXPECT_EQ(volume.result.substr(volume.result.size() - note.size()), note);

  // Puts the usual run-time limit back when the test ends, so later tests in this process do not
  // inherit 1.5 s.
  struct Bound {
    Bound() { set_run_time_bound_for_tests(std::chrono::milliseconds(1500)); }
    ~Bound() { set_run_time_bound_for_tests(std::nullopt); }
  } bound;
  // Replaces the recording script. With exec the shell becomes the sleep itself, so stopping the
  // program leaves no child that would hold its output open.
  fakes_.write("osascript", "#!/bin/sh\nexec sleep 1000\n", true);
  auto stuck = run_task(execute_local_tool("list_reminders", "{}"));
  EXPECT_EQ(stuck.error, "Failed to list reminders: Failed to run osascript: it did not end within 1500 milliseconds and "
                         "was stopped");
}

// Does not use the LocalTools fixture, since that would install the fakes which must be absent
// here.
TEST(LocalToolsWithoutPrograms, EachToolAnswersItsOwnFailure) {
  // PATH now holds one empty folder, so the real programs cannot be found either, whatever system
  // the test runs on.
  FakePrograms nothing(/*keep_system_path=*/false);
  const std::string missing = "Failed to run osascript: No such file or directory (os error 2)";
  struct Case {
    std::string tool, args, error;
  };
  // Each tool puts its own words before the runner's message; for media control these come from
  // the action, hence "Failed to next track". The cases without such a message, "rewind" and the
  // notification without text, show that arguments are checked before a program is looked for.
  const std::vector<Case> cases = {
      {"get_volume", "", "Failed to get volume: " + missing},
      {"set_volume", "{}", "Failed to set volume: " + missing},
      {"set_volume", R"({"mute":"mute"})", "Failed to mute: " + missing},
      {"media_control", R"({"action":"next"})", "Failed to next track: " + missing},
      {"media_control", R"({"action":"rewind"})", "Unknown action: rewind. Use play_pause, next, or previous."},
      {"lock_screen", "", "Failed to lock screen: Failed to run pmset: No such file or directory (os error 2)"},
      {"toggle_dark_mode", "", "Failed to toggle dark mode: " + missing},
      {"get_clipboard", "", "Failed to read clipboard: " + missing},
      {"show_notification", "{}", "Message is required"},
      {"show_notification", R"({"message":"m"})", "Failed to show notification: " + missing},
      {"create_note", R"({"title":"t"})", "Failed to create note: " + missing},
      {"search_notes", R"({"query":"t"})", "Failed to search notes: " + missing},
      {"list_reminders", "{}", "Failed to list reminders: " + missing},
      {"create_reminder", R"({"name":"t"})", "Failed to create reminder: " + missing},
      {"open_application", R"({"name":"Safari"})",
       "Failed to open Safari: Failed to run open: No such file or directory (os error 2)"},
      {"open_url", R"({"url":"https://x"})", "Failed to open URL: Failed to run open: No such file or directory (os error 2)"},
      {"open_maps", R"({"query":"x"})", "Failed to open Maps: Failed to run open: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = run_task(execute_local_tool(c.tool, c.args));
    EXPECT_EQ(r.error, c.error) << c.tool;
    EXPECT_EQ(r.result, "") << c.tool;
  }
  // This tool is the exception: programs that cannot be run leave its parts out and do not become
  // an error.
  auto info = run_task(execute_local_tool("get_system_info", "{}"));
  EXPECT_EQ(info.result, "Could not retrieve system info");
  EXPECT_EQ(info.error, "");
}

namespace {

// Waits until the fakes recorded `n` calls.
Calls wait_for_calls(const FakePrograms& fakes, std::size_t n) {
  // After 20 s the calls found so far are returned, so the caller's comparison fails and shows
  // them instead of hanging. A call counts once its end mark is written, so one still being
  // recorded is not taken for complete.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (fakes.calls().size() < n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fakes.calls();
}

}  // namespace

TEST_F(LocalTools, TimerAnswersAtOnceAndNotifiesWhenItRunsOut) {
  // One timer second now lasts 20 ms: the first timer rings after 90 * 20 = 1800 ms, the second
  // after 5 * 20 = 100 ms.
  set_timer_second_for_tests(std::chrono::milliseconds(20));
  auto r = run_task(execute_local_tool("set_timer", R"({"minutes":1,"seconds":30,"label":"Tea \"green\" \\"})"));
  EXPECT_EQ(r.result, R"(Timer set for 1 minute(s) and 30 second(s): Tea "green" \)");
  EXPECT_EQ(r.error, "");
  EXPECT_TRUE(fakes_.calls().empty()) << "the notification waits for the timer";

  // 90 timer seconds are 1.8 s here; a second timer set later for less time rings first.
  EXPECT_EQ(run_task(execute_local_tool("set_timer", R"({"seconds":5,"label":""})")).result,
            "Timer set for 5 second(s): ");
  // The label becomes the title, escaped for the script, and an empty label stays empty instead of
  // turning into "Timer".
  auto calls = wait_for_calls(fakes_, 2);
  EXPECT_EQ(calls, (Calls{
                       {"osascript", "-e",
                        R"(display notification "Your 5 second(s) timer is done!" with title "" sound name "Glass")"},
                       {"osascript", "-e",
                        R"(display notification "Your 1 minute(s) and 30 second(s) timer is done!" with title "Tea \"green\" \\" sound name "Glass")"},
                   }));
}

TEST(LocalToolsTimer, DescriptionsAndDurationsThatCannotBeTimed) {
  set_timer_second_for_tests(std::chrono::hours(1));  // nothing rings during the test
  struct Case {
    std::string args, result, error;
  };
  // Durations must not wrap around in 64 bits, whose largest value is 18446744073709551615.
  // 307445734561825861 minutes are 18446744073709551660 seconds, which would wrap to 44. One
  // minute plus 18446744073709551556 seconds is exactly 2^64 and would wrap to 0. 1000000000000
  // seconds fits the type and is still refused. Seconds are not turned into minutes in the answer:
  // 90 stays "90 second(s)".
  const std::vector<Case> cases = {
      {R"({"minutes":5})", "Timer set for 5 minute(s): Timer", ""},
      {R"({"seconds":90})", "Timer set for 90 second(s): Timer", ""},
      {R"({"minutes":0,"seconds":0})", "", "Timer duration must be greater than 0"},
      {R"({"minutes":307445734561825861})", "", "Timer duration is too long"},
      {R"({"minutes":1,"seconds":18446744073709551556})", "", "Timer duration is too long"},
      {R"({"seconds":1000000000000})", "", "Timer duration is too long"},
      {R"({"minutes":-1})", "", "Invalid args: invalid value: integer `-1`, expected u64 at line 1 column 13"},
      {R"({"seconds":"5"})", "", "Invalid args: invalid type: string \"5\", expected u64 at line 1 column 14"},
  };
  for (const auto& c : cases) {
    auto r = run_task(execute_local_tool("set_timer", c.args));
    EXPECT_EQ(r.result, c.result) << c.args;
    EXPECT_EQ(r.error, c.error) << c.args;
  }
}

TEST(LocalToolsTimer, ANotificationThatCannotBeShownIsLogged) {
  LogCapture log("info");
  // Must live until the timer has rung: its destructor restores PATH, and a real osascript could
  // then be found.
  FakePrograms nothing(/*keep_system_path=*/false);
  set_timer_second_for_tests(std::chrono::milliseconds(1));
  auto r = run_task(execute_local_tool("set_timer", R"({"seconds":1})"));
  // The tool has already answered with success when the notification fails, so the log is the one
  // place where the failure shows.
  EXPECT_EQ(r.result, "Timer set for 1 second(s): Timer");
  const std::string line =
      "Timer notification failed: Failed to run osascript: No such file or directory (os error 2)";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The timer rings in the background and signals nothing to the test, so the log is polled, for
  // 20 s at most.
  while (!log.has("ERROR", "peld::gateway::local_tools", line) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(log.has("ERROR", "peld::gateway::local_tools", line)) << log.text();
}
