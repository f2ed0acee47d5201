// SIGPIPE for threads that write into pipes. A write into a pipe whose reader
// has gone raises SIGPIPE, which would end the process; a writer blocks it
// for its own thread and, after the write failed with EPIPE, takes the
// pending signal so that it is not delivered later.
#pragma once

namespace zentrel {

// Blocks SIGPIPE for the calling thread only.
void block_sigpipe_in_this_thread();
// Takes any SIGPIPE pending for the calling thread (which has it blocked).
void drop_pending_sigpipe();

}  // namespace zentrel
