// The CLIPBOARD selection, owned and served by a thread of our own with its own X
// connection. Every Xlib call happens on that thread; the public functions hand it a job
// and wait for the answer.
#include "platform/clipboard.h"
#include "platform/x11/x11_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace peld::platform {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kAnswerTimeout = std::chrono::seconds(1);

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string sanitize_utf8(const unsigned char* p, std::size_t n) {
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    bool ok = len > 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) ok = (p[i + k] & 0xc0) == 0x80;
    if (ok && len > 1) {
      unsigned cp = c & (0xff >> (len + 1));
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[i + k] & 0x3f);
      const unsigned min_cp[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= min_cp[len] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
    }
    if (ok) {
      out.append(reinterpret_cast<const char*>(p + i), len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string latin1_to_utf8(const unsigned char* p, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] < 0x80) {
      out += static_cast<char>(p[i]);
    } else {
      out += static_cast<char>(0xc0 | (p[i] >> 6));
      out += static_cast<char>(0x80 | (p[i] & 0x3f));
    }
  }
  return out;
}

// UTF-8 to Latin-1 for the old STRING target; characters outside it become '?'.
std::string utf8_to_latin1(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if ((c >> 5) == 0x6 && i + 1 < s.size()) {
      unsigned cp = ((c & 0x1f) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3f);
      out += cp < 0x100 ? static_cast<char>(cp) : '?';
      i += 2;
    } else {
      out += '?';
      ++i;
      while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) ++i;
    }
  }
  return out;
}

class X11Clipboard final : public Clipboard {
 public:
  X11Clipboard() {
    if (pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { loop(); });
  }

  std::optional<std::string> get_text() override {
    return run<std::optional<std::string>>([this] { return read_clipboard(); }, std::nullopt);
  }

  std::optional<std::string> set_text(std::string_view text) override {
    std::string copy(text);
    return run<std::optional<std::string>>([this, copy]() -> std::optional<std::string> { return take_ownership(copy); },
                                           std::string("No X display for the clipboard"));
  }

  std::optional<std::string> clear() override {
    return run<std::optional<std::string>>([this] { return give_up_ownership(); },
                                           std::string("No X display for the clipboard"));
  }

  std::uint64_t text_deliveries() override {
    std::lock_guard lk(m_);
    return deliveries_;
  }

  bool wait_for_delivery(std::uint64_t seen, std::chrono::milliseconds timeout) override {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, timeout, [&] { return deliveries_ > seen; });
  }

 private:
  // ---- job hand-over -------------------------------------------------------------------

  template <class R>
  R run(std::function<R()> job, R no_display) {
    {
      std::unique_lock lk(m_);
      cv_.wait(lk, [&] { return started_; });
      if (!d_) return no_display;
    }
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    {
      std::lock_guard lk(m_);
      jobs_.push_back([job = std::move(job), promise] { promise->set_value(job()); });
    }
    char b = 1;
    if (write(wake_[1], &b, 1) < 0) { /* the loop also polls the queue on every X event */ }
    return future.get();
  }

  void loop() {
    Display* d = x11::open_display();
    if (d) {
      const int screen = DefaultScreen(d);
      win_ = XCreateSimpleWindow(d, RootWindow(d, screen), -10, -10, 1, 1, 0, 0, 0);
      XSelectInput(d, win_, PropertyChangeMask);
      clipboard_ = XInternAtom(d, "CLIPBOARD", False);
      utf8_ = XInternAtom(d, "UTF8_STRING", False);
      targets_ = XInternAtom(d, "TARGETS", False);
      text_ = XInternAtom(d, "TEXT", False);
      text_plain_utf8_ = XInternAtom(d, "text/plain;charset=utf-8", False);
      text_plain_ = XInternAtom(d, "text/plain", False);
      timestamp_ = XInternAtom(d, "TIMESTAMP", False);
      incr_ = XInternAtom(d, "INCR", False);
      prop_ = XInternAtom(d, "PELD_SELECTION", False);
      stamp_prop_ = XInternAtom(d, "PELD_TIMESTAMP", False);
      max_property_bytes_ = static_cast<std::size_t>(XExtendedMaxRequestSize(d) ? XExtendedMaxRequestSize(d)
                                                                               : XMaxRequestSize(d)) * 4 - 1024;
      XFlush(d);
    }
    {
      std::lock_guard lk(m_);
      d_ = d;
      started_ = true;
    }
    cv_.notify_all();
    if (!d) return;
    for (;;) {
      run_jobs();
      while (XPending(d_)) {
        XEvent e;
        XNextEvent(d_, &e);
        dispatch(e);
      }
      pollfd fds[2] = {{ConnectionNumber(d_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      poll(fds, wake_[0] >= 0 ? 2 : 1, wake_[0] >= 0 ? -1 : 50);
      if (fds[1].revents & POLLIN) {
        char buf[64];
        if (read(wake_[0], buf, sizeof buf) < 0) { /* nothing to drain */ }
      }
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

  // Waits for an event `want` accepts, serving every other event meanwhile.
  template <class Want>
  bool wait_event(XEvent& out, Want want, Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      while (XPending(d_)) {
        XNextEvent(d_, &out);
        if (want(out)) return true;
        dispatch(out);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd fd{ConnectionNumber(d_), POLLIN, 0};
      poll(&fd, 1, static_cast<int>(left));
    }
  }

  // ---- serving our content ------------------------------------------------------------

  void dispatch(XEvent& e) {
    if (e.type == SelectionRequest) {
      serve(e.xselectionrequest);
    } else if (e.type == SelectionClear && e.xselectionclear.selection == clipboard_) {
      owned_.reset();
    }
  }

  void serve(const XSelectionRequestEvent& r) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = r.display;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.property = None;
    reply.time = r.time;
    bool delivered_text = false;
    const bool ours = r.selection == clipboard_ && owned_ && (r.time == CurrentTime || r.time >= owned_since_);
    if (ours) {
      const Atom prop = r.property == None ? r.target : r.property;
      if (r.target == targets_) {
        Atom list[] = {targets_, timestamp_, utf8_, text_plain_utf8_, text_plain_, XA_STRING, text_};
        XChangeProperty(d_, r.requestor, prop, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(list),
                        static_cast<int>(std::size(list)));
        reply.property = prop;
      } else if (r.target == timestamp_) {
        long t = static_cast<long>(owned_since_);
        XChangeProperty(d_, r.requestor, prop, XA_INTEGER, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&t), 1);
        reply.property = prop;
      } else if (r.target == utf8_ || r.target == text_plain_utf8_ || r.target == text_plain_ ||
                 r.target == text_ || r.target == XA_STRING) {
        const std::string data = r.target == XA_STRING ? utf8_to_latin1(*owned_) : *owned_;
        if (data.size() <= max_property_bytes_) {
          const Atom type = r.target == text_ ? utf8_ : r.target;
          XChangeProperty(d_, r.requestor, prop, type, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
          reply.property = prop;
          delivered_text = true;
        }
      }
    }
    XSendEvent(d_, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    // Once this is through, the text sits on the requestor's window: taking the selection
    // back can no longer change what it pastes.
    XSync(d_, False);
    x11::take_last_error();
    if (delivered_text) {
      {
        std::lock_guard lk(m_);
        ++deliveries_;
      }
      cv_.notify_all();
    }
  }

  // ---- our own requests ---------------------------------------------------------------

  // A real server time (selection ownership must not use CurrentTime).
  Time server_time() {
    XChangeProperty(d_, win_, stamp_prop_, stamp_prop_, 8, PropModeAppend, nullptr, 0);
    XEvent e;
    if (wait_event(
            e,
            [&](const XEvent& ev) {
              return ev.type == PropertyNotify && ev.xproperty.window == win_ && ev.xproperty.atom == stamp_prop_;
            },
            kAnswerTimeout)) {
      return e.xproperty.time;
    }
    return CurrentTime;
  }

  std::optional<std::string> take_ownership(const std::string& text) {
    const Time t = server_time();
    XSetSelectionOwner(d_, clipboard_, win_, t);
    if (XGetSelectionOwner(d_, clipboard_) != win_) return std::string("Another program kept the clipboard");
    owned_ = text;
    owned_since_ = t;
    return std::nullopt;
  }

  std::optional<std::string> give_up_ownership() {
    const Time t = server_time();
    XSetSelectionOwner(d_, clipboard_, None, t);
    owned_.reset();
    if (XGetSelectionOwner(d_, clipboard_) != None) return std::string("Another program kept the clipboard");
    return std::nullopt;
  }

  std::optional<std::string> read_clipboard() {
    if (owned_) return *owned_;
    if (XGetSelectionOwner(d_, clipboard_) == None) return std::nullopt;
    if (auto text = convert(utf8_)) return sanitize_utf8(text->data(), text->size());
    if (auto text = convert(XA_STRING)) return latin1_to_utf8(text->data(), text->size());
    return std::nullopt;
  }

  // Asks the owner for one target; nullopt when refused or unanswered.
  std::optional<std::basic_string<unsigned char>> convert(Atom target) {
    XDeleteProperty(d_, win_, prop_);
    XConvertSelection(d_, clipboard_, target, prop_, win_, CurrentTime);
    XEvent e;
    if (!wait_event(
            e,
            [&](const XEvent& ev) {
              return ev.type == SelectionNotify && ev.xselection.requestor == win_ &&
                     ev.xselection.selection == clipboard_;
            },
            kAnswerTimeout)) {
      return std::nullopt;
    }
    if (e.xselection.property == None) return std::nullopt;
    Atom type = None;
    auto first = read_property(&type);
    if (!first) return std::nullopt;
    if (type != incr_) return first;
    // Large content arrives in pieces: each new value of the property is the next piece,
    // an empty one ends it. Deleting the property asks for the next.
    std::basic_string<unsigned char> all;
    for (;;) {
      if (!wait_event(
              e,
              [&](const XEvent& ev) {
                return ev.type == PropertyNotify && ev.xproperty.window == win_ && ev.xproperty.atom == prop_ &&
                       ev.xproperty.state == PropertyNewValue;
              },
              kAnswerTimeout)) {
        return std::nullopt;
      }
      auto piece = read_property(&type);
      if (!piece) return std::nullopt;
      if (piece->empty()) return all;
      all += *piece;
    }
  }

  // Reads and deletes our property.
  std::optional<std::basic_string<unsigned char>> read_property(Atom* type) {
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, win_, prop_, 0, LONG_MAX / 4, True, AnyPropertyType, type, &format, &count, &after,
                           &data) != Success) {
      return std::nullopt;
    }
    std::basic_string<unsigned char> bytes;
    if (data && format == 8) bytes.assign(data, count);
    if (data) XFree(data);
    return bytes;
  }

  std::mutex m_;
  std::condition_variable cv_;
  bool started_ = false;
  std::deque<std::function<void()>> jobs_;
  std::uint64_t deliveries_ = 0;
  int wake_[2] = {-1, -1};
  std::thread thread_;

  // Owner thread only.
  Display* d_ = nullptr;
  ::Window win_ = 0;
  Atom clipboard_ = 0, utf8_ = 0, targets_ = 0, text_ = 0, text_plain_utf8_ = 0, text_plain_ = 0, timestamp_ = 0,
       incr_ = 0, prop_ = 0, stamp_prop_ = 0;
  std::size_t max_property_bytes_ = 0;
  std::optional<std::string> owned_;
  Time owned_since_ = CurrentTime;
};

}  // namespace

Clipboard& system_clipboard() {
  // Never destroyed: its thread serves the selection until the process ends.
  static auto* clipboard = new X11Clipboard();
  return *clipboard;
}

}  // namespace peld::platform
