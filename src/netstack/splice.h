// Joins a kernel TCP socket and a connection of the stack: copies both
// directions, each until its source's end of stream, and passes each end
// on as a half-close (a FIN to the other side), so a reply that is still on
// its way after one side finished sending is delivered. A failure in either
// direction (a reset, a socket error, the interface closing) ends both at
// once: the kernel socket is shut down and the stack connection reset.
// Returns once both directions have ended; the caller then closes both
// sides.
//
// Threads: the calling thread copies kernel to stack; one thread of its own,
// joined before returning, copies stack to kernel.
#pragma once

#include <cstddef>

#include "netstack/conn.h"

namespace tw::netstack {

// What a finished splice carried.
struct SpliceBytes {
  size_t to_stack = 0;   // read from fd, written to conn
  size_t to_kernel = 0;  // read from conn, sent to fd
  bool failed = false;   // a direction ended by an error, not an end of stream
};

SpliceBytes Splice(platform::SocketHandle fd, Conn& conn);

}  // namespace tw::netstack
