// A small Qt window for the desktop tests: a text field and a button. It prints
// "READY" once the field has the keyboard focus, "TEXT:<text>" whenever the field's text
// changes, and "FOCUSED field" / "FOCUSED button" after the commands "focus field" and
// "focus button" read from its standard input.
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSocketNotifier>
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
  window.setWindowTitle("Peld test field");
  auto* layout = new QVBoxLayout(&window);
  auto* field = new QLineEdit(&window);
  field->setAccessibleName("Message");
  auto* button = new QPushButton("Send", &window);
  layout->addWidget(field);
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
