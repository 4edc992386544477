#pragma once
// A server link receiver for tests: records each message it is handed (its
// type and a copy of its body) and each failure, in order, and can act from
// inside a message call.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <system_error>
#include <vector>

#include "link/ServerLinkReceiver.h"
#include "wire/PkgHeader.h"

namespace vtest {

class RecordingLinkReceiver final : public ServerLinkReceiver {
 public:
  struct Message {
    uint16_t type = 0;
    std::vector<unsigned char> body;
    bool nullBody = false;
  };

  void handleS2PLogin(const unsigned char* body, std::size_t len) override { record(S2P_LOGIN, body, len); }
  void handleS2PPeerList(const unsigned char* body, std::size_t len) override { record(S2P_PEERLIST, body, len); }
  void handleS2PRoute(const unsigned char* body, std::size_t len) override { record(S2P_ROUTE, body, len); }
  void handleS2PData(const unsigned char* body, std::size_t len) override { record(S2P_DATA, body, len); }
  void handleS2PRaw(const unsigned char* body, std::size_t len) override { record(S2P_RAW, body, len); }
  void onServerError(const std::error_code& ec) override { errors.push_back(ec); }

  /// The messages of one type, in order.
  std::vector<Message> of(uint16_t type) const {
    std::vector<Message> out;
    for (const Message& m : messages)
      if (m.type == type) out.push_back(m);
    return out;
  }

  std::vector<Message> messages;
  std::vector<std::error_code> errors;
  /// Runs inside each message call, once the message is recorded.
  std::function<void(const Message&)> onMessage;

 private:
  void record(uint16_t type, const unsigned char* body, std::size_t len) {
    Message m;
    m.type = type;
    m.nullBody = body == nullptr;
    if (body) m.body.assign(body, body + len);
    messages.push_back(m);
    if (onMessage) onMessage(m);
  }
};

}  // namespace vtest
