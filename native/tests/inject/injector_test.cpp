// The paste steps over fake desktop services.
#include "inject/injector.h"

#include "platform/fake/fake_clipboard.h"
#include "platform/fake/fake_key_simulator.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace peld::inject {
namespace {

using platform::fake::FakeClipboard;
using platform::fake::FakeKeySimulator;
using platform::fake::KeyLog;
using Steps = std::vector<std::string>;
using namespace std::chrono_literals;

// Checks inject_via_clipboard and send_copy_keystroke against a fake clipboard and a fake key
// simulator, comparing the exact key steps, clipboard changes and log lines. Tests build a Rig,
// whose PasteServices carry the fakes into the call, and a hook on the key log plays the target
// program by fetching when the paste key is clicked. The pause token writes into that same log, so
// one list shows keys and hotkey pause in order. Where a reader must act while the paste waits, it
// runs on a thread of its own.
const Steps kCtrlV = {"down Control", "click v", "up Control", "drop"};
// Keys are released in the reverse order of their presses. "drop" follows the last release, and is
// absent when no simulator could be made.
const Steps kCtrlShiftV = {"down Control", "down Shift", "click v", "up Shift", "up Control", "drop"};

// The services point back into the Rig (the clipboard's address, a captured this), so a Rig must
// stay where it was built and outlive the paste that uses it.
struct Rig {
  FakeClipboard clipboard;
  std::shared_ptr<KeyLog> keys = std::make_shared<KeyLog>();
  // Shared with the terminal-query thread, which may outlive the paste.
  struct RoleAnswer {
    // Atomic because the query thread may still be counting while the test reads it; role and
    // delay are plain, so set them before the paste starts.
    std::atomic<int> queries{0};
    std::optional<std::string> role;
    std::chrono::milliseconds delay{0};
  };
  std::shared_ptr<RoleAnswer> answer = std::make_shared<RoleAnswer>();
  PasteServices services;

  Rig() {
    // This starting text is not part of history(): a normal paste of "x" gives {"x", "old text"},
    // where the second entry is the restore.
    clipboard.put("old text");
    services.clipboard = &clipboard;
    services.make_key_simulator = FakeKeySimulator::factory(keys);
    // Captures the shared answer by value and not the Rig, so a query that is still sleeping when
    // the Rig is gone touches live memory.
    services.focused_role = [a = answer] {
      // Counted before the sleep, so a query whose answer comes too late is still seen.
      ++a->queries;
      std::this_thread::sleep_for(a->delay);
      return a->role;
    };
    // The pause token notes its end in the key log, so its place among the keys shows.
    services.pause_hotkeys = [this]() -> std::shared_ptr<void> {
      auto log = keys;
      // A shared_ptr made from nullptr with a deleter still runs that deleter when its last owner
      // lets go. The token points at nothing, yet marks the end of the pause; it tests as false,
      // so it can't be used to tell whether a pause was granted.
      return std::shared_ptr<void>(nullptr, [log](void*) {
        std::lock_guard lk(log->m);
        log->steps.push_back("resume");
      });
    };
  }
  // The target program fetches the clipboard as soon as the paste key goes down.
  void target_pastes() {
    // The fetch happens inside the hook, with no thread or delay, so the paste finds its target
    // served as soon as it starts to wait.
    keys->on_step = [this](const std::string& step) {
      if (step == "click v") clipboard.deliver();
    };
  }
};

class InjectorTest : public ::testing::Test {
 protected:
  // Captures from debug level up, as most of the expected lines are DEBUG. One capture spans a
  // whole test, so lines from all cases of a loop add up in it.
  testing::LogCapture logs{"debug"};
};

TEST_F(InjectorTest, TheTerminalDecisionPicksThePasteKeys) {
  struct Case {
    const char* what;
    std::optional<bool> hint;
    std::optional<std::string> role;
    std::chrono::milliseconds role_delay;
    Steps keys;
    int role_queries;
  };
  // The two hint rows carry a role that says the opposite, which shows that a hint wins and saves
  // the query. The last row does report a terminal, but after 400 ms: the paste has stopped
  // waiting by then and falls back to Ctrl+V.
  const Case cases[] = {
      {"hint yes", true, "edit", 0ms, kCtrlShiftV, 0},
      {"hint no", false, "terminal", 0ms, kCtrlV, 0},
      {"asked: terminal", std::nullopt, "Terminal", 0ms, kCtrlShiftV, 1},
      {"asked: edit", std::nullopt, "edit", 0ms, kCtrlV, 1},
      {"asked: nothing found", std::nullopt, std::nullopt, 0ms, kCtrlV, 1},
      {"asked: too slow", std::nullopt, "terminal", 400ms, kCtrlV, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.answer->role = c.role;
    rig.answer->delay = c.role_delay;
    rig.target_pastes();
    // The call returns an optional error, so false means success.
    EXPECT_FALSE(inject_via_clipboard("hi", c.hint, rig.services));
    auto steps = rig.keys->snapshot();
    // Stops here on an empty log, since back() and pop_back() on an empty vector are undefined.
    ASSERT_FALSE(steps.empty());
    // The pause has to outlast the simulator; otherwise the hotkey hook could react to the paste's
    // own keys.
    EXPECT_EQ(steps.back(), "resume");
    steps.pop_back();
    EXPECT_EQ(steps, c.keys);
    EXPECT_EQ(rig.answer->queries.load(), c.role_queries);
  }
  EXPECT_TRUE(logs.has("DEBUG", "peld::inject::injector", "Using cached terminal hint: true"));
  EXPECT_TRUE(logs.has("DEBUG", "peld::inject::injector", "Simulating Ctrl+Shift+V for terminal..."));
  EXPECT_TRUE(logs.has("DEBUG", "peld::inject::injector", "Simulating Ctrl+V for GUI app..."));
}

TEST_F(InjectorTest, TerminalsOfTheXtermFamilyGetShiftInsertFromPrimaryAndPrimaryGoesBack) {
  using platform::Selection;
  using platform::SelectionContent;
  SelectionContent users_selection;
  users_selection.text = "selected in another window";
  struct Case {
    const char* what;
    std::optional<std::string> window_class;
    std::optional<bool> hint;
    std::optional<SelectionContent> primary_before;
    Steps keys;
    Steps history;  // the clipboard's and PRIMARY's changes, in order
  };
  const Steps shift_insert = {"down Shift", "click Insert", "up Shift", "drop"};
  // In the first row the text goes to the clipboard, then to PRIMARY; after the fetch PRIMARY is
  // restored first and the clipboard last. The second row's hint says "no terminal", yet the
  // window class decides. The last two rows follow the hint and never touch PRIMARY, so it has no
  // entry in their history.
  const Case cases[] = {
      {"xterm, PRIMARY held a selection", "XTerm", std::nullopt, users_selection, shift_insert,
       {"typed", "primary:typed", "primary:selected in another window", "old text"}},
      {"urxvt, PRIMARY empty", "URxvt", false, std::nullopt, shift_insert,
       {"typed", "primary:typed", "primary:<none>", "old text"}},
      {"another terminal", "Xfce4-terminal", true, users_selection, kCtrlShiftV, {"typed", "old text"}},
      {"a GUI application", "Gedit", false, users_selection, kCtrlV, {"typed", "old text"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.services.focused_window_class = [&] { return c.window_class; };
    rig.clipboard.put_primary(c.primary_before);
    // Derived from the expected keys: only the Shift+Insert rows have a target that reads PRIMARY.
    const bool from_primary = c.keys == shift_insert;
    rig.keys->on_step = [&](const std::string& step) {
      if (step == "click v" || step == "click Insert")
        rig.clipboard.deliver(from_primary ? Selection::Primary : Selection::Clipboard);
    };
    EXPECT_FALSE(inject_via_clipboard("typed", c.hint, rig.services));
    auto steps = rig.keys->snapshot();
    ASSERT_FALSE(steps.empty());
    steps.pop_back();  // the pause's end
    EXPECT_EQ(steps, c.keys);
    EXPECT_EQ(rig.clipboard.delivered(), Steps{"typed"});
    EXPECT_EQ(rig.clipboard.history(), c.history);
    // Compares presence only; the restored text itself is checked through the history above.
    EXPECT_EQ(rig.clipboard.primary().has_value(), c.primary_before.has_value());
  }
  EXPECT_TRUE(logs.has("DEBUG", "peld::inject::injector", "Simulating Shift+Insert for terminal..."));
}

TEST_F(InjectorTest, EveryFormatTheClipboardOfferedIsOfferedAgain) {
  using platform::SelectionContent;
  // The length is given because the data contains NUL bytes: built from the pointer alone, the
  // string would end after 8 bytes and not 16.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  const std::vector<SelectionContent::Target> formats = {{"image/png", "image/png", 8, png},
                                                         {"text/html", "text/html", 8, "<b>old</b> text"}};
  struct Case {
    const char* what;
    std::optional<std::string> text;
  };
  // An image alone (no text at all) comes back as well as rich text beside its plain text.
  for (const Case& c : {Case{"image only", std::nullopt}, Case{"rich text", "old text"}}) {
    SCOPED_TRACE(c.what);
    Rig rig;
    // Replaces the "old text" the Rig started with, so in the first case the clipboard offers no
    // text at all.
    rig.clipboard.put(c.text, formats);
    rig.target_pastes();
    EXPECT_FALSE(inject_via_clipboard("new", false, rig.services));
    EXPECT_EQ(rig.clipboard.delivered(), Steps{"new"});
    const auto back = rig.clipboard.extra_targets();
    // The entries are indexed below, so a wrong count must end the test here.
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].name, "image/png");
    EXPECT_EQ(back[0].data, png);
    EXPECT_EQ(back[1].data, "<b>old</b> text");
    // For the image alone this is nullopt: the restore must not add an empty text that was never
    // there.
    EXPECT_EQ(rig.clipboard.get_text(), c.text);
  }
}

TEST_F(InjectorTest, TheOldTextReturnsOnlyAfterTheTargetFetchedThePastedText) {
  Rig rig;
  // The target is slow: it fetches 300 ms after the keys.
  // What the key log held when the target fetched: the hook's pause must be over by then,
  // so that a hotkey pressed during the wait counts.
  std::promise<Steps> keys_at_fetch;
  rig.keys->on_step = [&](const std::string& step) {
    if (step == "click v") {
      // A separate thread, because sleeping in the hook would hold up the key releases that the
      // snapshot is meant to show.
      std::thread([&] {
        std::this_thread::sleep_for(300ms);
        // Taken before the fetch: once deliver() has run, the paste may finish, and the log would
        // no longer prove that the pause ended during the wait.
        keys_at_fetch.set_value(rig.keys->snapshot());
        rig.clipboard.deliver();
      }).detach();
    }
  };
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(inject_via_clipboard("héllo wörld ✓", true, rig.services));
  // The clock started before the keys and the target sleeps 300 ms after them, so a shorter run
  // means the paste did not wait for the fetch.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(keys_at_fetch.get_future().get(),
            (Steps{"down Control", "down Shift", "click v", "up Shift", "up Control", "drop", "resume"}));
  EXPECT_EQ(rig.clipboard.delivered(), Steps{"héllo wörld ✓"});
  EXPECT_EQ(rig.clipboard.history(), (Steps{"héllo wörld ✓", "old text"}));
  EXPECT_EQ(rig.clipboard.get_text(), "old text");
  // Bytes and characters differ here: 13 characters, of which é and ö take 2 bytes each and ✓
  // takes 3, so 13 + 1 + 1 + 2 = 17.
  EXPECT_TRUE(logs.has("DEBUG", "peld::inject::injector", "Windows clipboard injection starting for 17 bytes"));
  EXPECT_TRUE(logs.has("DEBUG", "peld::inject::injector", "Old clipboard saved: 8 chars"));
  EXPECT_TRUE(logs.has("INFO", "peld::inject::injector", "Injected 13 characters via Windows clipboard paste"));
  EXPECT_TRUE(logs.has("DEBUG", "peld::inject::injector", "Clipboard restored"));
}

// A web browser fetches the text for the page's paste event and again to insert it, with
// format queries between; putting the old text back in between loses the paste. It goes back
// once the target is done.
TEST_F(InjectorTest, ATargetThatFetchesTwiceGetsThePastedTextBothTimes) {
  Rig rig;
  // Holds the target in its reading state until the thread below has made its second fetch.
  rig.clipboard.keep_reading(true);
  std::optional<std::string> second_fetch;
  std::thread target;
  rig.keys->on_step = [&](const std::string& step) {
    if (step != "click v") return;
    rig.clipboard.deliver();
    // The hook must return for the paste to send its remaining keys and reach its wait; waiting
    // for that in the hook itself would block both sides until the 5 s bound.
    target = std::thread([&] {
      // The paste has seen the first fetch and waits: the second comes now.
      EXPECT_TRUE(rig.clipboard.wait_for_quiet_wait(5s));
      second_fetch = rig.clipboard.deliver();
      // Comes after the second fetch; the other way round, the old text could return first and be
      // what the target gets.
      rig.clipboard.keep_reading(false);
    });
  };
  EXPECT_FALSE(inject_via_clipboard("pasted", false, rig.services));
  // The join also makes second_fetch readable here, as the thread writes it without a lock. If the
  // paste key never came there is no thread to join.
  if (target.joinable()) target.join();
  EXPECT_EQ(second_fetch, "pasted");
  EXPECT_EQ(rig.clipboard.history(), (Steps{"pasted", "old text"}));
  EXPECT_EQ(rig.clipboard.get_text(), "old text");
}

// Clipboard managers fetch whatever the clipboard holds when it changes, and again later
// (one re-reads it several times over half a second); the target may read late. Only the
// target's fetch after the paste key lets the old text go back.
TEST_F(InjectorTest, OnlyTheTargetsFetchAfterThePasteKeyLetsTheOldTextGoBack) {
  using Reader = FakeClipboard::Reader;
  using platform::Selection;
  struct Case {
    const char* what;
    std::function<void(Rig&, const std::string& step)> others;  // on each key step
    bool target_reads;
  };
  // The first row's early read must not count: if it did, the old text would be back before the
  // real read 400 ms after the key. In the second row the other program's reads, at 0 and 50 ms,
  // both fall well before the target's. In the third nothing but the timeout ends the wait.
  const Case cases[] = {
      {"the target reads as Control goes down, before the key",
       [](Rig& r, const std::string& step) {
         if (step == "down Control") r.clipboard.deliver(Selection::Clipboard, Reader::Target);
       },
       true},
      {"another program reads after the key, at once and 50 ms later",
       [](Rig& r, const std::string& step) {
         if (step != "click v") return;
         r.clipboard.deliver(Selection::Clipboard, Reader::Other);
         // Uses the Rig by reference after being detached, which relies on the paste still waiting
         // at 50 ms for the target's read at 400 ms.
         std::thread([&r] {
           std::this_thread::sleep_for(50ms);
           r.clipboard.deliver(Selection::Clipboard, Reader::Other);
         }).detach();
       },
       true},
      {"another program reads, the target never does",
       [](Rig& r, const std::string& step) {
         if (step == "click v") r.clipboard.deliver(Selection::Clipboard, Reader::Other);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    std::promise<std::optional<std::string>> target_got;
    std::thread target;
    rig.keys->on_step = [&](const std::string& step) {
      // Runs first, so on the paste key the other program's immediate read comes before the
      // target's thread even starts.
      c.others(rig, step);
      if (step == "click v" && c.target_reads) {
        target = std::thread([&] {
          std::this_thread::sleep_for(400ms);  // a busy application
          target_got.set_value(rig.clipboard.deliver());
        });
      }
    };
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(inject_via_clipboard("pasted", false, rig.services));
    const auto took = std::chrono::steady_clock::now() - started;
    if (target.joinable()) target.join();
    if (c.target_reads) {
      EXPECT_EQ(target_got.get_future().get(), "pasted");
      // A single entry: neither the read before the key nor the other program's reads are listed.
      EXPECT_EQ(rig.clipboard.delivered(), Steps{"pasted"});
    } else {
      // Reads by others neither end the wait early nor count as a delivery.
      EXPECT_GE(took, kPasteFetchTimeout);
      EXPECT_TRUE(rig.clipboard.delivered().empty());
    }
    EXPECT_EQ(rig.clipboard.history(), (Steps{"pasted", "old text"}));
    EXPECT_EQ(rig.clipboard.get_text(), "old text");
  }
}

// Another program may take a selection while the paste waits for its target: the user copied
// or selected anew (kept), a clipboard manager took it over with the pasted text it fetched
// (the old text goes back), or somebody emptied it (left so).
TEST_F(InjectorTest, ASelectionAnotherProgramFilledMeanwhileKeepsItsNewContent) {
  using platform::Selection;
  using platform::SelectionContent;
  struct Case {
    const char* what;
    Selection taken;
    // nullopt stands for a clipboard that was emptied.
    std::optional<std::string> taken_with;
    Steps history;
    std::optional<std::string> clipboard_after;
    std::optional<std::string> primary_after;
    // The line expected in the log, or nullptr when the old content goes back and neither "kept"
    // line may appear.
    const char* log;
  };
  const char* const kept_clipboard = "Another program put new content on the clipboard during the paste; it is kept";
  const char* const kept_primary = "The primary selection changed during the paste; the new selection is kept";
  // What counts is the content, not who owns the selection: "taken:pasted" equals the pasted text,
  // so "old text" follows it, while "copied meanwhile" stays last on the clipboard. The selections
  // are judged apart: in the last row PRIMARY keeps the new selection and the clipboard is still
  // restored.
  const Case cases[] = {
      {"the user copies anew", Selection::Clipboard, "copied meanwhile",
       {"pasted", "primary:pasted", "taken:copied meanwhile", "primary:selected before"}, "copied meanwhile",
       "selected before", kept_clipboard},
      {"a clipboard manager takes it over with the pasted text", Selection::Clipboard, "pasted",
       {"pasted", "primary:pasted", "taken:pasted", "primary:selected before", "old text"}, "old text",
       "selected before", nullptr},
      {"somebody empties the clipboard", Selection::Clipboard, std::nullopt,
       {"pasted", "primary:pasted", "taken:<none>", "primary:selected before"}, std::nullopt, "selected before",
       kept_clipboard},
      {"the user selects text anew", Selection::Primary, "selected meanwhile",
       {"pasted", "primary:pasted", "primary:taken:selected meanwhile", "old text"}, "old text",
       "selected meanwhile", kept_primary},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The log capture is shared by all rows, so each row compares the count before and after
    // instead of asking whether the line exists.
    auto count = [&](const char* line) {
      const auto m = logs.messages();
      return std::count(m.begin(), m.end(), std::string(line));
    };
    const auto kept_clipboard_before = count(kept_clipboard), kept_primary_before = count(kept_primary);
    Rig rig;
    // An xterm makes the paste fill both selections, so either one can be taken over.
    rig.services.focused_window_class = [] { return std::optional<std::string>("XTerm"); };
    SelectionContent selected;
    selected.text = "selected before";
    rig.clipboard.put_primary(selected);
    rig.clipboard.keep_reading(true);
    std::thread other;
    rig.keys->on_step = [&](const std::string& step) {
      if (step != "click Insert") return;
      rig.clipboard.deliver(Selection::Primary);
      other = std::thread([&] {
        // The target has read and the paste waits for it to be done: the other program acts now.
        EXPECT_TRUE(rig.clipboard.wait_for_quiet_wait(5s));
        // Must precede keep_reading(false), which lets the paste go on to its restore; afterwards
        // the takeover might come too late.
        rig.clipboard.take_over(c.taken, c.taken_with);
        rig.clipboard.keep_reading(false);
      });
    };
    EXPECT_FALSE(inject_via_clipboard("pasted", std::nullopt, rig.services));
    if (other.joinable()) other.join();
    EXPECT_EQ(rig.clipboard.delivered(), Steps{"pasted"});
    EXPECT_EQ(rig.clipboard.history(), c.history);
    EXPECT_EQ(rig.clipboard.get_text(), c.clipboard_after);
    const auto primary = rig.clipboard.primary();
    EXPECT_EQ(primary ? primary->text : std::nullopt, c.primary_after);
    // Compares pointers, not text. That works because the rows store these very variables; a row
    // with its own copy of the literal might not match.
    EXPECT_EQ(count(kept_clipboard) - kept_clipboard_before, c.log == kept_clipboard ? 1 : 0);
    EXPECT_EQ(count(kept_primary) - kept_primary_before, c.log == kept_primary ? 1 : 0);
  }
  EXPECT_TRUE(logs.has("INFO", "peld::inject::injector", kept_clipboard));
  EXPECT_TRUE(logs.has("INFO", "peld::inject::injector", kept_primary));
  // Keeping another program's content is a normal outcome and must not be logged as a failed
  // restore.
  EXPECT_EQ(logs.text().find("Failed to restore"), std::string::npos);
}

TEST_F(InjectorTest, ATargetThatNeverFetchesGetsTheOldTextBackAfterTheFetchBound) {
  Rig rig;
  const auto started = std::chrono::steady_clock::now();
  // No hook is installed on the key log, so nothing ever fetches and the wait runs to its bound.
  EXPECT_FALSE(inject_via_clipboard("new", false, rig.services));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, kPasteFetchTimeout);
  // The second of slack allows for a busy machine, yet still catches a wait that never ends or
  // runs twice.
  EXPECT_LT(took, kPasteFetchTimeout + 1s);
  EXPECT_EQ(rig.clipboard.get_text(), "old text");
}

TEST_F(InjectorTest, AnEmptyOrMissingOldTextIsNotPutBack) {
  for (const std::optional<std::string>& old : {std::optional<std::string>(""), std::optional<std::string>()}) {
    Rig rig;
    rig.clipboard.put(old);
    rig.target_pastes();
    EXPECT_FALSE(inject_via_clipboard("", false, rig.services));  // an empty text is pasted as well
    // The history decides this: the pasted text is empty too, so get_text() alone could not tell a
    // restored "" from the pasted one. A restore would show up as a second entry.
    EXPECT_EQ(rig.clipboard.history(), Steps{""});
    EXPECT_EQ(rig.clipboard.get_text(), "");
  }
}

TEST_F(InjectorTest, FailuresAndWhatTheClipboardHoldsAfterwards) {
  struct Case {
    const char* what;
    std::function<void(Rig&)> setup;
    std::string error;
    Steps keys;
    Steps clipboard_history;
  };
  // fail_at counts steps from 0, so 2 is "up Control", after "down Control" and "click v". When
  // the set fails there is not even a "resume", because the hotkeys are paused only after the text
  // is on the clipboard. Without a simulator the pause was already taken, hence "resume" with no
  // "drop". In every row that got past the set, the old text goes back despite the error.
  const Case cases[] = {
      {"set fails", [](Rig& r) { r.clipboard.fail_next_sets(1); }, "Failed to set clipboard", {}, {}},
      {"no simulator",
       [](Rig& r) { r.services.make_key_simulator = FakeKeySimulator::factory(r.keys, "no display"); },
       "no display",
       {"resume"},
       {"x", "old text"}},
      {"first key fails",
       [](Rig& r) { r.keys->fail_at = 0; },
       "simulated key failure",
       {"down Control (failed)", "drop", "resume"},
       {"x", "old text"}},
      {"release fails after the paste key",
       [](Rig& r) {
         r.keys->fail_at = 2;
         r.target_pastes();
       },
       "simulated key failure",
       {"down Control", "click v", "up Control (failed)", "drop", "resume"},
       {"x", "old text"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    c.setup(rig);
    const auto err = inject_via_clipboard("x", false, rig.services);
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, c.error);
    // Compared whole, with "resume" included: after a failed key the simulator is still dropped
    // and the pause still ends, in that order.
    EXPECT_EQ(rig.keys->snapshot(), c.keys);
    EXPECT_EQ(rig.clipboard.history(), c.clipboard_history);
    EXPECT_EQ(rig.clipboard.get_text(), "old text");
  }
}

TEST_F(InjectorTest, AFailedRestoreStillReportsSuccess) {
  Rig rig;
  rig.target_pastes();
  // The paste's own set succeeds; the restore's fails.
  rig.clipboard.on_set([&](std::string_view text) {
    // Armed from within the paste's own set, so the one failure hits the next set, which is the
    // restore.
    if (text == "new") rig.clipboard.fail_next_sets(1);
  });
  // The target already has its text by then, so a failed restore is only logged as a warning.
  EXPECT_FALSE(inject_via_clipboard("new", false, rig.services));
  EXPECT_EQ(rig.clipboard.get_text(), "new");
  EXPECT_TRUE(logs.has("WARN", "peld::inject::injector",
                       "Failed to restore clipboard: the clipboard is held by another program"));
  EXPECT_FALSE(logs.has("DEBUG", "peld::inject::injector", "Clipboard restored"));
}

TEST_F(InjectorTest, OverlappingPastesEachDeliverTheirOwnTextAndLeaveTheUsersText) {
  Rig rig;
  rig.target_pastes();
  // launch::async forces a real thread; with the default policy both calls could be deferred until
  // get() and run one after the other.
  auto a = std::async(std::launch::async, [&] { return inject_via_clipboard("first", false, rig.services); });
  auto b = std::async(std::launch::async, [&] { return inject_via_clipboard("second", false, rig.services); });
  EXPECT_FALSE(a.get());
  EXPECT_FALSE(b.get());
  auto delivered = rig.clipboard.delivered();
  // Either paste may go first, so the order is taken out of the comparison.
  std::sort(delivered.begin(), delivered.end());
  EXPECT_EQ(delivered, (Steps{"first", "second"}));
  // Had one paste saved the clipboard while the other's text was on it, "first" or "second" would
  // be left here.
  EXPECT_EQ(rig.clipboard.get_text(), "old text");
}

TEST_F(InjectorTest, TheCopyKeystrokeIsCtrlCWithTheHookPaused) {
  Rig rig;
  EXPECT_FALSE(send_copy_keystroke(rig.services));
  EXPECT_EQ(rig.keys->snapshot(), (Steps{"down Control", "click c", "up Control", "drop", "resume"}));
  // Step 1 is the click on c, after Control went down; the log is emptied next so that the steps
  // of the first call don't count.
  rig.keys->fail_at = 1;
  rig.keys->steps.clear();
  // An empty optional never equals a string, so a call that reports no error fails this check too.
  EXPECT_EQ(send_copy_keystroke(rig.services), "simulated key failure");
}

}  // namespace
}  // namespace peld::inject
