// The editable verdict, the role words and the diagnosis text, over a fake focus probe.
#include "focus/focused_element.h"

#include "platform/fake/fake_focus_probe.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

namespace peld::focus {
namespace {

using platform::AccessibleElement;
using platform::FocusedWindow;
using platform::fake::FakeFocusProbe;

// The whole word has to match, whatever its case: "TERMINAL" passes, but "edit box" fails although
// it contains "edit", and "combobox" passes where "combo box" does not. An empty role is a known
// word that is not editable, so it gives false; only a missing role leaves the verdict unset.
TEST(FocusVerdict, EditableRolesAreWholeLowerCasedWords) {
  struct Case {
    std::optional<std::string> role;
    std::optional<bool> editable;
  };
  const Case cases[] = {
      {"edit", true},      {"Edit", true},       {"document", true},  {"spinner", true},     {"terminal", true},
      {"TERMINAL", true},  {"combobox", true},   {"dataitem", true},  {"combo box", false},  {"data item", false},
      {"button", false},   {"text", false},      {"edit box", false}, {"", false},           {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role.value_or("<none>"));
    const FocusInfo info = verdict_for_role(c.role);
    EXPECT_EQ(info.editable, c.editable);
    EXPECT_EQ(info.role, c.role);  // kept as found, not lower-cased
  }
}

// The editable state can change the word: "section" gives "group" without it and "edit" with it,
// and "combo box" turns into "edit" the same way. "text" is "edit" in both states, and an editable
// "document text" stays "document". A role outside the table passes through unchanged. The
// spelling matters to the verdict tested above: "table cell" becomes "data item", with the space,
// which counts as not editable.
TEST(FocusVerdict, AccessibilityRolesMapToControlTypeWords) {
  struct Case {
    const char* role;
    bool editable_state;
    const char* word;
  };
  const Case cases[] = {
      {"text", true, "edit"},                  // QLineEdit, GtkEntry, QTextEdit, GtkTextView
      {"text", false, "edit"},                 // read-only fields are still edit controls
      {"password text", true, "edit"},
      {"entry", true, "edit"},
      {"terminal", false, "terminal"},         // VTE
      {"spin button", true, "spinner"},
      {"combo box", false, "combo box"},
      {"combo box", true, "edit"},             // an address bar, an editor's search field
      {"document web", false, "document"},
      {"document text", true, "document"},
      {"push button", false, "button"},
      {"toggle button", false, "button"},
      {"table cell", false, "data item"},
      {"label", false, "text"},
      {"section", false, "group"},
      {"section", true, "edit"},               // a contenteditable block
      {"paragraph", true, "edit"},
      {"filler", false, "pane"},
      {"something new", false, "something new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    EXPECT_EQ(control_type_for_role(c.role, c.editable_state), c.word);
  }
}

// GoogleTest builds a new fixture for each test, so neither captured log lines nor the probe's
// state carry over between tests.
class FocusRoleTest : public ::testing::Test {
 protected:
  testing::LogCapture logs{"debug"};
  FakeFocusProbe probe;
};

// The window class is tried first and is case-sensitive: "mintty2" is a terminal, "MINTTY" falls
// through to the element and ends as "edit". After that the element's name can outrank its role,
// so "Terminal notes" on a "document text" element answers "terminal".
TEST_F(FocusRoleTest, TerminalsByWindowClassByNameOrByRole) {
  struct Case {
    const char* what;
    FocusedWindow window;
    AccessibleElement element;
    std::optional<std::string> role;
    // 0 where the window class alone settles the answer, 1 where the element had to be asked, even
    // if it had nothing to tell.
    int accessible_queries;
  };
  const Case cases[] = {
      {"Windows Terminal class", {"CASCADIA_HOSTING_WINDOW_CLASS", {}, {}}, {"text", {}, {}, true}, "terminal", 0},
      {"mintty2 matches", {"mintty2", {}, {}}, {"text", {}, {}, true}, "terminal", 0},
      {"MINTTY does not", {"MINTTY", {}, {}}, {"text", {}, {}, true}, "edit", 1},
      {"xterm", {"XTerm", "xterm", {}}, {}, "terminal", 0},
      {"xfce4-terminal", {"Xfce4-terminal", "xfce4-terminal", {}}, {"terminal", {}, {}, false}, "terminal", 0},
      {"PowerShell by name", {"Gedit", {}, {}}, {"text", "Windows PowerShell", {}, true}, "terminal", 1},
      {"a document named after terminals", {{}, {}, {}}, {"document text", "Terminal notes", {}, true}, "terminal", 1},
      {"VTE by role", {"Weird-term", {}, {}}, {"terminal", "Shell", {}, false}, "terminal", 1},
      {"Qt field", {"qtarget", {}, {}}, {"text", "Message", "Qt 6.4.2", true}, "edit", 1},
      {"Qt button", {"qtarget", {}, {}}, {"push button", "Send", "Qt 6.4.2", false}, "button", 1},
      {"nothing accessible", {"Someapp", {}, {}}, {}, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A probe for each case, so that one row's query count does not add to the next.
    FakeFocusProbe p;
    p.set(c.window, c.element);
    EXPECT_EQ(focused_element_role(p), c.role);
    EXPECT_EQ(p.element_queries(), c.accessible_queries);
  }
  // The capture spans the whole loop, so these lines come from different rows. Class and name are
  // logged as the probe gave them, not lower-cased.
  EXPECT_TRUE(logs.has("DEBUG", "peld::focus::windows",
                       "UIA: detected terminal via class name 'CASCADIA_HOSTING_WINDOW_CLASS'"));
  EXPECT_TRUE(logs.has("DEBUG", "peld::focus::windows", "UIA: detected terminal via name 'Windows PowerShell'"));
  EXPECT_TRUE(logs.has("DEBUG", "peld::focus::windows", "UIA: focused role 'button'"));
}

// Only a verdict of false leads to POPUP; with no role the verdict is unset and the action is
// still INJECT. Quotes, backslashes and newlines in a role are escaped, which keeps the report at
// three lines.
TEST_F(FocusRoleTest, TheDiagnosisShowsRoleVerdictAndAction) {
  struct Case {
    AccessibleElement element;
    std::string text;
  };
  const Case cases[] = {
      {{"text", {}, {}, true}, "Role: Some(\"edit\")\nEditable: Some(true)\nAction: INJECT (text field detected)"},
      {{"push button", {}, {}, false},
       "Role: Some(\"button\")\nEditable: Some(false)\nAction: POPUP (not a text field)"},
      {{}, "Role: None\nEditable: None\nAction: INJECT (detection failed — check Accessibility permission)"},
      {{"odd \"role\"\\\n", {}, {}, false},
       "Role: Some(\"odd \\\"role\\\"\\\\\\n\")\nEditable: Some(false)\nAction: POPUP (not a text field)"},
  };
  for (const auto& c : cases) {
    // The empty window has no class to match, so the element alone decides.
    probe.set({}, c.element);
    EXPECT_EQ(describe_focus_detection(probe), c.text);
  }
  // The logged form indents the second and third lines by four spaces; the returned text does not.
  EXPECT_TRUE(logs.has("INFO", "peld",
                       "Focus detection test: Role: None\n    Editable: None\n    Action: INJECT (detection failed — "
                       "check Accessibility permission)"));
}

// Lowering ASCII letters alone would leave the accented É and the Greek capitals as they are.
TEST(FocusText, LowerCasingIsFullUnicode) {
  EXPECT_EQ(lowercase("Windows PowerShell"), "windows powershell");
  EXPECT_EQ(lowercase("ÉDIT ΣΟΦΊΑ"), "édit σοφία");
}

}  // namespace
}  // namespace peld::focus
