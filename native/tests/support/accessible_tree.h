// What an application shows on the accessibility bus, read the way a screen reader reads it:
// for desktop tests that check a real application they cannot ask otherwise.
#pragma once

#include <atspi/atspi.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <set>
#include <string>

namespace peld::testing {

namespace accessible_detail {

inline void for_each_showing(AtspiAccessible* node, int depth, const std::function<void(AtspiAccessible*)>& visit) {
  if (depth > 64) return;
  visit(node);
  GError* err = nullptr;
  const int n = atspi_accessible_get_child_count(node, &err);
  if (err) {
    g_error_free(err);
    return;
  }
  for (int i = 0; i < n; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, &err);
    if (err) {
      g_error_free(err);
      err = nullptr;
    }
    if (!child) continue;
    AtspiStateSet* states = atspi_accessible_get_state_set(child);
    if (states && atspi_state_set_contains(states, ATSPI_STATE_SHOWING)) for_each_showing(child, depth + 1, visit);
    if (states) g_object_unref(states);
    g_object_unref(child);
  }
}

// Every showing element of the application with this process, fresh from the bus.
inline void for_each_element(pid_t pid, const std::function<void(AtspiAccessible*)>& visit) {
  atspi_init();
  AtspiAccessible* desktop = atspi_get_desktop(0);
  atspi_accessible_clear_cache(desktop);
  const int apps = atspi_accessible_get_child_count(desktop, nullptr);
  for (int i = 0; i < apps; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (!app) continue;
    GError* err = nullptr;
    const guint app_pid = atspi_accessible_get_process_id(app, &err);
    if (err) g_error_free(err);
    if (!err && static_cast<pid_t>(app_pid) == pid) for_each_showing(app, 0, visit);
    g_object_unref(app);
  }
  g_object_unref(desktop);
}

inline std::string role_of(AtspiAccessible* a) {
  gchar* role = atspi_accessible_get_role_name(a, nullptr);
  std::string out = role ? role : "";
  g_free(role);
  return out;
}

inline bool has_state(AtspiAccessible* a, AtspiStateType state) {
  AtspiStateSet* states = atspi_accessible_get_state_set(a);
  const bool has = states && atspi_state_set_contains(states, state);
  if (states) g_object_unref(states);
  return has;
}

}  // namespace accessible_detail

// The roles of the elements that say they have the keyboard focus.
inline std::set<std::string> focused_roles(pid_t pid) {
  std::set<std::string> roles;
  accessible_detail::for_each_element(pid, [&](AtspiAccessible* a) {
    if (accessible_detail::has_state(a, ATSPI_STATE_FOCUSED)) roles.insert(accessible_detail::role_of(a));
  });
  return roles;
}

// The text of the application's multi-line editable text element (an editor's document).
inline std::optional<std::string> editor_text(pid_t pid) {
  std::optional<std::string> text;
  accessible_detail::for_each_element(pid, [&](AtspiAccessible* a) {
    if (text || accessible_detail::role_of(a) != "text" || !accessible_detail::has_state(a, ATSPI_STATE_EDITABLE) ||
        !accessible_detail::has_state(a, ATSPI_STATE_MULTI_LINE)) {
      return;
    }
    AtspiText* iface = atspi_accessible_get_text_iface(a);
    if (!iface) return;
    GError* err = nullptr;
    gchar* s = atspi_text_get_text(iface, 0, -1, &err);
    if (err) {
      g_error_free(err);
    } else if (s) {
      text = s;
    }
    g_free(s);
    g_object_unref(iface);
  });
  return text;
}

}  // namespace peld::testing
