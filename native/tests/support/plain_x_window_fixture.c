/* A bare Xlib window, as a small X program makes one: no toolkit, no accessibility, and by
 * default neither a class nor the process property (_NET_WM_PID) that toolkits set.
 *   --class            sets a class ("peld-plain", "PeldPlain")
 *   --net-wm-pid <n>   sets _NET_WM_PID to <n>, or to its own process with "self"
 *   --title <text>     its title (default "Peld plain window")
 * It prints "READY" once its window is mapped, and pastes as such programs do: on Ctrl+V it
 * asks for the clipboard as UTF-8 text and prints "TEXT:<text>". It ends when its standard
 * input closes. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
  const char *title = "Peld plain window";
  int with_class = 0;
  long pid = -1;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--class") == 0) {
      with_class = 1;
    } else if (strcmp(argv[i], "--net-wm-pid") == 0 && i + 1 < argc) {
      ++i;
      pid = strcmp(argv[i], "self") == 0 ? (long)getpid() : strtol(argv[i], NULL, 10);
    } else if (strcmp(argv[i], "--title") == 0 && i + 1 < argc) {
      title = argv[++i];
    }
  }

  Display *d = XOpenDisplay(NULL);
  if (!d) return 1;
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 40, 40, 300, 100, 0, BlackPixel(d, DefaultScreen(d)),
                                       WhitePixel(d, DefaultScreen(d)));
  XStoreName(d, w, title);
  if (with_class) {
    XClassHint hint = {"peld-plain", "PeldPlain"};
    XSetClassHint(d, w, &hint);
  }
  if (pid >= 0) {
    const Atom net_wm_pid = XInternAtom(d, "_NET_WM_PID", False);
    XChangeProperty(d, w, net_wm_pid, XA_CARDINAL, 32, PropModeReplace, (unsigned char *)&pid, 1);
  }
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  const Atom pasted = XInternAtom(d, "PELD_PASTED", False);
  XSelectInput(d, w, StructureNotifyMask | KeyPressMask);
  XMapWindow(d, w);

  int ready = 0;
  struct pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {0, POLLIN, 0}};
  for (;;) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == MapNotify && !ready) {
        ready = 1;
        puts("READY");
        fflush(stdout);
      }
      if (e.type == KeyPress && (e.xkey.state & ControlMask) && XLookupKeysym(&e.xkey, 0) == XK_v) {
        XConvertSelection(d, clipboard, utf8, pasted, w, e.xkey.time);
      }
      if (e.type == SelectionNotify && e.xselection.property == pasted) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char *text = NULL;
        if (XGetWindowProperty(d, w, pasted, 0, 1 << 20, True, utf8, &type, &format, &items, &after, &text) ==
                Success &&
            text && type == utf8 && format == 8) {
          printf("TEXT:%.*s\n", (int)items, (const char *)text);
          fflush(stdout);
        }
        if (text) XFree(text);
      }
    }
    if (poll(fds, 2, -1) < 0) break;
    if (fds[1].revents) {
      char buf[256];
      if (read(0, buf, sizeof buf) <= 0) break;
    }
  }
  XCloseDisplay(d);
  return 0;
}
