// The floor of bench/startup.sh: one web engine window showing a small local page, with the
// program's engine settings and a persistent profile like the program's, and nothing else.
// Prints "loaded" on standard output once the page has loaded.
#include <QApplication>
#include <QDir>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <cstdio>

#include "shell/engine_settings.h"

int main(int argc, char** argv) {
  peld::shell::apply_engine_defaults();
  QApplication app(argc, argv);
  auto* profile = new QWebEngineProfile(QStringLiteral("floor"), &app);
  QString dir = QDir::tempPath() + QStringLiteral("/peld-bare-engine-") + QString::number(QCoreApplication::applicationPid());
  profile->setPersistentStoragePath(dir);
  profile->setCachePath(dir + QStringLiteral("/cache"));
  QWebEngineView view;
  auto* page = new QWebEnginePage(profile, &view);
  view.setPage(page);
  QObject::connect(page, &QWebEnginePage::loadFinished, [](bool ok) {
    std::printf("%s\n", ok ? "loaded" : "failed");
    std::fflush(stdout);
  });
  view.resize(1000, 700);
  view.show();
  page->setHtml(QStringLiteral("<!doctype html><html><body><h1>Floor</h1><p>A bare engine window.</p></body></html>"));
  int code = app.exec();
  delete page;
  delete profile;
  QDir(dir).removeRecursively();
  return code;
}
