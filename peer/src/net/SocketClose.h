#pragma once
// Closing a socket that may have operations outstanding.
#include <system_error>

/// Cancels the socket's outstanding operations, then closes it, ignoring
/// errors. The operations then end with the aborted error on every platform;
/// a close alone lets wine's sockets end them with ERROR_HANDLES_CLOSED
/// (676) instead, which the handlers would take for a failed connection.
template <typename Socket>
void cancelAndClose(Socket& socket) {
  std::error_code ignored;
  socket.cancel(ignored);
  socket.close(ignored);
}
