// Forwards Qt's own messages (qDebug, qWarning, ...) into our logger, so a
// warning of the toolkit stands in the log beside ours.
#pragma once

namespace zentrel::platform {

// Installs the forwarding once; later calls do nothing. Thread-safe.
void forward_qt_messages();

}  // namespace zentrel::platform
