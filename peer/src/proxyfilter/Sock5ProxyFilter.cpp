/*
 * Drives the SOCKS5 dialogue as a strict alternation of writes and reads over the single buffer_.
 * After the greeting, handleProxyResponse1 branches: straight to sendConnectRequest, or through
 * sendAuthRequest and handleAuthorResponse, which join the same path again. Each message
 * overwrites the one before it, so an answer is parsed into a local value before the next request
 * is built. Every step ends by starting one operation or by calling the handler, never both.
 */
#include "proxyfilter/Sock5ProxyFilter.h"

#include <cstring>

#include <asio/buffer.hpp>
#include <asio/completion_condition.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "log/Log.h"
#include "wire/Socks5Connect.h"

Sock5ProxyFilter::Sock5ProxyFilter() { buffer_.reset(new unsigned char[kSocks5BufferSize]()); }

Sock5ProxyFilter::~Sock5ProxyFilter() = default;

void Sock5ProxyFilter::asyncConnectByName(const char* host, unsigned short port, const Handler& handler) {
  byName_ = true;
  targetHost_ = host != nullptr ? host : "";
  // The address part of target_ is left as it was; sendConnectRequest uses only the port when
  // byName_ is set.
  target_.port(port);
  // An empty handler is swapped for a no-op here, once, because invoking an empty std::function
  // throws.
  connectProxy(handler ? handler : Handler([](const std::error_code&) {}));
}

void Sock5ProxyFilter::asyncConnect(const asio::ip::tcp::endpoint& destination, const Handler& handler) {
  target_ = destination;
  byName_ = false;
  connectProxy(handler ? handler : Handler([](const std::error_code&) {}));
}

void Sock5ProxyFilter::connectProxy(const Handler& handler) {
  // Bound to a shared handle when there is one; otherwise the owner's handler
  // inside every operation keeps this connector alive.
  std::shared_ptr<BaseProxyFilter> self = weak_from_this().lock();
  // Names the base explicitly: through the virtual call this would re-enter the override above
  // with the proxy as destination, without end.
  BaseProxyFilter::asyncConnect(proxyEndpoint_, [this, self, handler](const std::error_code& ec) {
    handleProxyConnect(ec, handler);
  });
}

// Takes the following step as a member pointer, so the write steps share one lambda. async_write
// reports success only after all length bytes have gone out, and buffer_ must not be changed until
// next runs.
void Sock5ProxyFilter::writeBuffer(std::size_t length,
                                   void (Sock5ProxyFilter::*next)(const std::error_code&, const Handler&),
                                   const Handler& handler) {
  std::shared_ptr<BaseProxyFilter> self = weak_from_this().lock();
  asio::async_write(*socket_, asio::buffer(buffer_.get(), length),
                    [this, self, next, handler](const std::error_code& ec, std::size_t) {
                      (this->*next)(ec, handler);
                    });
}

// Completes with exactly kSocks5PairSize bytes or an error. A short answer is thus never parsed,
// and bytes beyond the pair stay in the socket for the next read.
void Sock5ProxyFilter::readPair(void (Sock5ProxyFilter::*next)(const std::error_code&, const Handler&),
                                const Handler& handler) {
  std::shared_ptr<BaseProxyFilter> self = weak_from_this().lock();
  asio::async_read(*socket_, asio::buffer(buffer_.get(), kSocks5PairSize),
                   [this, self, next, handler](const std::error_code& ec, std::size_t) {
                     (this->*next)(ec, handler);
                   });
}

void Sock5ProxyFilter::handleProxyConnect(const std::error_code& ec, const Handler& handler) {
  if (ec) {
    handler(ec);
    return;
  }
  // The greeting is the same whether or not credentials are configured, so the proxy may pick user
  // name/password even when useAuth_ is false.
  std::memcpy(buffer_.get(), kSocks5Greeting.data(), kSocks5Greeting.size());
  writeBuffer(kSocks5Greeting.size(), &Sock5ProxyFilter::handleGreetingSent, handler);
}

void Sock5ProxyFilter::handleGreetingSent(const std::error_code& ec, const Handler& handler) {
  if (ec) {
    handler(ec);
    return;
  }
  readPair(&Sock5ProxyFilter::handleProxyResponse1, handler);
}

void Sock5ProxyFilter::handleProxyResponse1(const std::error_code& ec, const Handler& handler) {
  if (ec) {
    handler(ec);
    return;
  }
  Socks5Pair choice;
  parseSocks5Pair(buffer_.get(), kSocks5PairSize, choice);
  // useAuth_ goes in with the proxy's choice, since a method that was offered can still be one
  // this connector has no credentials for. Fail leaves the switch and shares the refusal below.
  switch (socks5AfterMethod(choice, useAuth_)) {
    case Socks5Next::Authenticate:
      sendAuthRequest(handler);
      return;
    case Socks5Next::Connect:
      sendConnectRequest(handler);
      return;
    case Socks5Next::Fail:
      break;
  }
  LOG_DEBUG("Sock5ProxyFilter::handleProxyResponse1" << "\t" << "sock5req1 faild. Ver="
                                                      << socks5LogValue(choice.version)
                                                      << "\tMethod=" << socks5LogValue(choice.value));
  handler(asio::error::connection_refused);
}

// Builds the user name/password message in buffer_, over the method answer, which has been parsed
// already. A length of 0 means that nothing was built, and nothing is sent.
void Sock5ProxyFilter::sendAuthRequest(const Handler& handler) {
  const std::size_t length = buildSocks5Auth(userName_, password_, buffer_.get(), kSocks5BufferSize);
  if (length == 0) {
    // ULEN and PLEN are single bytes. The password's length is a secret too.
    if (userName_.size() > kSocks5MaxField)
      LOG_DEBUG("Sock5ProxyFilter::sendAuthRequest" << "\t" << "sock5 user name too long. len=" << userName_.size());
    else
      LOG_DEBUG("Sock5ProxyFilter::sendAuthRequest" << "\t" << "sock5 password too long.");
    handler(asio::error::connection_refused);
    return;
  }
  writeBuffer(length, &Sock5ProxyFilter::handleAuthRequestSent, handler);
}

void Sock5ProxyFilter::handleAuthRequestSent(const std::error_code& ec, const Handler& handler) {
  // The request held the password: it does not stay in the buffer.
  std::memset(buffer_.get(), 0, kSocks5BufferSize);
  // Tested only after the wipe, so that a failed write clears the password as well.
  if (ec) {
    handler(ec);
    return;
  }
  readPair(&Sock5ProxyFilter::handleAuthorResponse, handler);
}

void Sock5ProxyFilter::handleAuthorResponse(const std::error_code& ec, const Handler& handler) {
  if (ec) {
    handler(ec);
    return;
  }
  Socks5Pair answer;
  parseSocks5Pair(buffer_.get(), kSocks5PairSize, answer);
  // An accepted login joins the path that a proxy without authentication takes directly from
  // handleProxyResponse1.
  if (socks5AuthAccepted(answer)) {
    sendConnectRequest(handler);
    return;
  }
  LOG_DEBUG("Sock5ProxyFilter::handleAuthorResponse" << "\t" << "author faild. Ver=" << socks5LogValue(answer.version)
                                                      << "\tStatus=" << socks5LogValue(answer.value));
  handler(asio::error::connection_refused);
}

// Reached from both branches of the dialogue, and it sends the one request that names the
// destination. The name goes out unresolved when byName_ is set; otherwise the address in target_
// does, IPv4 or IPv6.
void Sock5ProxyFilter::sendConnectRequest(const Handler& handler) {
  std::size_t length = 0;
  if (byName_) {
    length = buildSocks5ConnectByName(targetHost_, target_.port(), buffer_.get(), kSocks5BufferSize);
    if (length == 0) {
      // The name's length travels in one byte.
      LOG_DEBUG("Sock5ProxyFilter::sendConnectRequest" << "\t" << "sock5 host name too long. len="
                                                        << targetHost_.size());
      handler(asio::error::connection_refused);
      return;
    }
  } else {
    // An address has a fixed size, so there is no length to refuse here: in SOCKS5 the request
    // takes 10 bytes for IPv4 and 22 for IPv6.
    length = buildSocks5ConnectByAddress(target_.address(), target_.port(), buffer_.get(), kSocks5BufferSize);
  }
  writeBuffer(length, &Sock5ProxyFilter::handleConnectRequestSent, handler);
}

void Sock5ProxyFilter::handleConnectRequestSent(const std::error_code& ec, const Handler& handler) {
  if (ec) {
    handler(ec);
    return;
  }
  // Clears the request, so that bytes the reply does not fill read as zero and not as parts of the
  // request.
  std::memset(buffer_.get(), 0, kSocks5BufferSize);
  std::shared_ptr<BaseProxyFilter> self = weak_from_this().lock();
  // The reply's length depends on its address type; it is taken once VER,
  // REP, RSV and ATYP are in. What the same reads bring along is consumed.
  asio::async_read(*socket_, asio::buffer(buffer_.get(), kSocks5BufferSize),
                   asio::transfer_at_least(kSocks5ConnectReplyMin),
                   [this, self, handler](const std::error_code& rec, std::size_t received) {
                     handleProxyResponse2(rec, received, handler);
                   });
}

void Sock5ProxyFilter::handleProxyResponse2(const std::error_code& ec, std::size_t received, const Handler& handler) {
  if (ec) {
    handler(ec);
    return;
  }
  Socks5Pair reply;
  // Unlike the two-byte answers, this one varies in size, so the count actually received goes to
  // the parser instead of a constant.
  parseSocks5ConnectReply(buffer_.get(), received, reply);
  if (socks5ConnectSucceeded(reply)) {
    handler(std::error_code());
    return;
  }
  LOG_DEBUG("Sock5ProxyFilter::handleProxyResponse2" << "\t" << "sock5req2 faild. Ver=" << socks5LogValue(reply.version)
                                                      << "\tRep=" << socks5LogValue(reply.value));
  // A refusal by the proxy reaches the owner as connection_refused, while socket errors keep their
  // own code; the proxy's reason is only in the log line.
  handler(asio::error::connection_refused);
}
