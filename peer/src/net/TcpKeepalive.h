#pragma once
// TCP keepalive on a connected socket, so that a link whose other end has
// vanished without a word (a NAT or firewall that dropped the idle
// connection, a host that went away) fails instead of waiting forever.
#include <chrono>
#include <system_error>

#include <asio/ip/tcp.hpp>

struct TcpKeepalive {
  /// Idle time before the first probe.
  std::chrono::seconds idle{30};
  /// Time between unanswered probes.
  std::chrono::seconds interval{10};
  /// Unanswered probes before the connection fails (Windows before 10
  /// version 1703 always sends 10).
  int probes = 3;
};

/// Turns keepalive on with these timings; the first failing step's error.
std::error_code enableTcpKeepalive(asio::ip::tcp::socket& socket, const TcpKeepalive& settings);
