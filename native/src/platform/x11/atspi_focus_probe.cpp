// The focused element through AT-SPI, and the input-focus window's WM_CLASS through Xlib
// (on the caller's thread, over a connection of the probe's own).
//
// Every accessibility call runs on one thread of the probe's own, with libatspi's D-Bus
// connection attached to a main context that only this thread iterates: a Qt program
// iterates the default context on its GUI thread, and libatspi is not thread-safe. Our own
// process is never asked (its accessible objects are served by our GUI thread, which may
// be the one waiting here), and the cache is emptied before each query so that every
// answer is fresh.
#include "platform/focus_probe.h"
#include "platform/x11/x11_display.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <atspi/atspi.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

namespace peld::platform {

namespace {

constexpr int kCallTimeoutMs = 1000;
constexpr auto kAnswerTimeout = std::chrono::seconds(3);
constexpr int kMaxVisited = 4000;  // elements looked at per query

template <class T>
struct GObjectRef {
  T* p = nullptr;
  GObjectRef() = default;
  explicit GObjectRef(T* q) : p(q) {}
  GObjectRef(GObjectRef&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  GObjectRef& operator=(GObjectRef&& o) noexcept {
    std::swap(p, o.p);
    return *this;
  }
  ~GObjectRef() {
    if (p) g_object_unref(p);
  }
  explicit operator bool() const { return p != nullptr; }
};
using Acc = GObjectRef<AtspiAccessible>;

std::optional<std::string> take_gstring(gchar* s, GError* err) {
  if (err) g_error_free(err);
  if (!s) return std::nullopt;
  std::string out(s);
  g_free(s);
  return out;
}

bool has_state(AtspiAccessible* a, AtspiStateType state) {
  GObjectRef<AtspiStateSet> set(atspi_accessible_get_state_set(a));
  return set && atspi_state_set_contains(set.p, state);
}

int child_count(AtspiAccessible* a) {
  GError* err = nullptr;
  int n = atspi_accessible_get_child_count(a, &err);
  if (err) {
    g_error_free(err);
    return 0;
  }
  return n;
}

Acc child_at(AtspiAccessible* a, int i) {
  GError* err = nullptr;
  AtspiAccessible* c = atspi_accessible_get_child_at_index(a, i, &err);
  if (err) g_error_free(err);
  return Acc(c);
}

Acc find_focused(AtspiAccessible* node, int& budget) {
  if (--budget < 0) return {};
  if (has_state(node, ATSPI_STATE_FOCUSED)) return Acc(static_cast<AtspiAccessible*>(g_object_ref(node)));
  const int n = child_count(node);
  for (int i = 0; i < n && budget >= 0; ++i) {
    Acc c = child_at(node, i);
    if (!c || !has_state(c.p, ATSPI_STATE_SHOWING)) continue;
    if (Acc f = find_focused(c.p, budget)) return f;
  }
  return {};
}

class AtspiFocusProbe final : public FocusProbe {
 public:
  AtspiFocusProbe() : thread_([this] { loop(); }) {}

  FocusedWindow focused_window() override {
    FocusedWindow out;
    std::lock_guard lk(display_mutex_);
    if (!display_) display_ = x11::open_display();
    if (display_) read_window_class(out);
    return out;
  }

  AccessibleElement focused_accessible() override {
    auto promise = std::make_shared<std::promise<AccessibleElement>>();
    auto future = promise->get_future();
    {
      std::lock_guard lk(m_);
      jobs_.push_back([this, promise] { promise->set_value(query()); });
    }
    cv_.notify_one();
    if (future.wait_for(kAnswerTimeout) != std::future_status::ready) return {};
    return future.get();
  }

 private:
  void loop() {
    context_ = g_main_context_new();
    atspi_ok_ = atspi_init() >= 0;  // 1 means already initialised, which is fine too
    if (atspi_ok_) {
      atspi_set_main_context(context_);
      atspi_set_timeout(kCallTimeoutMs, kCallTimeoutMs * 5);
    }
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lk(m_);
        cv_.wait(lk, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  AccessibleElement query() {
    AccessibleElement out;
    if (atspi_ok_) {
      // Let pending bus messages (applications coming and going) update libatspi first.
      while (g_main_context_iteration(context_, FALSE)) {
      }
      read_accessible(out);
    }
    return out;
  }

  // Under display_mutex_.
  void read_window_class(FocusedWindow& out) {
    ::Window w = None;
    int revert = 0;
    XGetInputFocus(display_, &w, &revert);
    for (int depth = 0; w != None && w != PointerRoot && depth < 64; ++depth) {
      XClassHint hint{};
      if (XGetClassHint(display_, w, &hint)) {
        if (hint.res_class) out.window_class = hint.res_class;
        if (hint.res_name) out.window_instance = hint.res_name;
        if (hint.res_class) XFree(hint.res_class);
        if (hint.res_name) XFree(hint.res_name);
        break;
      }
      ::Window root = None, parent = None, *children = nullptr;
      unsigned n = 0;
      if (!XQueryTree(display_, w, &root, &parent, &children, &n)) break;
      if (children) XFree(children);
      if (parent == root) break;
      w = parent;
    }
    x11::take_last_error();
  }

  void read_accessible(AccessibleElement& out) {
    Acc desktop(atspi_get_desktop(0));
    if (!desktop) return;
    // Fresh answers come from emptying the cache, not from switching it off: without a
    // cache, libatspi answers an event that arrives during a call with a call of its own
    // from inside the connection's dispatch, which waits for itself for ever (seen with
    // every GTK application, whose events come over a connection of their own).
    atspi_accessible_clear_cache(desktop.p);
    const int apps = child_count(desktop.p);
    for (int i = 0; i < apps; ++i) {
      Acc app = child_at(desktop.p, i);
      if (!app) continue;
      GError* err = nullptr;
      const guint pid = atspi_accessible_get_process_id(app.p, &err);
      if (err) {
        g_error_free(err);
        continue;
      }
      if (pid == static_cast<guint>(getpid())) continue;
      const int windows = child_count(app.p);
      for (int w = 0; w < windows; ++w) {
        Acc win = child_at(app.p, w);
        if (!win || !has_state(win.p, ATSPI_STATE_ACTIVE)) continue;
        int budget = kMaxVisited;
        Acc focused = find_focused(win.p, budget);
        if (!focused) continue;
        GError* e1 = nullptr;
        out.role = take_gstring(atspi_accessible_get_role_name(focused.p, &e1), e1);
        GError* e2 = nullptr;
        out.name = take_gstring(atspi_accessible_get_name(focused.p, &e2), e2);
        GError* e3 = nullptr;
        out.toolkit = take_gstring(atspi_accessible_get_toolkit_name(app.p, &e3), e3);
        out.editable_state = has_state(focused.p, ATSPI_STATE_EDITABLE);
        return;
      }
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::mutex display_mutex_;
  Display* display_ = nullptr;
  // Probe thread only.
  GMainContext* context_ = nullptr;
  bool atspi_ok_ = false;
  std::thread thread_;
};

}  // namespace

FocusProbe& system_focus_probe() {
  // Never destroyed: its thread holds the accessibility connection for the process's life.
  static auto* probe = new AtspiFocusProbe();
  return *probe;
}

}  // namespace peld::platform
