/*
 * Runs the desktop shell: web-engine windows that show the embedded pages, the tray icon, and the
 * bridge between the pages and the program. run prepares the engine, builds the application
 * object, the profile and the configured windows, turns the event loop and takes everything down
 * in a fixed order. Other threads reach the windows through on_gui, which waits for an answer, or
 * post_gui, which does not; both pass a gate that shuts when the loop ends. Page calls come in
 * through BridgeHost::invoke and are answered by its reply signal, while program events go out
 * through QtApp::emit to the pages and to native listeners.
 */
#include "shell/qt_shell.h"

#include <QApplication>
#include <QBuffer>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QMessageBox>
#include <QPainterPath>
#include <QMetaObject>
#include <QPixmap>
#include <QRegion>
#include <QPointer>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>
#include <QWindow>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <shared_mutex>
#include <thread>
#include <map>
#include <memory>
#include <mutex>

#include <unistd.h>

#include "core/config.h"
#include "core/commands.h"
#include "core/json_reader.h"
#include "core/logging.h"
#include "manifest/permissions.h"
#include "platform/compositor.h"
#include "shell/asset_table.h"
#include "shell/engine_settings.h"
#include "shell/shell_commands.h"

// The resource initialiser lives in the global namespace.
static void init_shell_resources() { Q_INIT_RESOURCE(shell); }

namespace peld::shell {

using Json = nlohmann::json;

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }
std::string ss(const QString& s) { return s.toStdString(); }

// The GUI thread, recorded when the shell starts (qApp itself is gone at the very end).
std::atomic<QThread*> g_gui_thread{nullptr};

// Closed when the event loop has returned: from then on other threads can no longer post to
// the GUI thread, so nothing reaches the windows or the application object while they go.
std::shared_mutex g_gui_gate;
// Guarded by g_gui_gate: posting threads read it under a shared lock, and the GUI thread changes
// it under an exclusive one.
bool g_gui_closed = false;

bool on_gui_thread() { return QThread::currentThread() == g_gui_thread.load(); }

void close_gui_gate() {
  // The exclusive lock waits for posts already under way. Once it is released, nothing more gets
  // in through post_to_gui, while requests queued earlier are still there to be served.
  std::unique_lock lk(g_gui_gate);
  g_gui_closed = true;
}

// How long a caller off the GUI thread waits for a window request. The async runtime's tasks
// show, hide and query windows; a GUI thread that is stuck (or slow under load) must not
// hold them for ever, so past this bound the request answers as failed and still runs later.
constexpr auto kGuiCallBound = std::chrono::seconds(5);

// Runs f on the GUI thread and waits for it, at most kGuiCallBound; then, or once the GUI is
// closing, answers a default-constructed (failed) result. f may run after its caller has
// given up, so it must own what it touches (copies, QPointers). Never call from the GUI
// thread while the GUI thread waits for the caller.
template <class F>
auto on_gui(F f) -> decltype(f()) {
  using R = decltype(f());
  // Queueing here and then waiting would block the very thread that has to run the request.
  if (on_gui_thread()) return f();
  // Shared between the caller and the queued request, so that a request running after the caller
  // timed out still has a valid promise to fulfil.
  auto done = std::make_shared<std::promise<R>>();
  auto result = done->get_future();
  // An event the closing application drops unrun breaks the promise, which also ends the wait.
  bool posted = post_to_gui([f = std::move(f), done]() mutable {
    if constexpr (std::is_void_v<R>) {
      f();
      done->set_value();
    } else {
      done->set_value(f());
    }
  });
  // The default result doubles as the failure answer: false for a bool, nullopt for an optional, a
  // null pointer for a window, an empty list for monitors.
  if (!posted) return R{};
  if (result.wait_for(kGuiCallBound) != std::future_status::ready) {
    log::target("peld::shell").warn("A window request got no answer from the GUI thread within {} s",
                                    std::chrono::duration_cast<std::chrono::seconds>(kGuiCallBound).count());
    return R{};
  }
  try {
    return result.get();
  } catch (const std::future_error&) {
    return R{};
  }
}

// Always queues, even on the GUI thread, so f runs after the current handler has returned;
// deliver_kept relies on that. Once the gate is closed f is dropped without a sign to the caller.
void post_gui(std::function<void()> f) { post_to_gui(std::move(f)); }

// Scheme and host must both match. Navigation, the clipboard and sound settings and the bridge's
// command checks all rest on this one test.
bool is_local(const QUrl& url) { return url.scheme() == kScheme && url.host() == kHost; }

class AssetSchemeHandler final : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override {
    // The path is passed on still encoded because serve decodes it itself. Decoding here as well
    // would do it twice: "%2541" would end as "A" instead of "%41".
    auto served = assets::serve(ss(job->requestUrl().path(QUrl::FullyEncoded)));
    if (!served) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    // The engine reads the reply after this method has returned, so the buffer is made a child of
    // the job and lives exactly as long as the request.
    auto* buf = new QBuffer(job);
    buf->setData(QByteArray(served->body.data(), static_cast<qsizetype>(served->body.size())));
    job->reply(QByteArray::fromStdString(served->mime), buf);
  }
};

class WebPage final : public QWebEnginePage {
 public:
  using QWebEnginePage::QWebEnginePage;

 protected:
  // Windows show only pages of the embedded front-end: every other navigation is refused
  // (links that should open in a browser go through the open_url command).
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
    if (is_local(url)) return true;
    log::target("peld").warn("Refused navigation to {}", ss(url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery)));
    return false;
  }
  // No page gets a second window: window.open and links aimed at a new window lead nowhere.
  QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
  // A page's alert and confirm come from the program itself: titled with its name, not
  // with the engine's "Javascript Alert - <address>".
  void javaScriptAlert(const QUrl&, const QString& message) override {
    page_dialog(message, QMessageBox::Ok);
  }
  bool javaScriptConfirm(const QUrl&, const QString& message) override {
    // Only the OK button counts as consent; dismissing the box answers false, like Cancel.
    return page_dialog(message, QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
  }
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                const QString& source) override {
    auto& l = log::target("peld::webview");
    // Only the path of the source address is logged, which leaves out its query.
    std::string text = ss(message) + " (" + ss(QUrl(source).path()) + ":" + std::to_string(line) + ")";
    if (level == ErrorMessageLevel) l.debug("console error: {}", text);
    else l.trace("console: {}", text);
  }

 private:
  int page_dialog(const QString& message, QMessageBox::StandardButtons buttons) {
    // The page's parent is its window, so the box belongs to that window. exec turns a nested
    // event loop: the calling script stands still until the box is answered, while posted GUI work
    // goes on running.
    QMessageBox box(QMessageBox::NoIcon, QApplication::applicationName(), message, buttons,
                    qobject_cast<QWidget*>(parent()));
    // Without this Qt guesses the format, and a message that looks like markup would be rendered
    // instead of shown as written.
    box.setTextFormat(Qt::PlainText);
    return box.exec();
  }
};

class WebWindow final : public QWebEngineView {
 public:
  using QWebEngineView::QWebEngineView;
  // Asked before the window closes; answering false keeps it open. An empty handler lets it close.
  std::function<bool()> close_handler;
  // Points at the flag in QtApp, which deletes its windows before it goes itself.
  std::atomic<bool>* quitting = nullptr;

 protected:
  void closeEvent(QCloseEvent* ev) override {
    // While the program quits the handler is not asked, so one that refuses to close cannot hold
    // up the exit.
    if ((!quitting || !*quitting) && close_handler && !close_handler()) {
      ev->ignore();
      return;
    }
    ev->accept();
  }
};

}  // namespace

class QtApp;

// The page side of one window: the object the page bridge talks to over the web channel.
class BridgeHost final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString label READ label CONSTANT)

 public:
  // The host is a child of its page and dies with it. Whoever keeps it for longer, such as hosts_
  // or a pending reply, therefore holds a QPointer.
  BridgeHost(QtApp* app, QString label, QWebEnginePage* page) : QObject(page), app_(app), label_(std::move(label)), page_(page) {}
  QString label() const { return label_; }

 public Q_SLOTS:
  // Called by the page over the web channel; the id is the page's own and comes back unchanged in
  // reply, which is how answers arriving out of order find their calls.
  void invoke(const QString& id, const QString& name, const QString& args_json);
  // The part of a transparent window its page draws on: without a compositing manager the
  // transparent rest would show black, so the window is cut to this rounded rectangle.
  void setShape(int x, int y, int width, int height, int radius);

 Q_SIGNALS:
  // The payload is JSON text, for a success as well as for a refusal.
  void reply(const QString& id, bool ok, const QString& payload);
  void event(const QString& name, const QString& payload);

 public:
  // Settles a call from any thread.
  void settle(const QString& id, bool ok, const Json& value) { settle_text(id, ok, qs(value.dump())); }
  // Takes JSON that is already serialised, which lets invoke keep the field order of command
  // replies. The host is checked again when the reply is delivered on the GUI thread, so an answer
  // for a window that has closed meanwhile is dropped.
  void settle_text(const QString& id, bool ok, QString payload) {
    QPointer<BridgeHost> self(this);
    auto deliver = [self, id, ok, payload] {
      if (self) Q_EMIT self->reply(id, ok, payload);
    };
    if (on_gui_thread()) deliver();
    else post_gui(deliver);
  }

 private:
  QtApp* app_;
  QString label_;
  QWebEnginePage* page_;
};

// A handle may outlive its window. The QPointer turns null when the widget is destroyed, and from
// then on requests answer false or nullopt, just as they do when the GUI thread gives no answer in
// time.
class QtWindowHandle final : public Window {
 public:
  QtWindowHandle(std::string label, WebWindow* w) : label_(std::move(label)), w_(w), object_(w) {}
  std::string label() const override { return label_; }
  // Each request holds its own copy of the window pointer: it may run after the caller
  // gave up waiting and dropped this handle.
  bool show() override {
    return on_gui([w = w_] {
      if (!w) return false;
      w->show();
      return true;
    });
  }
  bool hide() override {
    return on_gui([w = w_] {
      if (!w) return false;
      w->hide();
      return true;
    });
  }
  bool set_focus() override {
    return on_gui([w = w_] {
      if (!w) return false;
      w->raise();
      w->activateWindow();
      w->setFocus();
      return true;
    });
  }
  bool close() override {
    return on_gui([w = w_] {
      if (!w) return false;
      // The handler is removed first so that it cannot refuse this close. Closing alone merely
      // hides the widget, as delete-on-close is off, so deleteLater is what ends it; its destroyed
      // signal then clears the entry in windows_.
      w->close_handler = nullptr;
      w->close();
      w->deleteLater();
      return true;
    });
  }
  std::optional<bool> is_visible() override {
    return on_gui([w = w_]() -> std::optional<bool> {
      if (!w) return std::nullopt;
      return w->isVisible();
    });
  }
  std::optional<bool> is_focused() override {
    return on_gui([w = w_]() -> std::optional<bool> {
      if (!w) return std::nullopt;
      return w->isVisible() && w->isActiveWindow();
    });
  }
  bool set_transparent_background() override {
    return on_gui([w = w_] {
      if (!w) return false;
      // Both layers have to be transparent: the widget's own background and the one the page
      // paints over it.
      w->setAttribute(Qt::WA_TranslucentBackground);
      w->page()->setBackgroundColor(Qt::transparent);
      return true;
    });
  }
  std::optional<WindowGeometry> geometry() override {
    return on_gui([w = w_]() -> std::optional<WindowGeometry> {
      if (!w) return std::nullopt;
      auto fg = w->frameGeometry();
      // The position is that of the outer frame, but the size is that of the content without title
      // bar and borders.
      return WindowGeometry{fg.x(), fg.y(), w->width(), w->height()};
    });
  }
  void on_close_requested(std::function<bool()> handler) override {
    on_gui([w = w_, h = std::move(handler)]() mutable {
      // Replaces any earlier handler. It is called later from closeEvent, on the GUI thread.
      if (w) w->close_handler = std::move(h);
    });
  }
  WebWindow* widget() const { return w_; }
  // Whether this handle is for `o`, asked without treating `o` as a window: while a window
  // is being destroyed it is one no longer.
  bool is_for(const QObject* o) const { return object_ == o; }
  bool window_gone() const { return w_.isNull(); }

 private:
  std::string label_;
  QPointer<WebWindow> w_;
  // Kept only to be compared, never followed, as it may point at a window that no longer exists.
  const QObject* object_;
};

class QtApp final : public AppHandle {
 public:
  explicit QtApp(ShellOptions options) : options_(std::move(options)) {}

  void start_profile() {
    // A profile with a name stores its data on disk, here under the data directory, so local
    // storage outlasts a restart.
    profile_ = new QWebEngineProfile(QStringLiteral("peld"), qApp);
    auto web_dir = options_.data_dir / "webview";
    profile_->setPersistentStoragePath(qs(web_dir.string()));
    profile_->setCachePath(qs((web_dir / "cache").string()));
    // Pages of this profile get their files from the embedded table through this handler.
    profile_->installUrlSchemeHandler(kScheme, new AssetSchemeHandler(qApp));

    QFile channel_js(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    QFile bridge_js(QStringLiteral(":/peld/bridge.js"));
    channel_js.open(QIODevice::ReadOnly);
    bridge_js.open(QIODevice::ReadOnly);
    QWebEngineScript script;
    script.setName(QStringLiteral("peld-bridge"));
    // Runs before the page's own scripts, and in their world, so that they find the bridge in
    // place. The web channel library comes first in the joined source because the code after it
    // can then use it.
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    script.setSourceCode(QString::fromUtf8(channel_js.readAll()) + "\n" + QString::fromUtf8(bridge_js.readAll()));
    profile_->scripts()->insert(script);
  }

  void emit(std::string_view event, const Json& payload) override {
    QString name = QString::fromUtf8(event.data(), static_cast<qsizetype>(event.size()));
    QString text = qs(payload.dump());
    std::string key(event);
    // The payload is copied in, since the caller's reference may be gone by the time a posted
    // delivery runs. On the GUI thread pages and listeners are served before emit returns; from
    // other threads emit returns at once.
    auto deliver = [this, name, text, key, payload] {
      for (auto& [label, host] : hosts_) {
        if (host) Q_EMIT host->event(name, text);
      }
      notify_listeners(key, payload);
    };
    if (on_gui_thread()) deliver();
    else post_gui(deliver);
  }

  void emit_and_keep_for(std::string_view label, std::string_view event, const Json& payload) override {
    emit(event, payload);
    // Queued after the emit, so the two run in that order. One payload is kept per event, a later
    // one replacing the earlier, and nothing is kept for a label that has no window.
    auto keep = [this, label = std::string(label), event = std::string(event), text = qs(payload.dump())] {
      if (windows_.count(label)) kept_[label][event] = text;
    };
    if (on_gui_thread()) keep();
    else post_gui(keep);
  }

  // A page of window `label` listens to `event` from now on: hand it what was kept for it.
  void deliver_kept(const std::string& label, const std::string& event) {
    auto it = kept_.find(label);
    if (it == kept_.end()) return;
    auto e = it->second.find(event);
    if (e == it->second.end()) return;
    QString text = e->second;
    // Removed before it is sent, so a second listen does not receive the same payload again.
    it->second.erase(e);
    // After the reply to the page's listen request, so that its handler is in place.
    post_gui([this, label, event, text] {
      auto h = hosts_.find(label);
      if (h != hosts_.end() && h->second) Q_EMIT h->second->event(qs(event), text);
    });
  }

  std::vector<MonitorArea> monitors() override {
    return on_gui([] {
      std::vector<MonitorArea> out;
      auto* primary = QGuiApplication::primaryScreen();
      auto add = [&out](QScreen* screen) {
        auto g = screen->geometry();
        out.push_back({g.x(), g.y(), g.width(), g.height()});
      };
      // The primary screen always comes first, whatever its place in Qt's list, and is then
      // skipped in the loop so that it is not listed twice.
      if (primary) add(primary);
      for (auto* screen : QGuiApplication::screens()) {
        if (screen != primary) add(screen);
      }
      return out;
    });
  }

  // Reaches one window's page only; handlers added with listen are not told. An unknown label or a
  // vanished host drops the event.
  void emit_to(const std::string& label, const std::string& event, const Json& payload) {
    auto it = hosts_.find(label);
    if (it != hosts_.end() && it->second) Q_EMIT it->second->event(qs(event), qs(payload.dump()));
  }

  // Handlers add up under an event name and stay for the life of the shell. They are called on the
  // GUI thread, so a slow one holds up every window.
  void listen(std::string_view event, std::function<void(const Json&)> handler) override {
    std::lock_guard lk(listeners_m_);
    listeners_.emplace(std::string(event), std::move(handler));
  }

  void notify_listeners(const std::string& event, const Json& payload) {
    // The handlers are copied under the lock and called outside it. A handler may thus call listen
    // or emit itself; with the lock still held that would deadlock, as the mutex is not recursive.
    std::vector<std::function<void(const Json&)>> hs;
    {
      std::lock_guard lk(listeners_m_);
      auto [b, e] = listeners_.equal_range(event);
      for (auto it = b; it != e; ++it) hs.push_back(it->second);
    }
    for (auto& h : hs) h(payload);
  }

  std::shared_ptr<Window> window(std::string_view label) override {
    return on_gui([this, label = std::string(label)]() -> std::shared_ptr<Window> {
      auto it = windows_.find(label);
      // An entry whose widget is already destroyed counts as no window.
      if (it == windows_.end() || !it->second->widget()) return nullptr;
      return it->second;
    });
  }

  std::shared_ptr<Window> create_window(const WindowOptions& o, std::string* error) override {
    // Shared with the request, which may run after this caller has gone. If it is still empty when
    // no window came back, the request had not been answered, and the general message is used.
    auto failure = std::make_shared<std::string>();
    auto made = on_gui([this, o, failure]() -> std::shared_ptr<Window> {
      if (auto it = windows_.find(o.label); it != windows_.end() && it->second->widget()) {
        *failure = "a window labelled '" + o.label + "' already exists";
        return nullptr;
      }
      return make_window(o);
    });
    if (!made && error) *error = failure->empty() ? "the window shell did not answer in time" : *failure;
    return made;
  }

  // Must run on the GUI thread. run calls it directly for the configured windows before the event
  // loop starts; create_window brings later ones here after checking that the label is free.
  std::shared_ptr<QtWindowHandle> make_window(const WindowOptions& o) {
    auto* w = new WebWindow();
    w->quitting = &quitting_;
    // A window the user closes is only hidden and can be shown again. Deletion is left to
    // QtWindowHandle::close and close_all.
    w->setAttribute(Qt::WA_DeleteOnClose, false);
    Qt::WindowFlags flags = Qt::Window;
    // The window type is set before the other flags because this assignment replaces the whole
    // value. A tool window stays out of the taskbar.
    if (o.skip_taskbar || !o.focusable) flags = Qt::Tool;
    if (!o.decorations) flags |= Qt::FramelessWindowHint;
    if (o.always_on_top) flags |= Qt::WindowStaysOnTopHint;
    if (!o.focusable) flags |= Qt::WindowDoesNotAcceptFocus;
    if (!o.maximizable) flags &= ~Qt::WindowMaximizeButtonHint;
    if (!o.minimizable) flags &= ~Qt::WindowMinimizeButtonHint;
    if (!o.shadow) flags |= Qt::NoDropShadowWindowHint;
    w->setWindowFlags(flags);
    if (!o.focusable) w->setAttribute(Qt::WA_ShowWithoutActivating);
    w->setWindowTitle(qs(o.title));
    w->setWindowIcon(icon_);
    w->resize(o.width, o.height);
    if (o.min_width || o.min_height) w->setMinimumSize(o.min_width.value_or(0), o.min_height.value_or(0));
    // Sets the minimum and the maximum at once, so it has to follow the line above, whose minimum
    // it overrides.
    if (!o.resizable) w->setFixedSize(o.width, o.height);
    // A position needs both coordinates and wins over centring. With neither, the window system
    // places the window.
    if (o.x && o.y) {
      w->move(*o.x, *o.y);
    } else if (o.center) {
      if (auto* screen = QGuiApplication::primaryScreen()) {
        // The available area leaves out panels, and its origin counts too: in an area of 1920 by
        // 1040 starting at (0, 40), a window of 800 by 600 goes to x = 560 and y = 40 + 220 = 260.
        auto g = screen->availableGeometry();
        w->move(g.x() + (g.width() - o.width) / 2, g.y() + (g.height() - o.height) / 2);
      }
    }

    // The window is the page's parent; page_dialog and setShape find it that way.
    auto* page = new WebPage(profile_, w);
    page->settings()->setAttribute(QWebEngineSettings::LocalStorageEnabled, true);
    // The program's own pages copy to the clipboard (Copy buttons) and play the bubble's
    // tones without a user gesture; no other page gets either.
    auto trust = [page](const QUrl& url) {
      bool own = is_local(url);
      page->settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, own);
      page->settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, !own);
    };
    // Decided anew at each address change, so the settings follow the page actually shown. The
    // direct call below covers the time before the first change is reported.
    QObject::connect(page, &QWebEnginePage::urlChanged, page, trust);
    trust(QUrl(qs(page_url(o.url))));
    if (o.transparent) {
      // setShape tests this attribute later and leaves windows without it uncut.
      w->setAttribute(Qt::WA_TranslucentBackground);
      page->setBackgroundColor(Qt::transparent);
    }
    auto* channel = new QWebChannel(page);
    auto* host = new BridgeHost(this, qs(o.label), page);
    channel->registerObject(QStringLiteral("peldBridge"), host);
    page->setWebChannel(channel);
    w->setPage(page);
    QObject::connect(page, &QWebEnginePage::loadFinished, page, [label = o.label](bool ok) {
      log::target("peld::shell").debug("Window {} loaded its page ({})", label, ok ? "ok" : "failed");
    });
    page->load(QUrl(qs(page_url(o.url))));

    auto handle = std::make_shared<QtWindowHandle>(o.label, w);
    windows_[o.label] = handle;
    // What was kept for an earlier window of this label must not reach the new window's page.
    kept_.erase(o.label);
    hosts_[o.label] = host;
    QObject::connect(w, &QObject::destroyed, qApp, [this, label = o.label](QObject* gone) {
      auto it = windows_.find(label);
      // The entry goes only if it belongs to the dying window or its widget is already gone; a
      // live window that has taken the same label keeps its place.
      if (it != windows_.end() && (it->second->window_gone() || it->second->is_for(gone))) windows_.erase(it);
      auto hit = hosts_.find(label);
      if (hit != hosts_.end() && !hit->second) hosts_.erase(hit);
    });
    if (o.visible) {
      w->show();
      // Raising and activating are left out unless asked for, so that a window can appear without
      // taking the keyboard from the program in use.
      if (o.focus && o.focusable) {
        w->raise();
        w->activateWindow();
      }
    }
    return handle;
  }

  bool create_tray(TraySpec spec, std::string* error) override {
    auto failure = std::make_shared<std::string>();
    bool made = on_gui([this, spec = std::move(spec), failure] {
      // There is one tray icon for the life of the shell; a second request fails.
      if (tray_) {
        *failure = "the tray icon already exists";
        return false;
      }
      auto* menu = new QMenu();
      for (const auto& item : spec.items) {
        QAction* a = menu->addAction(qs(item.text));
        // Each menu entry holds its own copy of the callback and its id, as the spec is gone once
        // this request has finished.
        QObject::connect(a, &QAction::triggered, qApp, [on_menu = spec.on_menu, id = item.id] {
          if (on_menu) on_menu(id);
        });
      }
      tray_ = new QSystemTrayIcon(icon_, qApp);
      tray_->setToolTip(qs(spec.tooltip));
      tray_->setContextMenu(menu);
      QObject::connect(tray_, &QSystemTrayIcon::activated, qApp,
                       [on_icon = spec.on_icon](QSystemTrayIcon::ActivationReason reason) {
                         if (!on_icon) return;
                         TrayIconEvent ev;
                         // Translates Qt's reasons into the program's own events. Reasons without
                         // a counterpart end in the default branch and are not reported.
                         switch (reason) {
                           case QSystemTrayIcon::Trigger:
                             ev = {TrayIconEvent::Kind::Click, TrayIconEvent::Button::Left, true};
                             break;
                           case QSystemTrayIcon::DoubleClick:
                             ev = {TrayIconEvent::Kind::DoubleClick, TrayIconEvent::Button::Left, true};
                             break;
                           case QSystemTrayIcon::MiddleClick:
                             ev = {TrayIconEvent::Kind::Click, TrayIconEvent::Button::Middle, true};
                             break;
                           case QSystemTrayIcon::Context:
                             ev = {TrayIconEvent::Kind::Click, TrayIconEvent::Button::Right, false};
                             break;
                           default:
                             return;
                         }
                         on_icon(ev);
                       });
      tray_->show();
      return true;
    });
    if (!made && error) *error = failure->empty() ? "the window shell did not answer in time" : *failure;
    return made;
  }

  std::filesystem::path data_dir() override { return options_.data_dir; }
  auth::AuthState& auth_state() override { return *options_.auth; }

  void exit(int code) override {
    // Set at once, on whichever thread asks, so close handlers are bypassed even before the queued
    // exit reaches the event loop.
    quitting_ = true;
    post_gui([code] { QCoreApplication::exit(code); });
  }

  void relaunch() override {
    post_gui([this] {
      // The instance is released before the loop ends, while run starts the successor only after
      // the whole shell is down. The relaunch flag needs no lock because it is written and read on
      // the GUI thread.
      if (options_.release_instance) options_.release_instance();
      relaunch_requested_ = true;
      quitting_ = true;
      QCoreApplication::exit(0);
    });
  }

  void set_icon(const QIcon& icon) { icon_ = icon; }
  bool relaunch_requested() const { return relaunch_requested_; }
  const ShellOptions& options() const { return options_; }
  void close_all() {
    quitting_ = true;
    auto windows = std::move(windows_);  // deleting a window edits windows_ through its destroyed signal
    windows_.clear();
    hosts_.clear();
    for (auto& [label, h] : windows) {
      // Deleted directly, since no event loop is left to carry out a deleteLater. The profile goes
      // after the windows because a web-engine profile has to outlive the pages that use it.
      if (auto* w = h->widget()) delete w;
    }
    delete tray_;
    tray_ = nullptr;
    delete profile_;
    profile_ = nullptr;
  }
  std::vector<std::string> window_labels() const {
    std::vector<std::string> out;
    for (auto& [label, h] : windows_) {
      if (h->widget()) out.push_back(label);
    }
    return out;
  }
  QtWindowHandle* handle_for(const QString& label) {
    auto it = windows_.find(ss(label));
    // The pointer is borrowed from windows_ and holds only until that entry is erased, so it
    // should not be kept across events.
    return it == windows_.end() ? nullptr : it->second.get();
  }

 private:
  ShellOptions options_;
  QWebEngineProfile* profile_ = nullptr;
  QSystemTrayIcon* tray_ = nullptr;
  QIcon icon_;
  std::map<std::string, std::shared_ptr<QtWindowHandle>> windows_;
  std::map<std::string, QPointer<BridgeHost>> hosts_;
  // Event payloads kept for a window's page until it listens: label -> event -> JSON text.
  std::map<std::string, std::map<std::string, QString>> kept_;
  // Guards listeners_ alone; listen may be called from any thread. The window maps have no lock
  // and depend on staying on the GUI thread.
  std::mutex listeners_m_;
  std::multimap<std::string, std::function<void(const Json&)>> listeners_;
  std::atomic<bool> quitting_{false};
  bool relaunch_requested_ = false;
};

// Parses the arguments, then takes one of two ways. Shell commands are checked against the
// manifest by command name, window label and page origin; the program's own commands are open to
// local pages only. Refusals, bad JSON and unknown names are settled as failures, so the page's
// call does not stay pending.
void BridgeHost::invoke(const QString& id, const QString& name_q, const QString& args_json) {
  std::string name = ss(name_q);
  Json args = Json::object();
  // A call without arguments counts as one with an empty object.
  if (!args_json.isEmpty()) {
    auto parsed = json::parse_limited(ss(args_json));
    if (!parsed.value) {
      settle(id, false, Json("invalid arguments: " + parsed.error));
      return;
    }
    args = std::move(*parsed.value);
  }
  // Taken from the page's address at the time of the call, not from the one the window was opened
  // with.
  bool local = is_local(page_->url());

  if (manifest::is_shell_command(name)) {
    if (auto refusal = manifest::check_shell_command(name, ss(label_), local)) {
      settle(id, false, Json(*refusal));
      return;
    }
    ShellCall call{name, args, ss(label_)};
    // The answer may come long after this slot has returned, when the page and its host are
    // already gone.
    QPointer<BridgeHost> self(this);
    // This comes before the listen request itself is handled, yet the kept event is not early:
    // deliver_kept only queues it, for after this slot.
    if (name == "plugin:event|listen" && args.is_object() && args.contains("event") && args["event"].is_string()) {
      app_->deliver_kept(ss(label_), args["event"].get<std::string>());
    }
    run_shell_command(
        *app_, call,
        [app = app_](const std::string& label, const std::string& event, const Json& payload) {
          app->emit_to(label, event, payload);
        },
        [self, id](bool ok, const Json& value) {
          if (self) self->settle(id, ok, value);
        });
    return;
  }

  // The program's own commands answer only the program's own pages.
  if (!local) {
    settle(id, false, Json("Command " + name + " not allowed for pages outside the application"));
    return;
  }
  QPointer<BridgeHost> self(this);
  // Replies keep their records' field order (commands::Json is order-preserving).
  bool known = commands::dispatch_command(*app_, name, args, [self, id](bool ok, const commands::Json& value) {
    if (self) self->settle_text(id, ok, qs(value.dump()));
  });
  if (!known) settle(id, false, Json("Command " + name + " not found"));
}

void BridgeHost::setShape(int x, int y, int width, int height, int radius) {
  auto* w = qobject_cast<QWidget*>(page_->parent());
  // Opaque windows and empty sizes are left as they are.
  if (!w || !w->testAttribute(Qt::WA_TranslucentBackground) || width <= 0 || height <= 0) return;
  if (platform::compositing_manager_running()) {
    // A compositing manager may have started since the last call, so an earlier cut is undone.
    w->clearMask();
    return;
  }
  QPainterPath path;
  path.addRoundedRect(QRectF(x, y, width, height), radius, radius);
  // The mask is made of whole pixels, so the corners have hard edges. What lies outside it is
  // neither drawn nor receives mouse clicks.
  w->setMask(QRegion(path.toFillPolygon().toPolygon()));
}

bool post_to_gui(std::function<void()> f) {
  // Held across both the check and the post, so the gate cannot close between them. Being shared,
  // it lets several threads post at once.
  std::shared_lock lk(g_gui_gate);
  if (g_gui_closed || !qApp) return false;
  QMetaObject::invokeMethod(qApp, std::move(f), Qt::QueuedConnection);
  return true;
}

void register_scheme() {
  // Qt requires custom schemes to be registered before the application object exists. The host
  // syntax gives addresses a host part, which is_local compares.
  QWebEngineUrlScheme scheme(kScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalAccessAllowed |
                  QWebEngineUrlScheme::CorsEnabled | QWebEngineUrlScheme::ContentSecurityPolicyIgnored);
  QWebEngineUrlScheme::registerScheme(scheme);
}

std::string page_url(const std::string& path) {
  std::string p = path;
  while (!p.empty() && p.front() == '/') p.erase(p.begin());
  // Leading slashes were stripped so that exactly one remains: "index.html" and "/index.html" give
  // the same address. An empty path gives "/", which the asset table answers with its index page.
  return std::string(kScheme) + "://" + kHost + "/" + p;
}

std::filesystem::path data_dir_for(const std::string& identifier) { return config::user_data_dir(identifier); }

namespace {
// Set by run while the shell exists. The functions below answer with an empty result when it is
// null, and they read the window map directly, so they belong on the GUI thread.
QtApp* g_app = nullptr;
}

// Facts of the running shell for its own page interfaces.
std::vector<std::string> shell_window_labels() { return g_app ? g_app->window_labels() : std::vector<std::string>{}; }

QWidget* shell_window_widget(const std::string& label) {
  if (!g_app) return nullptr;
  auto* h = g_app->handle_for(qs(label));
  return h ? h->widget() : nullptr;
}

const manifest::AppDescription* shell_description() { return g_app ? &g_app->options().description : nullptr; }

void run_javascript(const std::string& label, const std::string& script, std::function<void(std::string)> done) {
  auto* w = static_cast<QWebEngineView*>(shell_window_widget(label));
  if (!w) {
    done("null");
    return;
  }
  // The script must be an expression, since it is placed after "return": document.title comes back
  // as a quoted JSON string. The callback runs later, once the page has answered; a missing window
  // or an undefined result gives "null".
  w->page()->runJavaScript(qs("JSON.stringify((function(){ return " + script + "; })())"),
                           [done = std::move(done)](const QVariant& v) {
                             done(v.isValid() && !v.isNull() ? ss(v.toString()) : "null");
                           });
}

int run(int argc, char** argv, ShellOptions options) {
  // This and the engine defaults must precede the QApplication, as the engine takes both up when
  // it starts.
  register_scheme();
  apply_engine_defaults();
  int code = 0;
  bool relaunch = false;
  {
    QApplication qapp(argc, argv);
    // Recorded before anything can call on_gui, which compares against it.
    g_gui_thread = QThread::currentThread();
    {
      std::unique_lock lk(g_gui_gate);
      g_gui_closed = false;
    }
    // Hidden windows and the tray keep the program alive; it ends through exit or relaunch.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(qs(options.description.product_name));
    QApplication::setApplicationVersion(qs(options.description.package.version));
    init_shell_resources();

    auto app = std::make_unique<QtApp>(std::move(options));
    g_app = app.get();
    const auto& desc = app->options().description;
    // The image only borrows the description's bytes, 16 rows of 64 or 1024 in all, so at least
    // that many must be there. The copies made below own their pixels.
    QImage icon_image(desc.default_icon_rgba.data(), 16, 16, 16 * 4, QImage::Format_RGBA8888);
    app->set_icon(QIcon(QPixmap::fromImage(icon_image.copy())));
    QApplication::setWindowIcon(QIcon(QPixmap::fromImage(icon_image.copy())));

    app->start_profile();
    for (const auto& w : desc.windows) app->make_window(w);

    // Runs as soon as the loop turns, so an exit requested during setup finds a running loop to
    // end.
    QTimer::singleShot(0, qApp, [&app] {
      if (app->options().serve_instance) {
        QtApp* a = app.get();
        app->options().serve_instance([a] {
          // Handed to the GUI thread because the notice may come from another one. One that
          // arrives while setup is running waits in the queue behind it.
          post_gui([a] {
            if (a->options().on_second_instance) a->options().on_second_instance(*a);
          });
        });
      }
      if (app->options().setup) {
        if (auto err = app->options().setup(*app)) {
          log::target("peld").error("error while running setup hook: {}", *err);
          std::fprintf(stderr, "Peld: setup failed: %s\n", err->c_str());
          // Ends the process on the spot, without destructors and without on_quit, as a failed
          // setup leaves nothing worth winding down.
          std::_Exit(1);
        }
      }
    });

    code = QApplication::exec();
    relaunch = app->relaunch_requested();
    // Quitting: other threads can no longer reach the GUI, then the background work stops
    // while this thread keeps serving what was asked of it before, and only then do the
    // windows and the application object go.
    close_gui_gate();
    if (app->options().on_quit) {
      QEventLoop serving;
      std::atomic<bool> stopped{false};
      // on_quit runs on a thread of its own because background work may still be waiting in on_gui
      // for requests queued before the gate closed. Were the GUI thread to run it, those waits
      // would last until their time limit.
      std::thread stopper([&] {
        app->options().on_quit(code);
        stopped = true;
        // Queued rather than called, since a quit that comes before exec has begun would be lost.
        // It bypasses post_to_gui, whose gate is already closed.
        QMetaObject::invokeMethod(&serving, [&serving] { serving.quit(); }, Qt::QueuedConnection);
      });
      // If the work has already stopped there is nothing to serve, and the loop is skipped.
      if (!stopped) serving.exec();
      stopper.join();
    }
    // Runs what is still queued while the windows and the shell object exist, as those requests
    // refer to them.
    QCoreApplication::sendPostedEvents();
    app->close_all();
    // Cleared before the object goes, so the free functions above never see it half destroyed.
    g_app = nullptr;
    app.reset();
  }
  if (relaunch) {
    // A fresh instance of this program with the same arguments, detached from this one. It
    // starts once this one's engine and its profile (storage locks included) are gone.
    std::vector<char*> args(argv, argv + argc);
    // execv expects the argument list to end with a null pointer.
    args.push_back(nullptr);
    if (::fork() == 0) {
      ::setsid();
      ::execv("/proc/self/exe", args.data());
      // Reached only if the new program could not be started. The child leaves at once, without
      // running the exit handlers it inherited from this process.
      std::_Exit(127);
    }
  }
  return code;
}

}  // namespace peld::shell

#include "qt_shell.moc"
