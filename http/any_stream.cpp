/*
 * Routes the handshake, reads and writes of one connection to the stream the constructor made: the
 * TLS one when it was given a context, else the plain one. Exactly one of the two exists for the
 * object's whole life, so testing tls_ is enough to choose.
 */
#include "http/any_stream.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

namespace fsrv {

struct TAnyStream::TTls {
  TTls(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& ssl)
      : stream(boost::beast::tcp_stream(std::move(socket)), ssl) {}
  boost::beast::ssl_stream<boost::beast::tcp_stream> stream;
};

TAnyStream::TAnyStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context* ssl) {
  if (ssl)
    tls_ = std::make_unique<TTls>(std::move(socket), *ssl);
  else
    plain_.emplace(std::move(socket));
}

TAnyStream::~TAnyStream() = default;

boost::beast::tcp_stream& TAnyStream::Lowest() { return tls_ ? tls_->stream.next_layer() : *plain_; }

void TAnyStream::AsyncHandshake(std::function<void(const error_code&)> done) {
  // Dereferences tls_ without a test, so the caller must know that Tls() is true.
  tls_->stream.async_handshake(boost::asio::ssl::stream_base::server,
                               [done = std::move(done)](const error_code& ec) { done(ec); });
}

void TAnyStream::ReadSome(boost::asio::mutable_buffer buffer, THandler handler) {
  // Mutable because calling a THandler moves its stored call out, which is also why it can run
  // once only.
  auto then = [h = std::move(handler)](const error_code& ec, std::size_t n) mutable { h(ec, n); };
  if (tls_)
    tls_->stream.async_read_some(buffer, std::move(then));
  else
    plain_->async_read_some(buffer, std::move(then));
}

void TAnyStream::WriteSome(const TPieces& pieces, THandler handler) {
  auto then = [h = std::move(handler)](const error_code& ec, std::size_t n) mutable { h(ec, n); };
  if (tls_)
    tls_->stream.async_write_some(pieces, std::move(then));
  else
    plain_->async_write_some(pieces, std::move(then));
}

}  // namespace fsrv
