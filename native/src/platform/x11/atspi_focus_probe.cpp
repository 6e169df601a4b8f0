// The focused element through AT-SPI, and the input-focus window's WM_CLASS and process
// through Xlib (on the caller's thread, over a connection of the probe's own).
//
// Every accessibility call runs on one thread of the probe's own, with libatspi's D-Bus
// connection attached to a main context that only this thread iterates: a Qt program
// iterates the default context on its GUI thread, and libatspi is not thread-safe. Our own
// process is never asked (its accessible objects are served by our GUI thread, which may
// be the one waiting here), and the cache is emptied before each query so that every
// answer is fresh.
//
// Which element has the keyboard focus is not something every toolkit's tree says plainly.
// Qt reports every widget whose focus is handed on to the focused one as focused too (an
// editor of a KDE application has a dozen: its frames, its tab, its status-bar buttons);
// GTK 4 marks nothing below the window as showing; several windows can call themselves
// active when no window manager decides. So the answer is taken, in this order, from:
// - the application that owns the X input-focus window, found by its process: the one the
//   window names (_NET_WM_PID), else the X client that made it, as the X server knows it.
//   A window that cannot be placed so (a remote client's), or whose process is not on the
//   bus (a bare X program, a terminal without accessibility), leaves nothing to ask: the
//   other applications' windows may go on calling themselves active, but the keys do not go
//   there, and nothing is found;
// - the last elements that told the bus they gained the focus (the toolkits announce the
//   real one), if one of them is still focused;
// - else a walk of that application's active window for focused elements, where the
//   innermost wins, an editable one before the others.
#include "platform/focus_probe.h"
#include "platform/x11/x11_client_process.h"
#include "platform/x11/x11_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <atspi/atspi.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace peld::platform {

namespace {

using Clock = std::chrono::steady_clock;

// An application busy drawing on a loaded machine can take a second or more to answer one
// call; that must not read as "nothing focused". So no call has a time limit of its own: a
// query gives up (and answers nothing) only once kQueryBudget is spent, and the caller waits
// for it a little longer than that.
constexpr auto kQueryBudget = std::chrono::seconds(6);
constexpr auto kAnswerTimeout = kQueryBudget + std::chrono::seconds(2);
// How long an application's focus announcement is waited for when its active window shows
// no focused element yet.
constexpr auto kPublishWait = std::chrono::seconds(2);
constexpr int kMaxVisited = 4000;         // elements looked at per walk
constexpr std::size_t kRememberedFocus = 8;  // last elements that announced the focus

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
  static GObjectRef share(T* q) { return GObjectRef(q ? static_cast<T*>(g_object_ref(q)) : nullptr); }
};
using Acc = GObjectRef<AtspiAccessible>;

// One query's calls: the first call that fails (a time-out, an element or connection gone
// meanwhile) spoils the query, which then answers nothing rather than a guess made from half
// a tree. Only the look-up of each application's process may fail quietly: an application
// that quit a moment ago is simply not a candidate.
class Walk {
 public:
  explicit Walk(Clock::time_point deadline) : deadline_(deadline) {}

  bool spoiled() const { return spoiled_ || Clock::now() > deadline_; }
  Clock::time_point deadline() const { return deadline_; }

  // The element's states; a failed call answers a set that says "defunct".
  GObjectRef<AtspiStateSet> states(AtspiAccessible* a) {
    arm();
    GObjectRef<AtspiStateSet> set(atspi_accessible_get_state_set(a));
    if (!set || atspi_state_set_contains(set.p, ATSPI_STATE_DEFUNCT)) spoiled_ = true;
    return set;
  }

  // Whether an element remembered from earlier has the focus now; one that went away since
  // is simply no longer a candidate.
  bool still_focused(AtspiAccessible* a) {
    arm();
    GObjectRef<AtspiStateSet> set(atspi_accessible_get_state_set(a));
    return set && atspi_state_set_contains(set.p, ATSPI_STATE_FOCUSED) &&
           !atspi_state_set_contains(set.p, ATSPI_STATE_DEFUNCT);
  }

  bool has_state(AtspiAccessible* a, AtspiStateType state) {
    auto set = states(a);
    return set && atspi_state_set_contains(set.p, state);
  }

  int child_count(AtspiAccessible* a) {
    arm();
    GError* err = nullptr;
    const int n = atspi_accessible_get_child_count(a, &err);
    return check(err) ? n : 0;
  }

  Acc child_at(AtspiAccessible* a, int i) {
    arm();
    GError* err = nullptr;
    Acc c(atspi_accessible_get_child_at_index(a, i, &err));
    return check(err) ? std::move(c) : Acc();
  }

  std::optional<guint> process_id_quietly(AtspiAccessible* a) {
    arm();
    GError* err = nullptr;
    const guint pid = atspi_accessible_get_process_id(a, &err);
    if (err) {
      g_error_free(err);
      return std::nullopt;
    }
    return pid;
  }

  std::optional<std::string> role_name(AtspiAccessible* a) { return text(atspi_accessible_get_role_name, a); }
  std::optional<std::string> name(AtspiAccessible* a) { return text(atspi_accessible_get_name, a); }
  std::optional<std::string> toolkit(AtspiAccessible* app) { return text(atspi_accessible_get_toolkit_name, app); }
  std::optional<std::string> toolkit_version(AtspiAccessible* app) {
    return text(atspi_accessible_get_toolkit_version, app);
  }

 private:
  // True when the call went through; frees the error.
  bool check(GError* err) {
    if (!err) return true;
    spoiled_ = true;
    g_error_free(err);
    return false;
  }

  // The next call may take what is left of the query's time.
  void arm() {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    atspi_set_timeout(static_cast<int>(std::max<long long>(left, 1)), -1);
  }

  std::optional<std::string> text(gchar* (*get)(AtspiAccessible*, GError**), AtspiAccessible* a) {
    arm();
    GError* err = nullptr;
    gchar* s = get(a, &err);
    if (!check(err)) {
      g_free(s);
      return std::nullopt;
    }
    if (!s) return std::nullopt;
    std::string out(s);
    g_free(s);
    return out;
  }

  Clock::time_point deadline_;
  bool spoiled_ = false;
};

// GTK 4 (4.8 at least) marks no element below a window as showing, so its trees cannot be
// pruned by that state; every other toolkit marks what is on screen.
bool marks_showing(Walk& walk, AtspiAccessible* app) {
  const auto name = walk.toolkit(app);
  const auto version = walk.toolkit_version(app);
  return !(name && *name == "GTK" && version && version->rfind("4.", 0) == 0);
}

struct Focused {
  Acc node;
  bool editable = false;
  bool innermost = true;  // no focused element below it
};

// Collects the focused elements below `node` in tree order, and notes whether any element
// could take the focus. Stops at the first innermost editable one: nothing found later could
// beat it.
bool collect_focused(Walk& walk, AtspiAccessible* node, bool prune_hidden, int& budget, std::vector<Focused>& out,
                     bool& focusable_seen) {
  if (--budget < 0 || walk.spoiled()) return false;
  const auto set = walk.states(node);
  const bool focused = set && atspi_state_set_contains(set.p, ATSPI_STATE_FOCUSED);
  focusable_seen = focusable_seen || (set && atspi_state_set_contains(set.p, ATSPI_STATE_FOCUSABLE));
  const std::size_t mine = out.size();
  if (focused) {
    out.push_back({Acc::share(node), atspi_state_set_contains(set.p, ATSPI_STATE_EDITABLE) != 0, true});
  }
  const int n = walk.child_count(node);
  for (int i = 0; i < n && budget >= 0 && !walk.spoiled(); ++i) {
    Acc c = walk.child_at(node, i);
    if (!c) continue;
    if (prune_hidden && !walk.has_state(c.p, ATSPI_STATE_SHOWING)) continue;
    const std::size_t before = out.size();
    const bool done = collect_focused(walk, c.p, prune_hidden, budget, out, focusable_seen);
    if (focused && out.size() > before) out[mine].innermost = false;
    if (done) return true;
  }
  return focused && out[mine].innermost && out[mine].editable;
}

// An application on the bus and its process.
struct App {
  Acc app;
  guint pid = 0;
};

// The innermost focused element, an editable one first; empty when none.
Acc pick(std::vector<Focused>& found) {
  for (auto& f : found) {
    if (f.innermost && f.editable) return std::move(f.node);
  }
  for (auto& f : found) {
    if (f.innermost) return std::move(f.node);
  }
  return {};
}

class AtspiFocusProbe final : public FocusProbe {
 public:
  AtspiFocusProbe() : context_(g_main_context_new()), thread_([this] { loop(); }) {}

  FocusedWindow focused_window() override {
    FocusedWindow out;
    std::lock_guard lk(display_mutex_);
    if (!display_) display_ = x11::open_display();
    if (display_) read_window(out);
    return out;
  }

  AccessibleElement focused_accessible() override {
    const std::optional<long> owner = focused_window().process_id;
    auto promise = std::make_shared<std::promise<AccessibleElement>>();
    auto future = promise->get_future();
    {
      std::lock_guard lk(m_);
      jobs_.push_back([this, promise, owner] { promise->set_value(query(owner)); });
    }
    g_main_context_wakeup(context_);
    if (future.wait_for(kAnswerTimeout) != std::future_status::ready) return {};
    return future.get();
  }

 private:
  void loop() {
    g_main_context_push_thread_default(context_);
    atspi_ok_ = atspi_init() >= 0;  // 1 means already initialised, which is fine too
    if (atspi_ok_) {
      atspi_set_main_context(context_);
      // Toolkits announce the element that really gained the focus; the announcements wait
      // on this thread's context until it is iterated.
      listener_ = atspi_event_listener_new(&AtspiFocusProbe::on_focus_event, this, nullptr);
      GError* err = nullptr;
      if (!atspi_event_listener_register(listener_, "object:state-changed:focused", &err) && err) g_error_free(err);
    }
    for (;;) {
      run_jobs();
      g_main_context_iteration(context_, TRUE);
    }
  }

  void run_jobs() {
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard lk(m_);
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  static void on_focus_event(AtspiEvent* event, void* self) {
    if (event->detail1 == 1 && event->source) static_cast<AtspiFocusProbe*>(self)->remember(event->source);
    g_boxed_free(ATSPI_TYPE_EVENT, event);
  }

  // Probe thread only. Newest first, each element once.
  void remember(AtspiAccessible* gained) {
    ++announcements_;
    for (auto it = announced_.begin(); it != announced_.end(); ++it) {
      if (it->p == gained) {
        announced_.erase(it);
        break;
      }
    }
    announced_.push_front(Acc::share(gained));
    if (announced_.size() > kRememberedFocus) announced_.pop_back();
  }

  AccessibleElement query(std::optional<long> owner) {
    AccessibleElement out;
    if (!atspi_ok_) return out;
    // Let pending bus messages (applications coming and going, focus announcements) update
    // libatspi first.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    Walk walk(Clock::now() + kQueryBudget);
    Acc desktop(atspi_get_desktop(0));
    if (!desktop) return out;
    // Fresh answers come from emptying the cache, not from switching it off: without a
    // cache, libatspi answers an event that arrives during a call with a call of its own
    // from inside the connection's dispatch, which waits for itself for ever (seen with
    // every GTK application, whose events come over a connection of their own).
    atspi_accessible_clear_cache(desktop.p);

    // A focused window that cannot be placed leaves nothing to ask: the active windows of the
    // others are not where the keys go.
    if (!owner) return out;
    const auto self = static_cast<guint>(getpid());
    // The application that owns the focused window (a program may have more than one on the
    // bus).
    std::vector<App> candidates;
    const int count = walk.child_count(desktop.p);
    for (int i = 0; i < count && !walk.spoiled(); ++i) {
      Acc app = walk.child_at(desktop.p, i);
      if (!app) continue;
      const auto pid = walk.process_id_quietly(app.p);
      if (pid && *pid != self && static_cast<long>(*pid) == *owner) candidates.push_back({std::move(app), *pid});
    }
    if (walk.spoiled()) return out;
    // An owner that is not on the bus (a bare X program, a terminal without accessibility, a
    // program started before the bus was): nothing to ask either.
    if (candidates.empty()) return out;

    // An application publishes a focus move a moment after it made it (GTK 3 from an idle
    // callback, which a loaded machine, or our own stream of calls, holds back): between the
    // two, no element of its active window is focused. Then its announcement is waited for.
    const auto published_by = std::min(Clock::now() + kPublishWait, walk.deadline());
    for (;;) {
      bool focusable_seen = false;
      Acc app;
      Acc focused = find_focused(walk, candidates, focusable_seen, app);
      if (walk.spoiled()) return {};
      if (focused) {
        describe(walk, focused.p, app.p, out);
        return walk.spoiled() ? AccessibleElement{} : out;
      }
      // Nothing there that could take the focus (a browser that shows no accessibility, a
      // window with no field): nothing to wait for.
      if (!focusable_seen || !wait_for_announcement(published_by)) return out;
      atspi_accessible_clear_cache(desktop.p);
    }
  }

  // The focused element of the candidate applications, from their announcements first, then
  // from their active windows; `app` is set to its application.
  Acc find_focused(Walk& walk, const std::vector<App>& candidates, bool& focusable_seen, Acc& app) {
    const auto self = static_cast<guint>(getpid());
    // The elements that announced the focus, newest first: the first one of those
    // applications that still has it.
    for (const Acc& gained : announced_) {
      const auto pid = walk.process_id_quietly(gained.p);
      if (!pid || *pid == self) continue;
      const App* owner = nullptr;
      for (const auto& a : candidates) {
        if (a.pid == *pid) owner = &a;
      }
      // An element that lost the focus, or went away, since it announced it is no answer.
      if (!owner || !walk.still_focused(gained.p)) continue;
      app = Acc::share(owner->app.p);
      return Acc::share(gained.p);
    }

    for (const auto& a : candidates) {
      const bool prune_hidden = marks_showing(walk, a.app.p);
      const int windows = walk.child_count(a.app.p);
      for (int w = 0; w < windows && !walk.spoiled(); ++w) {
        Acc win = walk.child_at(a.app.p, w);
        if (!win || !walk.has_state(win.p, ATSPI_STATE_ACTIVE)) continue;
        int budget = kMaxVisited;
        std::vector<Focused> found;
        collect_focused(walk, win.p, prune_hidden, budget, found, focusable_seen);
        if (walk.spoiled()) return {};
        if (Acc focused = pick(found)) {
          app = Acc::share(a.app.p);
          return focused;
        }
      }
    }
    return {};
  }

  // Iterates this thread's context (announcements arrive through it) until one more element
  // announced it gained the focus; false once `until` has passed without one.
  bool wait_for_announcement(Clock::time_point until) {
    const std::uint64_t seen = announcements_;
    while (announcements_ == seen) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      GSource* timer = g_timeout_source_new(static_cast<guint>(left));
      g_source_set_callback(timer, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach(timer, context_);
      g_main_context_iteration(context_, TRUE);
      g_source_destroy(timer);
      g_source_unref(timer);
    }
    return true;
  }

  static void describe(Walk& walk, AtspiAccessible* focused, AtspiAccessible* app, AccessibleElement& out) {
    out.role = walk.role_name(focused);
    out.name = walk.name(focused);
    if (app) out.toolkit = walk.toolkit(app);
    out.editable_state = walk.has_state(focused, ATSPI_STATE_EDITABLE);
  }

  // Under display_mutex_. The window the keys go to, its class, and the process that owns it.
  void read_window(FocusedWindow& out) {
    ::Window w = None;
    int revert = 0;
    XGetInputFocus(display_, &w, &revert);
    // With the focus on PointerRoot (or on the root window, which comes to the same on one
    // screen) the keys go to the window under the pointer.
    if (w == PointerRoot || (w != None && is_root(w))) w = pointer_window();
    const ::Window focus = w;
    for (int depth = 0; w != None && depth < 64; ++depth) {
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
      if (!XQueryTree(display_, w, &root, &parent, &children, &n)) {
        w = None;
        break;
      }
      if (children) XFree(children);
      if (parent == root) {
        w = None;
        break;
      }
      w = parent;
    }
    // The owner of the window with the class; without one, of the focus window itself.
    const ::Window owned = w != None ? w : focus;
    if (owned != None && !is_root(owned)) {
      out.process_id = window_pid(owned);
      if (!out.process_id) out.process_id = x11::client_process(display_, owned);
    }
    x11::take_last_error();
  }

  // Under display_mutex_.
  bool is_root(::Window w) {
    for (int i = 0; i < ScreenCount(display_); ++i) {
      if (RootWindow(display_, i) == w) return true;
    }
    return false;
  }

  // Under display_mutex_. The innermost window under the pointer; None when it is on no
  // window but a root.
  ::Window pointer_window() {
    ::Window root = DefaultRootWindow(display_), pointer_root = None, child = None;
    int root_x = 0, root_y = 0, x = 0, y = 0;
    unsigned mask = 0;
    // The pointer on another screen: look from that screen's root.
    if (!XQueryPointer(display_, root, &pointer_root, &child, &root_x, &root_y, &x, &y, &mask) && pointer_root != None) {
      root = pointer_root;
    }
    const ::Window under = x11::innermost_under_pointer(display_, root);
    return under == root ? None : under;
  }

  // Under display_mutex_. _NET_WM_PID, which toolkits set on their top-level windows.
  std::optional<long> window_pid(::Window w) {
    if (net_wm_pid_ == None) net_wm_pid_ = XInternAtom(display_, "_NET_WM_PID", False);
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<long> pid;
    if (XGetWindowProperty(display_, w, net_wm_pid_, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                           &data) == Success &&
        data && type == XA_CARDINAL && format == 32 && items == 1) {
      pid = *reinterpret_cast<long*>(data);
    }
    if (data) XFree(data);
    return pid;
  }

  std::mutex m_;
  std::deque<std::function<void()>> jobs_;
  std::mutex display_mutex_;
  Display* display_ = nullptr;
  Atom net_wm_pid_ = None;
  // Probe thread only (the context itself is thread-safe to wake).
  GMainContext* context_ = nullptr;
  bool atspi_ok_ = false;
  AtspiEventListener* listener_ = nullptr;
  std::deque<Acc> announced_;
  std::uint64_t announcements_ = 0;
  std::thread thread_;
};

}  // namespace

FocusProbe& system_focus_probe() {
  // Never destroyed: its thread holds the accessibility connection for the process's life.
  static auto* probe = new AtspiFocusProbe();
  return *probe;
}

}  // namespace peld::platform
