/*
 * Pins down which shell commands a page may call and what the generated application description
 * contains. check_shell_command takes the command, the window's label and whether the page is
 * local, and returns a refusal text, or nothing when the call is allowed. The second test reads
 * the description's windows by position: the main window first, the bubble second.
 */
#include "manifest/permissions.h"

#include <gtest/gtest.h>

#include "manifest/app_description.h"

using peld::manifest::check_shell_command;

TEST(PagePermissions, Table) {
  struct Case {
    const char* command;
    const char* window;
    bool local;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:process|restart", "main", true, true},
      {"plugin:process|exit", "main", true, false},
      {"plugin:store|get", "main", true, false},
      {"plugin:store|set", "bubble", true, false},
      {"plugin:window|title", "response-popup", true, true},
      {"plugin:window|outer_position", "bubble", true, true},
      {"plugin:window|set_position", "main", true, false},
      {"plugin:window|hide", "main", true, false},
      {"plugin:window|close", "main", true, false},
      {"plugin:window|start_dragging", "response-popup", true, true},
      {"plugin:window|internal_toggle_maximize", "response-popup", true, true},
      {"plugin:event|listen", "bubble", true, true},
      {"plugin:updater|check", "main", true, true},
      {"plugin:updater|check", "main", false, false},     // remote page
      {"plugin:event|listen", "settings", true, false},   // unknown window
      {"plugin:window|title", "Main", true, false},       // labels match exactly
      {"plugin:window|titl", "main", true, false},
  };
  for (const auto& c : cases) {
    auto r = check_shell_command(c.command, c.window, c.local);
    EXPECT_EQ(!r.has_value(), c.allowed) << c.command << " from " << c.window;
    if (r) {
      // The refusal text is the same whatever the reason: the unknown window "settings" gives
      // "Command plugin:event|listen not allowed by ACL", with no mention of the window. That is
      // why the failure message above adds it.
      EXPECT_EQ(*r, std::string("Command ") + c.command + " not allowed by ACL");
    }
  }
  // The count covers commands that no row names, so adding or dropping one fails here. A
  // deliberate change to the list has to change this number too.
  EXPECT_EQ(peld::manifest::allowed_shell_commands().size(), 94u);
}

TEST(AppDescription, Windows) {
  auto d = peld::manifest::generate_context();
  // This stops the test before the two index accesses below could run past the end.
  ASSERT_EQ(d.windows.size(), 2u);
  const auto& main = d.windows[0];
  const auto& bubble = d.windows[1];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "welcome.html");
  EXPECT_EQ(main.title, "Peld Dashboard");
  EXPECT_EQ(main.width, 960);
  EXPECT_EQ(main.height, 680);
  EXPECT_EQ(main.min_width, 800);
  EXPECT_EQ(main.min_height, 500);
  EXPECT_TRUE(main.center && main.visible && main.decorations);
  EXPECT_EQ(bubble.label, "bubble");
  EXPECT_EQ(bubble.url, "index.html");
  EXPECT_EQ(bubble.x, 780);
  EXPECT_EQ(bubble.y, 32);
  EXPECT_EQ(bubble.width, 360);
  EXPECT_EQ(bubble.height, 64);
  // Joined with "or" under EXPECT_FALSE, all five flags must be false; a failure does not tell
  // which one was set.
  EXPECT_FALSE(bubble.visible || bubble.focusable || bubble.resizable || bubble.decorations || bubble.shadow);
  EXPECT_TRUE(bubble.transparent && bubble.always_on_top && bubble.skip_taskbar);
  EXPECT_EQ(d.package.version, "1.10.0");
  EXPECT_EQ(d.identifier, "com.peld.mac");
  EXPECT_EQ(d.default_icon_rgba.size(), 1024u);
}
