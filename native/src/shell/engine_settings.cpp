#include "shell/engine_settings.h"

#include <QCoreApplication>
#include <QtGlobal>

namespace peld::shell {

void apply_engine_defaults() {
  // Pages in hidden windows (the bubble, a dashboard closed to the tray) keep their timers
  // running; all windows share one renderer and the audio service runs in-process, which
  // saves two processes; the software scene graph is the leanest and fastest on this stack.
  if (qEnvironmentVariableIsEmpty("QTWEBENGINE_CHROMIUM_FLAGS")) {
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS",
            "--disable-background-timer-throttling --disable-renderer-backgrounding "
            "--renderer-process-limit=1 --process-per-site --disable-features=AudioServiceOutOfProcess");
  }
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

}  // namespace peld::shell
