#include "platform/qt_messages.h"

#include <mutex>

#include <spdlog/spdlog.h>
#include <QString>
#include <QtGlobal>

namespace zentrel::platform {
namespace {

void qt_handler(QtMsgType type, const QMessageLogContext&, const QString& text) {
  const std::string msg = text.toStdString();
  switch (type) {
    case QtDebugMsg:
      spdlog::debug("qt: {}", msg);
      break;
    case QtInfoMsg:
      spdlog::info("qt: {}", msg);
      break;
    case QtWarningMsg:
      spdlog::warn("qt: {}", msg);
      break;
    default:
      spdlog::error("qt: {}", msg);
      break;
  }
}

}  // namespace

void forward_qt_messages() {
  static std::once_flag once;
  std::call_once(once, [] { qInstallMessageHandler(qt_handler); });
}

}  // namespace zentrel::platform
