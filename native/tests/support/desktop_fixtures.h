// Helpers of the desktop tests: child programs to paste into and to focus, and a clipboard
// owned by another program.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace peld::testing {

// Other programs' windows come and go while a test walks them: one destroyed between the
// listing and the question answers BadWindow, and Xlib's default handler ends the test process
// on the spot, without its destructors, leaving the program and the browser it started holding
// ctest's output open until the test's time limit. Here the error is printed and the request
// simply fails, as the helpers below expect. (Code of the program that opens its own display
// sets a handler of its own that also carries on.)
inline int carry_on_after_x_error(Display* d, XErrorEvent* e) {
  char text[128] = "";
  XGetErrorText(d, e->error_code, text, sizeof text);
  std::fprintf(stderr, "X error on request %d, carrying on: %s\n", e->request_code, text);
  return 0;
}
inline const bool kCarryOnAfterXErrors = (XInitThreads(), XSetErrorHandler(&carry_on_after_x_error), true);

// A child process with its standard input and output connected to the test.
class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> argv) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
  }
  // Asks the child to end; one that has not ended a minute later is killed. A browser stuck
  // in its start never acts on SIGTERM, and waiting for it held the whole test to its limit
  // (and its desktop with it) instead of failing where it failed.
  ~ChildProcess() {
    if (to_child_ >= 0) close(to_child_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      if (const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)); fd >= 0) {
        pollfd ended{fd, POLLIN, 0};
        if (poll(&ended, 1, 60'000) == 0) {
          std::fprintf(stderr, "child %d did not end within a minute of SIGTERM; killing it\n", static_cast<int>(pid_));
          kill(pid_, SIGKILL);
        }
        close(fd);
      }
      waitpid(pid_, nullptr, 0);
    }
    if (discarding_.joinable()) {
      stop_discarding_ = true;
      discarding_.join();
    }
    if (from_child_ >= 0) close(from_child_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // From now on whatever the child prints is read and dropped by a thread of its own, so a
  // child that keeps printing never blocks on a full pipe. The waits for lines then find no
  // new one.
  void discard_output() {
    if (from_child_ < 0 || discarding_.joinable()) return;
    discarding_ = std::thread([fd = from_child_, this] {
      char buf[16384];
      while (!stop_discarding_) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EINTR)) return;  // the child closed its output
      }
    });
  }

  void send_line(const std::string& line) {
    std::string l = line + "\n";
    if (write(to_child_, l.data(), l.size()) < 0) { /* the child is gone; the next wait fails */ }
  }

  // Waits for an output line equal to `want` (one read before counts too); every line read
  // is kept in lines().
  bool wait_for_line(const std::string& want, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return wait_for_lines(want, 1, timeout);
  }
  // Waits for one more line equal to `want` than have been read so far: the answer to
  // something asked just now, not an older one.
  bool wait_for_new_line(const std::string& want, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return wait_for_lines(want, count(want) + 1, timeout);
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::size_t count(const std::string& want) const {
    std::size_t n = 0;
    for (const auto& l : lines_) n += l == want;
    return n;
  }
  bool wait_for_lines(const std::string& want, std::size_t times, std::chrono::milliseconds timeout) {
    if (count(want) >= times) return true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::size_t nl;
      while ((nl = buffer_.find('\n')) != std::string::npos) {
        lines_.push_back(buffer_.substr(0, nl));
        buffer_.erase(0, nl + 1);
        if (lines_.back() == want && count(want) >= times) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{from_child_, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[512];
      const ssize_t n = read(from_child_, buf, sizeof buf);
      if (n <= 0) return false;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int to_child_ = -1, from_child_ = -1;
  std::string buffer_;
  std::vector<std::string> lines_;
  std::atomic<bool> stop_discarding_{false};
  std::thread discarding_;
};

inline std::string run_output(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[256];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// A loopback port that was free a moment ago, for a program the test starts.
inline int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// `s` as one word of a shell command line.
inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A stock xterm (its default key bindings: Shift+Insert pastes PRIMARY, Ctrl+Shift+V types
// the control character ^V) that writes what it receives, byte for byte, to `output`. It has
// no accessibility; it is known by its window class.
class XTermFixture {
 public:
  explicit XTermFixture(const std::filesystem::path& dir)
      : id_file_(dir / "xterm-window"),
        output_(dir / "xterm-output"),
        child_({"xterm", "-e", "sh", "-c",
                "echo $WINDOWID > '" + id_file_.string() + ".tmp' && mv '" + id_file_.string() + ".tmp' '" +
                    id_file_.string() + "' && stty raw -echo && exec cat > '" + output_.string() + "'"}) {}

  // Waits for the terminal and gives it the keyboard focus.
  bool focus() {
    if (!wait_until([&] { return std::filesystem::exists(id_file_); })) return false;
    const ::Window w = std::strtoul(read_file(id_file_).c_str(), nullptr, 10);
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    const bool ok = wait_until([&] {
      // The shell in the terminal may write the id before the terminal's window is mapped,
      // and giving the focus to a window that is not viewable is an X error that ends us.
      XWindowAttributes a;
      if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return false;
      XSetInputFocus(d, w, RevertToParent, CurrentTime);
      XSync(d, False);
      ::Window f = None;
      int revert = 0;
      XGetInputFocus(d, &f, &revert);
      return f == w;
    });
    XCloseDisplay(d);
    return ok;
  }
  std::string output() const { return read_file(output_); }

 private:
  std::filesystem::path id_file_, output_;
  ChildProcess child_;
};

inline std::string foreign_clipboard_read() { return run_output("xclip -selection clipboard -o 2>/dev/null"); }
inline std::string foreign_primary_read() { return run_output("xclip -selection primary -o 2>/dev/null"); }
inline std::string foreign_clipboard_read(const std::string& target) {
  return run_output("xclip -selection clipboard -t '" + target + "' -o 2>/dev/null");
}

// Gives the clipboard (or PRIMARY, the selection terminals of the xterm family paste on
// Shift+Insert) a text owned by another program: xclip serves it until it loses it. Returns
// once xclip's server process really owns it, which is some time after xclip itself exits.
inline void put_foreign_selection(const std::string& selection, const std::string& text) {
  if (FILE* p = popen(("xclip -selection " + selection + " -i >/dev/null 2>&1").c_str(), "w")) {
    fwrite(text.data(), 1, text.size(), p);
    pclose(p);
  }
  wait_until([&] { return run_output("xclip -selection " + selection + " -o 2>/dev/null") == text; },
             std::chrono::seconds(5));
}
inline void put_foreign_clipboard(const std::string& text) { put_foreign_selection("clipboard", text); }
inline void put_foreign_primary(const std::string& text) { put_foreign_selection("primary", text); }

// Gives the clipboard an image: the bytes of `file`, offered as image/png by another program.
inline bool put_foreign_image(const std::filesystem::path& file) {
  if (std::system(("xclip -selection clipboard -t image/png -i '" + file.string() + "' >/dev/null 2>&1").c_str()) != 0)
    return false;
  const auto size = std::filesystem::file_size(file);
  return wait_until([&] { return foreign_clipboard_read("image/png").size() == size; }, std::chrono::seconds(5));
}

// Whether a top-level window with this title is mapped and viewable.
inline bool top_level_viewable(Display* d, const std::string& title) {
  ::Window root_return, parent;
  ::Window* children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &n)) return false;
  bool found = false;
  for (unsigned int i = 0; i < n && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(d, children[i], &name) && name) {
      if (title == name) {
        XWindowAttributes a;
        found = XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable;
      }
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

// The top-level window with this title, or None.
inline ::Window find_top_level(Display* d, const std::string& title) {
  ::Window root_return, parent;
  ::Window* children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &n)) return None;
  ::Window found = None;
  for (unsigned int i = 0; i < n && found == None; ++i) {
    char* name = nullptr;
    if (XFetchName(d, children[i], &name) && name) {
      if (title == name) found = children[i];
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

inline bool focus_in_top_level(Display* d, const std::string& title);

// The largest viewable top-level window of the process `pid` (by the _NET_WM_PID its toolkit
// sets), or None. For programs whose titles change as they work (an editor marks a
// changed document in its title) and programs with helper windows beside the main one.
inline ::Window top_level_of(Display* d, pid_t pid) {
  const Atom net_wm_pid = XInternAtom(d, "_NET_WM_PID", False);
  ::Window root_return, parent;
  ::Window* children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &n)) return None;
  ::Window found = None;
  long found_area = 0;
  for (unsigned int i = 0; i < n; ++i) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const bool ours = XGetWindowProperty(d, children[i], net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format,
                                         &items, &after, &data) == Success &&
                      data && items == 1 && *reinterpret_cast<long*>(data) == pid;
    if (data) XFree(data);
    if (!ours) continue;
    XWindowAttributes a;
    if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable && long{a.width} * a.height > found_area) {
      found = children[i];
      found_area = long{a.width} * a.height;
    }
  }
  if (children) XFree(children);
  return found;
}

// Gives the keyboard focus to the window of the process `pid`, as a window manager would on a
// click.
inline bool focus_window_of(Display* d, pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return wait_until(
      [&] {
        const ::Window w = top_level_of(d, pid);
        if (w == None) return false;
        XSetInputFocus(d, w, RevertToParent, CurrentTime);
        XSync(d, False);
        ::Window f = None;
        int revert = 0;
        XGetInputFocus(d, &f, &revert);
        while (f != None && f != PointerRoot && f != w) {
          ::Window root_return, parent;
          ::Window* children = nullptr;
          unsigned int n = 0;
          if (!XQueryTree(d, f, &root_return, &parent, &children, &n)) return false;
          if (children) XFree(children);
          if (parent == root_return) break;
          f = parent;
        }
        return f == w;
      },
      timeout);
}

// Gives the keyboard focus to the top-level window with this title, as a window manager
// would on a click (there is none on the test desktop, and an application that activates
// itself is not always told that another one took the focus since).
inline bool focus_top_level(Display* d, const std::string& title) {
  return wait_until([&] {
    const ::Window w = find_top_level(d, title);
    if (w == None) return false;
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    XSync(d, False);
    return focus_in_top_level(d, title);
  });
}

// Whether the keyboard focus is in the top-level window with this title.
inline bool focus_in_top_level(Display* d, const std::string& title) {
  ::Window w = None;
  int revert = 0;
  XGetInputFocus(d, &w, &revert);
  const ::Window root = DefaultRootWindow(d);
  if (w == None || w == PointerRoot) return false;
  while (w != root) {
    ::Window root_return, parent;
    ::Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &root_return, &parent, &children, &n)) return false;
    if (children) XFree(children);
    if (parent == root) break;
    w = parent;
  }
  char* name = nullptr;
  bool same = false;
  if (XFetchName(d, w, &name) && name) {
    same = title == name;
    XFree(name);
  }
  return same;
}

}  // namespace peld::testing
