// The CLIPBOARD and PRIMARY selections, owned and served by a thread of our own with its own
// X connection. Every Xlib call happens on that thread; the public functions hand it a job
// and wait for the answer.
#include "platform/clipboard.h"
#include "platform/x11/x11_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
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

// Bytes per item of a property as Xlib hands it over: format 32 arrives as longs.
std::size_t item_bytes(int format) { return format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1; }

class X11Clipboard final : public Clipboard {
 public:
  X11Clipboard() {
    if (pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { loop(); });
  }

  std::optional<std::string> get_text() override {
    return run<std::optional<std::string>>([this] { return read_clipboard(); }, std::nullopt);
  }

  std::optional<std::string> offer_text(Selection selection, std::string_view text) override {
    std::string copy(text);
    return run<std::optional<std::string>>(
        [this, selection, copy]() -> std::optional<std::string> {
          Owned o;
          o.text = copy;
          return take_ownership(selection, std::move(o));
        },
        std::string("No X display for the clipboard"));
  }

  std::optional<std::string> clear() override {
    return run<std::optional<std::string>>([this] { return give_up_ownership(Selection::Clipboard); },
                                           std::string("No X display for the clipboard"));
  }

  std::optional<SelectionContent> save(Selection selection) override {
    return run<std::optional<SelectionContent>>([this, selection] { return save_content(selection); }, std::nullopt);
  }

  std::optional<std::string> restore(Selection selection, const std::optional<SelectionContent>& content) override {
    return run<std::optional<std::string>>([this, selection, content] { return offer_saved(selection, content); },
                                           std::string("No X display for the clipboard"));
  }

  void expect_paste() override {
    run<bool>(
        [this] {
          watch_paste();
          return true;
        },
        false);
  }

  GiveBack give_back(Selection selection, const std::optional<SelectionContent>& content,
                     std::string_view pasted) override {
    std::string text(pasted);
    return run<GiveBack>([this, selection, content, text] { return give_back_now(selection, content, text); },
                         GiveBack{false, std::string("No X display for the clipboard")});
  }

  std::uint64_t text_deliveries() override {
    std::lock_guard lk(m_);
    return deliveries_;
  }

  bool wait_for_delivery(std::uint64_t seen, std::chrono::milliseconds timeout) override {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, timeout, [&] { return deliveries_ > seen; });
  }

  void wait_for_quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) override {
    const auto give_up = Clock::now() + limit;
    std::unique_lock lk(m_);
    for (;;) {
      const auto quiet_at = last_request_at_ + quiet;
      const auto now = Clock::now();
      if (now >= quiet_at || now >= give_up) return;
      cv_.wait_until(lk, std::min(quiet_at, give_up));
    }
  }

 private:
  // What we serve for one selection: our pasted text, or content saved from its owner.
  struct Owned {
    std::optional<std::string> text;
    SelectionContent content;
    Time since = CurrentTime;
  };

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
      const char* names[] = {"CLIPBOARD", "UTF8_STRING", "TARGETS", "TEXT", "text/plain;charset=utf-8", "text/plain",
                             "TIMESTAMP", "INCR", "PELD_SELECTION", "PELD_TIMESTAMP", "MULTIPLE", "SAVE_TARGETS",
                             "DELETE", "INSERT_SELECTION", "INSERT_PROPERTY", "ATOM_PAIR"};
      Atom atoms[std::size(names)] = {};
      XInternAtoms(d, const_cast<char**>(names), static_cast<int>(std::size(names)), False, atoms);
      clipboard_ = atoms[0];
      utf8_ = atoms[1];
      targets_ = atoms[2];
      text_ = atoms[3];
      text_plain_utf8_ = atoms[4];
      text_plain_ = atoms[5];
      timestamp_ = atoms[6];
      incr_ = atoms[7];
      prop_ = atoms[8];
      stamp_prop_ = atoms[9];
      for (std::size_t i = 10; i < std::size(names); ++i) not_saved_.push_back(atoms[i]);
      not_saved_.push_back(targets_);
      not_saved_.push_back(timestamp_);
      std::vector<std::string> prop_names;
      for (std::size_t i = 0; i < kMaxSavedTargets; ++i) prop_names.push_back("PELD_SAVE_" + std::to_string(i));
      std::vector<char*> prop_ptrs;
      for (auto& n : prop_names) prop_ptrs.push_back(n.data());
      save_props_.resize(kMaxSavedTargets);
      XInternAtoms(d, prop_ptrs.data(), static_cast<int>(prop_ptrs.size()), False, save_props_.data());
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

  // Hands every event to `take` until it answers true, serving the events it leaves.
  template <class Take>
  bool wait_event(Take take, Clock::time_point deadline) {
    for (;;) {
      while (XPending(d_)) {
        XEvent e;
        XNextEvent(d_, &e);
        if (take(e)) return true;
        dispatch(e);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd fd{ConnectionNumber(d_), POLLIN, 0};
      poll(&fd, 1, static_cast<int>(left));
    }
  }

  // Serves every request the server sent before now.
  void serve_pending() {
    XSync(d_, False);
    while (XPending(d_)) {
      XEvent e;
      XNextEvent(d_, &e);
      dispatch(e);
    }
  }

  Atom atom_of(Selection s) const { return s == Selection::Primary ? XA_PRIMARY : clipboard_; }
  std::optional<Owned>& owned(Selection s) { return s == Selection::Primary ? primary_ : clipboard_owned_; }
  std::optional<Owned>* owned_for(Atom selection) {
    if (selection == clipboard_) return &clipboard_owned_;
    if (selection == XA_PRIMARY) return &primary_;
    return nullptr;
  }

  // ---- serving our content ------------------------------------------------------------

  void dispatch(XEvent& e) {
    if (e.type == SelectionRequest) {
      serve(e.xselectionrequest);
    } else if (e.type == SelectionClear) {
      if (auto* o = owned_for(e.xselectionclear.selection)) o->reset();
    }
  }

  bool is_text_target(Atom t) const {
    return t == utf8_ || t == text_plain_utf8_ || t == text_plain_ || t == text_ || t == XA_STRING;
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
    std::optional<Owned>* slot = owned_for(r.selection);
    const Owned* o = slot && *slot && (r.time == CurrentTime || r.time >= (*slot)->since) ? &**slot : nullptr;
    if (o) {
      const Atom prop = r.property == None ? r.target : r.property;
      if (r.target == targets_) {
        std::vector<Atom> list = {targets_, timestamp_};
        if (o->text) {
          list.insert(list.end(), {utf8_, text_plain_utf8_, text_plain_, XA_STRING, text_});
        } else {
          for (const auto& t : o->content.targets) list.push_back(intern(t.name));
        }
        XChangeProperty(d_, r.requestor, prop, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
        reply.property = prop;
      } else if (r.target == timestamp_) {
        long t = static_cast<long>(o->since);
        XChangeProperty(d_, r.requestor, prop, XA_INTEGER, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&t), 1);
        reply.property = prop;
      } else if (o->text && is_text_target(r.target)) {
        const std::string data = r.target == XA_STRING ? utf8_to_latin1(*o->text) : *o->text;
        if (data.size() <= max_property_bytes_) {
          const Atom type = r.target == text_ ? utf8_ : r.target;
          XChangeProperty(d_, r.requestor, prop, type, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
          reply.property = prop;
          delivered_text = true;
        }
      } else if (!o->text) {
        for (const auto& t : o->content.targets) {
          if (intern(t.name) != r.target) continue;
          XChangeProperty(d_, r.requestor, prop, intern(t.type), t.format, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(t.data.data()),
                          static_cast<int>(t.data.size() / item_bytes(t.format)));
          reply.property = prop;
          break;
        }
      }
    }
    XSendEvent(d_, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    // Once this is through, the text sits on the requestor's window: taking the selection
    // back can no longer change what it pastes.
    XSync(d_, False);
    x11::take_last_error();
    if (!from_paste_target(r.requestor)) return;
    {
      std::lock_guard lk(m_);
      last_request_at_ = Clock::now();
      if (delivered_text) ++deliveries_;
    }
    cv_.notify_all();
  }

  // ---- whose requests are the paste's ---------------------------------------------------

  // The key goes to the window with the keyboard focus or, when the pointer lies inside that
  // window, to the window under the pointer there (with the focus on the root or following
  // the pointer, to the window under the pointer). The clients that own those windows are
  // the paste's readers; a toolkit reads the clipboard through the connection that made its
  // windows. None of them when the focus is nowhere or on the server's own windows: then any
  // client's request counts.
  void watch_paste() {
    watching_paste_ = false;
    std::vector<XID> readers;
    auto add = [&](::Window w) {
      const XID client = x11::client_of(d_, w);
      if (client != 0 && std::find(readers.begin(), readers.end(), client) == readers.end()) readers.push_back(client);
    };
    ::Window focus = None;
    int revert = 0;
    XGetInputFocus(d_, &focus, &revert);
    if (focus != None) {
      const ::Window root = DefaultRootWindow(d_);
      const ::Window start = focus == PointerRoot ? root : focus;
      if (start != root) add(start);
      const ::Window under = x11::innermost_under_pointer(d_, start);
      if (under != root) add(under);
    }
    x11::take_last_error();
    // What was asked before the key went down is not the paste's, whoever asked it.
    serve_pending();
    paste_readers_ = std::move(readers);
    watching_paste_ = true;
  }

  bool from_paste_target(::Window requestor) const {
    if (!watching_paste_) return false;
    if (paste_readers_.empty()) return true;
    return std::find(paste_readers_.begin(), paste_readers_.end(), x11::client_of(d_, requestor)) !=
           paste_readers_.end();
  }

  // Atoms of saved content, looked up once each.
  Atom intern(const std::string& name) {
    auto it = atoms_.find(name);
    if (it != atoms_.end()) return it->second;
    const Atom a = XInternAtom(d_, name.c_str(), False);
    atoms_.emplace(name, a);
    names_.emplace(a, name);
    return a;
  }
  std::string name_of(Atom a) {
    auto it = names_.find(a);
    if (it != names_.end()) return it->second;
    char* n = XGetAtomName(d_, a);
    std::string name = n ? n : "";
    if (n) XFree(n);
    atoms_.emplace(name, a);
    names_.emplace(a, name);
    return name;
  }

  // ---- our own requests ---------------------------------------------------------------

  // A real server time (selection ownership must not use CurrentTime).
  Time server_time() {
    XChangeProperty(d_, win_, stamp_prop_, stamp_prop_, 8, PropModeAppend, nullptr, 0);
    Time t = CurrentTime;
    wait_event(
        [&](const XEvent& ev) {
          if (ev.type != PropertyNotify || ev.xproperty.window != win_ || ev.xproperty.atom != stamp_prop_) return false;
          t = ev.xproperty.time;
          return true;
        },
        Clock::now() + kAnswerTimeout);
    return t;
  }

  std::optional<std::string> offer_saved(Selection selection, const std::optional<SelectionContent>& content) {
    if (!content) return give_up_ownership(selection);
    Owned o;
    if (content->targets.empty()) {
      o.text = content->text.value_or("");
    } else {
      o.content = *content;
    }
    return take_ownership(selection, std::move(o));
  }

  GiveBack give_back_now(Selection selection, const std::optional<SelectionContent>& content,
                         const std::string& pasted) {
    watching_paste_ = false;
    // A loss of the selection the server has told us of by now shows in our slot.
    serve_pending();
    const auto& slot = owned(selection);
    const bool still_ours = slot && slot->text == pasted;
    if (!still_ours && !owner_offers(selection, pasted)) return GiveBack{true, std::nullopt};
    return GiveBack{false, offer_saved(selection, content)};
  }

  // Whether the selection's owner, another program, offers exactly `text` (as UTF-8, which
  // every program that keeps clipboard text offers; one that answers nothing within the
  // bound is taken for one with content of its own).
  bool owner_offers(Selection selection, const std::string& text) {
    const Atom sel = atom_of(selection);
    if (XGetSelectionOwner(d_, sel) == None) return false;
    const auto offered = convert(sel, utf8_);
    return offered && *offered == text;
  }

  std::optional<std::string> take_ownership(Selection selection, Owned o) {
    watching_paste_ = false;
    const Time t = server_time();
    XSetSelectionOwner(d_, atom_of(selection), win_, t);
    if (XGetSelectionOwner(d_, atom_of(selection)) != win_) return std::string("Another program kept the clipboard");
    o.since = t;
    owned(selection) = std::move(o);
    return std::nullopt;
  }

  std::optional<std::string> give_up_ownership(Selection selection) {
    watching_paste_ = false;
    const Time t = server_time();
    XSetSelectionOwner(d_, atom_of(selection), None, t);
    owned(selection).reset();
    if (XGetSelectionOwner(d_, atom_of(selection)) != None) return std::string("Another program kept the clipboard");
    return std::nullopt;
  }

  std::optional<std::string> read_clipboard() {
    if (clipboard_owned_) return own_text(*clipboard_owned_);
    if (XGetSelectionOwner(d_, clipboard_) == None) return std::nullopt;
    if (auto text = convert(clipboard_, utf8_)) return sanitize_utf8(bytes(*text), text->size());
    if (auto text = convert(clipboard_, XA_STRING)) return latin1_to_utf8(bytes(*text), text->size());
    return std::nullopt;
  }

  static const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

  std::optional<std::string> own_text(const Owned& o) {
    if (o.text) return o.text;
    return o.content.text;
  }

  // The text of saved targets: UTF-8 first, then Latin-1.
  std::optional<std::string> text_of(const std::vector<SelectionContent::Target>& targets) {
    for (const char* want : {"UTF8_STRING", "text/plain;charset=utf-8", "STRING"}) {
      for (const auto& t : targets) {
        if (t.name != want || t.format != 8) continue;
        const auto* p = reinterpret_cast<const unsigned char*>(t.data.data());
        return t.name == "STRING" ? latin1_to_utf8(p, t.data.size()) : sanitize_utf8(p, t.data.size());
      }
    }
    return std::nullopt;
  }

  // One transfer of a saved target: asked, answered (maybe in INCR pieces), done.
  struct Transfer {
    Atom target = None;
    Atom prop = None;
    enum class State { Asked, Incr, Done } state = State::Asked;
    Atom type = None;
    int format = 8;
    std::string data;
    bool ok = false;
  };

  std::optional<SelectionContent> save_content(Selection selection) {
    const Atom sel = atom_of(selection);
    if (auto& o = owned(selection)) {
      SelectionContent c;
      if (o->text) {
        c.text = o->text;
      } else {
        c = o->content;
      }
      return c;
    }
    if (XGetSelectionOwner(d_, sel) == None) return std::nullopt;
    const auto deadline = Clock::now() + kAnswerTimeout;

    // Which targets the owner offers.
    std::vector<Atom> offered;
    {
      Transfer list;
      list.target = targets_;
      list.prop = prop_;
      XDeleteProperty(d_, win_, prop_);
      XConvertSelection(d_, sel, targets_, prop_, win_, CurrentTime);
      std::vector<Transfer*> one = {&list};
      transfer_all(sel, one, deadline);
      if (list.ok && list.format == 32) {
        const auto* atoms = reinterpret_cast<const long*>(list.data.data());
        for (std::size_t i = 0; i < list.data.size() / sizeof(long); ++i) {
          const Atom a = static_cast<Atom>(atoms[i]);
          if (a == None || std::find(not_saved_.begin(), not_saved_.end(), a) != not_saved_.end()) continue;
          if (std::find(offered.begin(), offered.end(), a) != offered.end()) continue;
          if (offered.size() < kMaxSavedTargets) offered.push_back(a);
        }
      }
    }
    // An owner that does not list its targets still has text, most likely.
    if (offered.empty()) offered = {utf8_, XA_STRING};

    // Every target asked at once: the owner answers them back to back, in one wait.
    std::vector<Transfer> transfers(offered.size());
    std::vector<Transfer*> pending;
    for (std::size_t i = 0; i < offered.size(); ++i) {
      transfers[i].target = offered[i];
      transfers[i].prop = save_props_[i];
      XDeleteProperty(d_, win_, save_props_[i]);
      XConvertSelection(d_, sel, offered[i], save_props_[i], win_, CurrentTime);
      pending.push_back(&transfers[i]);
    }
    transfer_all(sel, pending, deadline);

    SelectionContent content;
    std::size_t total = 0;
    for (auto& t : transfers) {
      if (!t.ok || t.data.size() > kMaxSavedTargetBytes || t.data.size() > max_property_bytes_) continue;
      if (total + t.data.size() > kMaxSavedContentBytes) continue;
      total += t.data.size();
      content.targets.push_back({name_of(t.target), name_of(t.type), t.format, std::move(t.data)});
    }
    content.text = text_of(content.targets);
    return content;
  }

  // Runs the transfers until each has its answer or the deadline passes.
  void transfer_all(Atom sel, std::vector<Transfer*>& transfers, Clock::time_point deadline) {
    std::size_t open = transfers.size();
    auto find = [&](auto pred) -> Transfer* {
      for (auto* t : transfers) {
        if (t->state != Transfer::State::Done && pred(*t)) return t;
      }
      return nullptr;
    };
    auto finish = [&](Transfer& t, bool ok) {
      t.state = Transfer::State::Done;
      t.ok = ok;
      --open;
    };
    while (open > 0) {
      const bool got = wait_event(
          [&](const XEvent& ev) {
            if (ev.type == SelectionNotify && ev.xselection.requestor == win_ && ev.xselection.selection == sel) {
              Transfer* t = find([&](const Transfer& x) {
                return x.state == Transfer::State::Asked && x.target == ev.xselection.target;
              });
              if (!t) return true;  // a late answer to an earlier request
              if (ev.xselection.property == None) {
                finish(*t, false);
                return true;
              }
              auto piece = read_property(t->prop, &t->type, &t->format);
              if (!piece) {
                finish(*t, false);
              } else if (t->type == incr_) {
                // Large content arrives in pieces: each new value of the property is the
                // next piece, an empty one ends it. Reading (and deleting) asks for the next.
                t->state = Transfer::State::Incr;
              } else {
                t->data = std::move(*piece);
                finish(*t, true);
              }
              return true;
            }
            if (ev.type == PropertyNotify && ev.xproperty.window == win_ && ev.xproperty.state == PropertyNewValue) {
              Transfer* t = find([&](const Transfer& x) {
                return x.state == Transfer::State::Incr && x.prop == ev.xproperty.atom;
              });
              if (!t) return false;
              Atom type = None;
              int format = 8;
              auto piece = read_property(t->prop, &type, &format);
              if (!piece) {
                finish(*t, false);
              } else if (piece->empty()) {
                finish(*t, true);
              } else {
                t->type = type;
                t->format = format;
                if (t->data.size() + piece->size() > kMaxSavedTargetBytes) {
                  // Too large to keep: drain the rest without storing it.
                  t->data.assign(kMaxSavedTargetBytes + 1, '\0');
                } else {
                  t->data += *piece;
                }
              }
              return true;
            }
            return false;
          },
          deadline);
      if (!got) break;
    }
  }

  // Asks the selection's owner for one target; nullopt when refused or unanswered.
  std::optional<std::string> convert(Atom sel, Atom target) {
    Transfer t;
    t.target = target;
    t.prop = prop_;
    XDeleteProperty(d_, win_, prop_);
    XConvertSelection(d_, sel, target, prop_, win_, CurrentTime);
    std::vector<Transfer*> one = {&t};
    transfer_all(sel, one, Clock::now() + kAnswerTimeout);
    if (!t.ok) return std::nullopt;
    return std::move(t.data);
  }

  // Reads and deletes one of our properties, as raw items.
  std::optional<std::string> read_property(Atom prop, Atom* type, int* format) {
    int fmt = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, win_, prop, 0, LONG_MAX / 4, True, AnyPropertyType, type, &fmt, &count, &after,
                           &data) != Success) {
      return std::nullopt;
    }
    std::string bytes;
    if (data && fmt != 0) bytes.assign(reinterpret_cast<const char*>(data), count * item_bytes(fmt));
    if (data) XFree(data);
    *format = fmt == 0 ? 8 : fmt;
    return bytes;
  }

  std::mutex m_;
  std::condition_variable cv_;
  bool started_ = false;
  std::deque<std::function<void()>> jobs_;
  std::uint64_t deliveries_ = 0;
  Clock::time_point last_request_at_{};
  int wake_[2] = {-1, -1};
  std::thread thread_;

  // Owner thread only.
  Display* d_ = nullptr;
  ::Window win_ = 0;
  Atom clipboard_ = 0, utf8_ = 0, targets_ = 0, text_ = 0, text_plain_utf8_ = 0, text_plain_ = 0, timestamp_ = 0,
       incr_ = 0, prop_ = 0, stamp_prop_ = 0;
  std::vector<Atom> not_saved_;
  std::vector<Atom> save_props_;
  std::map<std::string, Atom> atoms_;
  std::map<Atom, std::string> names_;
  std::size_t max_property_bytes_ = 0;
  std::optional<Owned> clipboard_owned_;
  std::optional<Owned> primary_;
  // Between expect_paste() and the next change of what we offer: whose requests count.
  bool watching_paste_ = false;
  std::vector<XID> paste_readers_;  // clients; empty: anybody's
};

}  // namespace

Clipboard& system_clipboard() {
  // Never destroyed: its thread serves the selection until the process ends.
  static auto* clipboard = new X11Clipboard();
  return *clipboard;
}

}  // namespace peld::platform
