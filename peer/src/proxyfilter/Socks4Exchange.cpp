/*
 * Sends the prepared request and, once it is fully written, lets readReply fetch and judge the
 * answer. Both halves work on the connector's own socket_ and buffer_, so the caller must leave
 * them alone until the handler has run.
 */
#include "proxyfilter/Socks4Exchange.h"

#include <asio/buffer.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "log/Log.h"
#include "wire/Socks4Connect.h"

namespace {

void readReply(BaseProxyFilter& filter, const char* method, const char* what, const BaseProxyFilter::Handler& handler) {
  std::shared_ptr<BaseProxyFilter> self = filter.weak_from_this().lock();
  BaseProxyFilter* f = &filter;
  // Reads exactly the reply's size: bytes that follow it belong to the tunnelled protocol and stay
  // in the socket for the owner.
  asio::async_read(*filter.socket_, asio::buffer(filter.buffer_.get(), kSocks4ConnectReplySize),
                   [f, self, method, what, handler](const std::error_code& ec, std::size_t) {
                     if (ec) {
                       handler(ec);
                       return;
                     }
                     Socks4ConnectReply reply;
                     parseSocks4ConnectReply(f->buffer_.get(), kSocks4ConnectReplySize, reply);
                     if (socks4ConnectGranted(reply)) {
                       handler(std::error_code());
                       return;
                     }
                     // unsigned{} makes the log show numbers; a byte-wide field would be streamed
                     // as a character, 91 as "[".
                     LOG_DEBUG(method << "\t" << what << " faild. Ver=" << unsigned{reply.version}
                                      << "\tCD=" << unsigned{reply.code});
                     handler(asio::error::connection_refused);
                   });
}

}  // namespace

// method and what are kept as bare pointers until the reply is in, so they must outlive the
// exchange, as string literals do.
void socks4Exchange(BaseProxyFilter& filter, std::size_t length, const char* method, const char* what,
                    const BaseProxyFilter::Handler& handler) {
  std::shared_ptr<BaseProxyFilter> self = filter.weak_from_this().lock();
  BaseProxyFilter* f = &filter;
  asio::async_write(*filter.socket_, asio::buffer(filter.buffer_.get(), length),
                    [f, self, method, what, handler](const std::error_code& ec, std::size_t) {
                      if (ec) {
                        handler(ec);
                        return;
                      }
                      readReply(*f, method, what, handler);
                    });
}
