/*
 * Connects a TCP socket to a target given as an endpoint or as a host name. A name goes through
 * asyncResolve and handleResolve, which stores the address in target_, and then handleAsyncConnect
 * passes target_ on to asyncConnect. Both routes need the socket from setSocket first; without it
 * the request ends in invalid_argument.
 */
#include "proxyfilter/BaseProxyFilter.h"

#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>

#include <asio/post.hpp>

#include "log/Log.h"

BaseProxyFilter::BaseProxyFilter() = default;

BaseProxyFilter::~BaseProxyFilter() = default;

void BaseProxyFilter::asyncConnectByName(const char* host, unsigned short port, const Handler& handler) {
  byName_ = true;
  targetHost_ = host != nullptr ? host : "";
  // Only the port is known yet; handleResolve replaces the whole endpoint once the lookup
  // succeeds.
  target_.port(port);
  // Bound to a shared handle when there is one; the caller's handler keeps
  // the owner (and so this connector) alive otherwise.
  std::shared_ptr<BaseProxyFilter> self = weak_from_this().lock();
  asyncResolve([this, self, handler](const std::error_code& ec) { handleAsyncConnect(ec, handler); });
}

void BaseProxyFilter::asyncConnect(const asio::ip::tcp::endpoint& destination, const Handler& handler) {
  LOG_DEBUG("BaseProxyFilter::asyncConnect" << "\t" << this);
  std::error_code failure;
  std::string text;
  try {
    // Thrown so that a missing socket takes the same failure path as an open that fails.
    if (!socket_) throw std::logic_error("no socket to connect");
    if (!socket_->is_open()) socket_->open(destination.protocol());
    // An empty handler would throw when asio called it on completion, so a lambda that does
    // nothing stands in.
    if (handler)
      socket_->async_connect(destination, handler);
    else
      socket_->async_connect(destination, [](const std::error_code&) {});
    // From here asio reports the outcome itself; going on to postResult would tell the handler
    // twice.
    return;
  } catch (const std::system_error& e) {
    failure = e.code();
    text = e.code().message();
  } catch (const std::exception& e) {
    failure = asio::error::invalid_argument;
    text = e.what();
  } catch (...) {
    failure = asio::error::invalid_argument;
    text = "unknow exception.";
  }
  LOG_FATAL("BaseProxyFilter::asyncConnect" << "\t" << this << text);
  // Once closed, the socket is opened afresh by the next asyncConnect, with that destination's
  // protocol.
  if (socket_) {
    std::error_code ignored;
    socket_->close(ignored);
  }
  // The caller waits for one completion per request: give it the error.
  postResult(handler, failure);
}

void BaseProxyFilter::setProxyEndpoint(const asio::ip::tcp::endpoint& endpoint) { proxyEndpoint_ = endpoint; }

void BaseProxyFilter::setSocket(const std::shared_ptr<asio::ip::tcp::socket>& socket) {
  if (socket_ != socket) socket_ = socket;
}

void BaseProxyFilter::setUserAuth(const char* user, const char* password) {
  // Set even when both strings are null, which are then kept as empty ones.
  useAuth_ = true;
  userName_ = user != nullptr ? user : "";
  password_ = password != nullptr ? password : "";
}

void BaseProxyFilter::asyncResolve(const Handler& handler) {
  if (!socket_) {
    postResult(handler, asio::error::invalid_argument);
    return;
  }
  // The completion handler holds the resolver, because destroying it would cancel the lookup.
  auto resolver = std::make_shared<asio::ip::tcp::resolver>(socket_->get_executor());
  std::shared_ptr<BaseProxyFilter> self = weak_from_this().lock();
  // The system speaks IPv4 only (addresses travel as 32-bit numbers).
  resolver->async_resolve(asio::ip::tcp::v4(), targetHost_, std::to_string(target_.port()),
                          asio::ip::resolver_base::numeric_service,
                          [this, self, resolver, handler](const std::error_code& ec,
                                                          const asio::ip::tcp::resolver::results_type& results) {
                            handleResolve(ec, results, handler);
                          });
}

void BaseProxyFilter::handleResolve(const std::error_code& ec, const asio::ip::tcp::resolver::results_type& results,
                                    const Handler& handler) {
  std::error_code result = ec;
  if (!result) {
    // Only the first address is used; if connecting to it fails, the others are not tried.
    if (results.empty())
      result = asio::error::host_not_found;
    else
      target_ = results.begin()->endpoint();
  }
  if (handler) handler(result);
}

void BaseProxyFilter::handleAsyncConnect(const std::error_code& ec, const Handler& handler) {
  if (ec) {
    if (handler) handler(ec);
    return;
  }
  LOG_DEBUG("BaseProxyFilter::handleAsyncConnect" << "\t" << this);
  asyncConnect(target_, handler);
}

// Posting lets the requesting call return before its handler runs. With no socket there is no
// executor to post to, so the handler runs inside that call and callers must allow for it.
void BaseProxyFilter::postResult(const Handler& handler, const std::error_code& ec) {
  if (!handler) return;
  if (socket_)
    asio::post(socket_->get_executor(), [handler, ec]() { handler(ec); });
  else
    handler(ec);
}
