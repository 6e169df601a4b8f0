// Key observation through XInput2 raw key events on the root window. Raw events reach every
// client that selects them, whatever window has the focus and even while another client
// grabs the keyboard, and selecting them grabs nothing. The hook has its own connection,
// used only by the thread in run().

#include "platform/key_hook.h"
#include "platform/x11/logical_keys.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

namespace peld::platform {

namespace {

// One thread calls run() and is the only one to read X events and call the callback; stop() and
// sync() are for other threads, which change state under m_ and then wake the poll through the
// eventfd. install() comes before run(). The destructor neither stops nor joins, so run() must
// have returned before the object goes.
class X11KeyHook final : public KeyHook {
 public:
  X11KeyHook() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  ~X11KeyHook() override {
    if (display_) XCloseDisplay(display_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  std::optional<std::string> install(Callback on_key) override {
    if (wake_fd_ < 0) return fmt::format("eventfd failed: {}", std::strerror(errno));
    XInitThreads();
    display_ = XOpenDisplay(nullptr);
    if (!display_) {
      const char* name = XDisplayName(nullptr);
      return fmt::format("cannot open X display '{}'", name ? name : "");
    }
    int event = 0, error = 0;
    if (!XQueryExtension(display_, "XInputExtension", &xi_opcode_, &event, &error)) {
      return std::string("the X server has no XInput extension");
    }
    // XIQueryVersion takes the version this client speaks and overwrites both numbers with the
    // server's, which is why the error text can print them.
    int major = 2, minor = 2;
    if (XIQueryVersion(display_, &major, &minor) != Success || major < 2) {
      return fmt::format("the X server offers XInput {}.{}, 2.0 or later is needed", major, minor);
    }
    // XISetMask sets bit event % 8 of byte event / 8, so XI_RawKeyPress (13) is bit 5 of byte 1.
    // The mask keeps a pointer to this array, so bits set after its construction still count.
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    // Master devices only: selecting all devices delivers each key twice (slave and master).
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1);
    table_ = x11::build_keycode_table(display_);
    // Waits until the server has handled the selection, so that key presses after install()
    // returns are reported; False keeps events that have already arrived.
    XSync(display_, False);
    on_key_ = std::move(on_key);
    // Taking the lock publishes the table and the callback to the thread of run(), which reads
    // installed_ under the same lock before it touches them.
    std::lock_guard lk(m_);
    installed_ = true;
    return std::nullopt;
  }

  std::string handle_text() const override {
    return fmt::format("{}", fmt::ptr(static_cast<const void*>(display_)));
  }

  void run() override {
    {
      std::lock_guard lk(m_);
      // stop_ is not reset, so a stop() that comes before run() makes it return here at once;
      // finished_ then releases waiting sync() calls.
      if (!installed_ || stop_) {
        finished_ = true;
        cv_.notify_all();
        return;
      }
    }
    pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    bool connection_lost = false;
    while (!connection_lost) {
      // Empties Xlib's own queue before the poll: events already read from the socket would not
      // make it readable, and the poll has no timeout. The callback runs in here without m_ held.
      drain_events();
      std::uint64_t sync_ticket = 0;
      {
        std::lock_guard lk(m_);
        if (stop_) break;
        sync_ticket = sync_requested_;
      }
      if (sync_ticket != sync_done_snapshot_) {
        // A round trip: every event the server queued for us before it is now in Xlib's queue.
        XSync(display_, False);
        drain_events();
        sync_done_snapshot_ = sync_ticket;
        std::lock_guard lk(m_);
        // Publishes the ticket read before the round trip, not the current one, because a request
        // made since then has not been covered yet. With tickets 1 and 2 both waiting, one pass
        // sets 2 and releases both callers.
        sync_done_ = sync_ticket;
        cv_.notify_all();
        continue;
      }
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents & POLLIN) {
        std::uint64_t value = 0;
        // One read resets the eventfd's counter, so several wakes cost one turn of the loop.
        // Without it the descriptor would stay readable and the poll would spin.
        [[maybe_unused]] auto r = ::read(wake_fd_, &value, sizeof value);
      }
      if (fds[0].revents & (POLLERR | POLLHUP)) connection_lost = true;
    }
    std::lock_guard lk(m_);
    finished_ = true;
    cv_.notify_all();
  }

  void stop() override {
    {
      std::lock_guard lk(m_);
      stop_ = true;
    }
    wake();
  }

  // Returns true once run() has handled the key events the server had sent before the call, or
  // when there is no running hook to wait for, and false on timeout. Called from the key callback
  // it would only time out, since the thread it waits for is its own.
  bool sync(std::chrono::milliseconds timeout) override {
    std::unique_lock lk(m_);
    if (!installed_ || finished_) return true;
    std::uint64_t ticket = ++sync_requested_;
    // Released so that the woken thread can take m_ and read the ticket.
    lk.unlock();
    wake();
    lk.lock();
    return cv_.wait_for(lk, timeout, [&] { return finished_ || sync_done_ >= ticket; });
  }

 private:
  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wake_fd_, &one, sizeof one);
  }

  // Hands every event already received to the callback.
  void drain_events() {
    while (XPending(display_) > 0) {
      XEvent ev;
      XNextEvent(display_, &ev);
      if (ev.type == MappingNotify) {
        // Drops Xlib's cached map first; the rebuild would otherwise look up the old keysyms.
        XRefreshKeyboardMapping(&ev.xmapping);
        table_ = x11::build_keycode_table(display_);
        continue;
      }
      // GenericEvent is shared by extensions, so the opcode tells XInput's events from others.
      if (ev.type != GenericEvent || ev.xcookie.extension != xi_opcode_) continue;
      if (!XGetEventData(display_, &ev.xcookie)) continue;
      if (ev.xcookie.evtype == XI_RawKeyPress || ev.xcookie.evtype == XI_RawKeyRelease) {
        const auto* raw = static_cast<const XIRawEvent*>(ev.xcookie.data);
        bool repeat = (raw->flags & XIKeyRepeat) != 0;
        KeyId key = raw->detail >= 0 && raw->detail < static_cast<int>(table_.size())
                        ? table_[static_cast<size_t>(raw->detail)]
                        : keys::kNone;
        // Keys outside the logical set and auto-repeats end here, so a held key gives one press
        // and one release.
        if (key != keys::kNone && !repeat) on_key_({key, ev.xcookie.evtype == XI_RawKeyPress});
      }
      XFreeEventData(display_, &ev.xcookie);
    }
  }

  int wake_fd_;
  Display* display_ = nullptr;
  int xi_opcode_ = 0;
  x11::KeycodeTable table_{};
  Callback on_key_;

  std::mutex m_;
  std::condition_variable cv_;
  bool installed_ = false;
  bool stop_ = false;
  bool finished_ = false;
  std::uint64_t sync_requested_ = 0;
  std::uint64_t sync_done_ = 0;
  std::uint64_t sync_done_snapshot_ = 0;  // run()'s own copy, read without the lock
};

}  // namespace

std::shared_ptr<KeyHook> make_key_hook() { return std::make_shared<X11KeyHook>(); }

}  // namespace peld::platform
