// Forwards the records that libraries (Qt) emit into our logger.
#pragma once

namespace zentrel::platform {

// Installs the forwarding once; later calls do nothing. Thread-safe.
void forward_library_logs();

}  // namespace zentrel::platform
