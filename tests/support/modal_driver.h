// Answers the modal dialogs a window opens (file choosers, alerts) from
// inside their own event loops, as a user would.
#pragma once

#include <functional>

#include <QApplication>
#include <QTimer>
#include <QWidget>

namespace zentrel::testing {

// Runs `act` once on the next modal window that is not `previous`, as soon
// as it is up. Main thread.
inline void on_next_modal(std::function<void(QWidget*)> act, QWidget* previous = nullptr) {
  auto* timer = new QTimer();
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, act = std::move(act), previous] {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || modal == previous || !modal->isVisible()) return;
    timer->stop();
    timer->deleteLater();
    act(modal);
  });
  timer->start();
}

}  // namespace zentrel::testing
