#pragma once
// What the server link hands on: each server message it knows (bodies are
// read-only and valid for the call only), and the failure of an established
// link. The link holds its receiver as a shared_ptr and keeps a reference
// for the length of each call, so a receiver that lets go of itself inside
// a call lives until the call returns.
#include <cstddef>
#include <system_error>

class ServerLinkReceiver {
 public:
  // Named as the channel's entry points, so that its overrides are them.
  virtual void handleS2PLogin(const unsigned char* body, std::size_t len) = 0;
  virtual void handleS2PPeerList(const unsigned char* body, std::size_t len) = 0;
  virtual void handleS2PRoute(const unsigned char* body, std::size_t len) = 0;
  virtual void handleS2PData(const unsigned char* body, std::size_t len) = 0;
  virtual void handleS2PRaw(const unsigned char* body, std::size_t len) = 0;
  /// The link failed and is closed; value 0 for a header it refused.
  virtual void onServerError(const std::error_code& ec) = 0;
  /// The packets the link hands on in one turn of the I/O thread come
  /// between these two calls (each told once a turn, the end even when a
  /// packet of the turn closed the link).
  virtual void beginServerTurn() {}
  virtual void endServerTurn() {}

 protected:
  ~ServerLinkReceiver() = default;
};
