/*
 * Carries the bytes of one connection either over plain TCP or through TLS on top of it. The
 * constructor picks the kind once, and reads and writes then branch on tls_. On a TLS connection
 * the handshake has to complete before the first read or write.
 */
#include "console/console_stream.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

namespace fsrv {

struct TConsoleStream::TTls {
  TTls(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& ssl)
      : stream(boost::beast::tcp_stream(std::move(socket)), ssl) {}
  boost::beast::ssl_stream<boost::beast::tcp_stream> stream;
};

// A null `ssl` means plain. Exactly one of tls_ and plain_ is set from here on, which lets the
// other methods test tls_ alone.
TConsoleStream::TConsoleStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context* ssl) {
  if (ssl)
    tls_ = std::make_unique<TTls>(std::move(socket), *ssl);
  else
    plain_.emplace(std::move(socket));
}

// Defined here because destroying tls_ needs the complete TTls.
TConsoleStream::~TConsoleStream() = default;

// The TCP stream under either kind, so a deadline set on it covers TLS traffic too.
boost::beast::tcp_stream& TConsoleStream::Lowest() { return tls_ ? tls_->stream.next_layer() : *plain_; }

// Needs a connection built with an ssl context, as tls_ is null on a plain one.
void TConsoleStream::AsyncHandshake(std::function<void(const error_code&)> done) {
  tls_->stream.async_handshake(boost::asio::ssl::stream_base::server,
                               [done = std::move(done)](const error_code& ec) { done(ec); });
}

void TConsoleStream::ReadSome(boost::asio::mutable_buffer buffer, THandler handler) {
  auto then = [h = std::move(handler)](const error_code& ec, std::size_t n) mutable { h(ec, n); };
  if (tls_)
    tls_->stream.async_read_some(buffer, std::move(then));
  else
    plain_->async_read_some(buffer, std::move(then));
}

// May write only a part of the pieces; the handler gets the count, and the rest is the caller's to
// send.
void TConsoleStream::WriteSome(const TPieces& pieces, THandler handler) {
  auto then = [h = std::move(handler)](const error_code& ec, std::size_t n) mutable { h(ec, n); };
  if (tls_)
    tls_->stream.async_write_some(pieces, std::move(then));
  else
    plain_->async_write_some(pieces, std::move(then));
}

}  // namespace fsrv
