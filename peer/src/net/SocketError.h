#pragma once
// The error of the last failed socket call made directly on the system.
#include <system_error>

#include <asio/error.hpp>

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <cerrno>
#endif

/// In asio's system category, so that it compares equal to asio's own
/// errors (would_block above all).
inline std::error_code lastSocketError() {
#if defined(_WIN32)
  return std::error_code(::WSAGetLastError(), asio::error::get_system_category());
#else
  return std::error_code(errno, asio::error::get_system_category());
#endif
}
