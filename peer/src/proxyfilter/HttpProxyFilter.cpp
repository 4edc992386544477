/*
 * Runs the tunnel request as a chain of socket callbacks. Both public entries store the
 * destination in target_, targetHost_ and byName_, then connectProxy, handleProxyConnect,
 * handleRequestSent and handleProxyResponse follow, each started when the operation before it
 * completes. A step either starts the next operation or calls the handler and returns, which keeps
 * the handler to one call. The steps share buffer_ and the destination fields, so one connector
 * serves one connect at a time, and socket_ and proxyEndpoint_ have to be set beforehand.
 */
#include "proxyfilter/HttpProxyFilter.h"

#include <cstring>
#include <string>

#include <asio/buffer.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "log/Log.h"
#include "wire/HttpConnect.h"

HttpProxyFilter::HttpProxyFilter() { buffer_.reset(new unsigned char[kHttpConnectBufferSize]()); }

HttpProxyFilter::~HttpProxyFilter() = default;

void HttpProxyFilter::asyncConnectByName(const char* host, unsigned short port, const Handler& handler) {
  byName_ = true;
  targetHost_ = host != nullptr ? host : "";
  // Only the port is replaced; the address in target_ may be stale, which is why later steps look
  // at byName_ before using it.
  target_.port(port);
  // Calling an empty std::function throws, so a missing handler becomes one that does nothing and
  // the steps need no check.
  connectProxy(handler ? handler : Handler([](const std::error_code&) {}));
}

void HttpProxyFilter::asyncConnect(const asio::ip::tcp::endpoint& destination, const Handler& handler) {
  target_ = destination;
  byName_ = false;
  connectProxy(handler ? handler : Handler([](const std::error_code&) {}));
}

void HttpProxyFilter::connectProxy(const Handler& handler) {
  // Bound to a shared handle when there is one; otherwise the owner's handler
  // inside every operation keeps this connector alive.
  std::shared_ptr<BaseProxyFilter> self = weak_from_this().lock();
  // The qualified call bypasses the virtual one: a plain asyncConnect would run the override
  // above, store the proxy as target_ and recurse.
  BaseProxyFilter::asyncConnect(proxyEndpoint_, [this, self, handler](const std::error_code& ec) {
    handleProxyConnect(ec, handler);
  });
}

void HttpProxyFilter::handleProxyConnect(const std::error_code& ec, const Handler& handler) {
  if (ec) {
    handler(ec);
    return;
  }
  const std::string host = byName_ ? targetHost_ : target_.address().to_string();
  std::string credentials;
  if (useAuth_) {
    // The input holds at least the colon, so an empty result can only mean that the encoding
    // failed.
    credentials = base64Encode(userName_ + ":" + password_);
    if (credentials.empty()) {
      LOG_DEBUG("HttpProxyFilter::handleProxyConnect" << "\t" << "http author base64 encode faild.");
      handler(asio::error::connection_refused);
      return;
    }
  }
  const std::size_t length = buildHttpConnectRequest(host, target_.port(), useAuth_ ? &credentials : nullptr,
                                                     buffer_.get(), kHttpConnectBufferSize);
  if (length == 0) {
    // The request and its NUL must fit the buffer; a longer host name or
    // credentials are refused rather than written past it.
    LOG_DEBUG("HttpProxyFilter::handleProxyConnect" << "\t" << "http req too long. host=" << host);
    handler(asio::error::connection_refused);
    return;
  }
  std::shared_ptr<BaseProxyFilter> self = weak_from_this().lock();
  asio::async_write(*socket_, asio::buffer(buffer_.get(), length),
                    [this, self, handler](const std::error_code& wec, std::size_t) {
                      handleRequestSent(wec, handler);
                    });
}

void HttpProxyFilter::handleRequestSent(const std::error_code& ec, const Handler& handler) {
  if (ec) {
    handler(ec);
    return;
  }
  // Wipes the request, credentials included, so that whatever follows the received bytes is zero
  // and not leftover request text.
  std::memset(buffer_.get(), 0, kHttpConnectBufferSize);
  std::shared_ptr<BaseProxyFilter> self = weak_from_this().lock();
  std::shared_ptr<unsigned char[]> buffer = buffer_;
  asio::async_read(
      *socket_, asio::buffer(buffer.get(), kHttpConnectBufferSize),
      [buffer](const std::error_code& rec, std::size_t received) -> std::size_t {
        // Returns how many bytes the next read may take, 0 to stop. With 100 bytes in and the head
        // unfinished, that is kHttpConnectBufferSize - 100; a full buffer also gives 0, so the
        // read cannot overrun.
        if (rec || httpReplyHeadComplete(buffer.get(), received, kHttpConnectBufferSize)) return 0;
        return kHttpConnectBufferSize - received;
      },
      [this, self, handler](const std::error_code& rec, std::size_t received) {
        handleProxyResponse(rec, received, handler);
      });
}

void HttpProxyFilter::handleProxyResponse(const std::error_code& ec, std::size_t received, const Handler& handler) {
  // A proxy that closes before its head is complete ends here, with the end-of-file error passed
  // on unchanged.
  if (ec) {
    handler(ec);
    return;
  }
  switch (checkHttpReply(buffer_.get(), received)) {
    case HttpReplyStatus::Ok:
      handler(std::error_code());
      return;
    case HttpReplyStatus::NoCodeStart:
      LOG_DEBUG("HttpProxyFilter::handleProxyResponse" << "\t" << "http req faild. can't find code start.");
      break;
    case HttpReplyStatus::Refused: {
      const char* text = reinterpret_cast<const char*>(buffer_.get());
      std::string head(text, httpReplyTextLength(buffer_.get(), received));
      // A proxy may quote the request back; the credentials never reach a log.
      if (useAuth_) head = maskSecrets(head, {base64Encode(userName_ + ":" + password_), password_});
      LOG_DEBUG("HttpProxyFilter::handleProxyResponse" << "\t" << "http req faild. head=" << head);
      break;
    }
  }
  handler(asio::error::connection_refused);
}
