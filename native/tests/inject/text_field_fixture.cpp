// A small Qt window for the desktop tests: a text field and a button. It prints
// "READY" once the field has the keyboard focus, "TEXT:<text>" whenever the field's text
// changes, and "FOCUSED field" / "FOCUSED button" after the commands "focus field" and
// "focus button" read from its standard input.
//
// Built against Qt 6 and against Qt 5. Like the editor of a KDE application, the field sits
// in a container that hands its focus on to it, beside a status button that does the same:
// both report the keyboard focus as their own whenever the field has it.
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSocketNotifier>
#include <QToolButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <iostream>
#include <string>
#include <unistd.h>

namespace {

void say(const std::string& line) {
  std::cout << line << std::endl;
}

// Reports once `target` really holds the focus in an active window.
void report_focus(QWidget* window, QWidget* target, const std::string& line) {
  auto* timer = new QTimer(window);
  QObject::connect(timer, &QTimer::timeout, [=] {
    window->activateWindow();
    target->setFocus();
    if (window->isActiveWindow() && QApplication::focusWidget() == target) {
      timer->stop();
      timer->deleteLater();
      say(line);
    }
  });
  timer->start(20);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.setWindowTitle(QT_VERSION_MAJOR == 5 ? "Peld Qt 5 test field" : "Peld test field");
  auto* layout = new QVBoxLayout(&window);
  auto* status = new QToolButton(&window);
  status->setText("INSERT");
  auto* frame = new QWidget(&window);
  auto* frame_layout = new QVBoxLayout(frame);
  auto* field = new QLineEdit(frame);
  field->setAccessibleName("Message");
  frame_layout->addWidget(field);
  frame->setFocusProxy(field);
  status->setFocusProxy(field);
  auto* button = new QPushButton("Send", &window);
  layout->addWidget(status);
  layout->addWidget(frame);
  layout->addWidget(button);
  QObject::connect(field, &QLineEdit::textChanged, [](const QString& t) { say("TEXT:" + t.toStdString()); });
  window.resize(320, 120);
  window.show();
  report_focus(&window, field, "READY");

  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    std::string line;
    if (!std::getline(std::cin, line)) {
      app.quit();
      return;
    }
    if (line == "focus field") report_focus(&window, field, "FOCUSED field");
    if (line == "focus button") report_focus(&window, button, "FOCUSED button");
  });
  return app.exec();
}
