// The X-Resource requests are written by hand: the protocol header comes with the X headers,
// its client library is not needed for two requests.
#include "platform/x11/x11_client_process.h"

#include <optional>

// After every standard header: it defines min and max as macros.
#include <X11/Xlibint.h>
#include <X11/extensions/XResproto.h>
#undef min
#undef max

namespace peld::platform::x11 {

namespace {

// The major opcode of X-Resource when the server answers client ids (1.2 or later), else -1.
// (Xlib's request macros name the display `dpy`.)
int client_ids_opcode(Display* dpy) {
  int opcode = 0, first_event = 0, first_error = 0;
  if (!XQueryExtension(dpy, XRES_NAME, &opcode, &first_event, &first_error)) return -1;
  LockDisplay(dpy);
  xXResQueryVersionReq* req = nullptr;
  GetReq(XResQueryVersion, req);
  req->reqType = static_cast<CARD8>(opcode);
  req->XResReqType = X_XResQueryVersion;
  req->client_major = XRES_MAJOR_VERSION;
  req->client_minor = XRES_MINOR_VERSION;
  xXResQueryVersionReply rep{};
  const bool answered = _XReply(dpy, reinterpret_cast<xReply*>(&rep), 0, xTrue) != 0;
  UnlockDisplay(dpy);
  SyncHandle();
  if (!answered || rep.server_major < 1 || (rep.server_major == 1 && rep.server_minor < 2)) return -1;
  return opcode;
}

}  // namespace

std::optional<long> client_process(Display* dpy, Window window) {
  const int opcode = client_ids_opcode(dpy);
  if (opcode < 0) return std::nullopt;
  LockDisplay(dpy);
  xXResQueryClientIdsReq* req = nullptr;
  GetReqExtra(XResQueryClientIds, sz_xXResClientIdSpec, req);
  req->reqType = static_cast<CARD8>(opcode);
  req->XResReqType = X_XResQueryClientIds;
  req->numSpecs = 1;
  auto* spec = reinterpret_cast<xXResClientIdSpec*>(reinterpret_cast<char*>(req) + sz_xXResQueryClientIdsReq);
  spec->client = static_cast<CARD32>(window);
  spec->mask = X_XResLocalClientPIDMask;
  xXResQueryClientIdsReply rep{};
  std::optional<long> pid;
  if (_XReply(dpy, reinterpret_cast<xReply*>(&rep), 0, xFalse)) {
    // Each value: the spec it answers (two words), its length in bytes, its data (the
    // process in one word). A client the server cannot place has no value.
    constexpr unsigned long kMaxWords = 64;
    if (rep.length > kMaxWords) {
      _XEatDataWords(dpy, rep.length);
    } else {
      CARD32 words[kMaxWords] = {};
      _XRead(dpy, reinterpret_cast<char*>(words), static_cast<long>(rep.length) * 4);
      for (unsigned long at = 0, i = 0; i < rep.numIds && at + 3 <= rep.length; ++i) {
        const CARD32 mask = words[at + 1], bytes = words[at + 2];
        at += 3;
        if (mask == X_XResLocalClientPIDMask && bytes == 4 && at < rep.length) pid = words[at];
        at += (bytes + 3) / 4;
      }
    }
  }
  UnlockDisplay(dpy);
  SyncHandle();
  return pid;
}

}  // namespace peld::platform::x11
