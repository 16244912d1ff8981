// TAnyStream: an accepted connection's bytes, plain or over TLS, behind one
// type, so that the HTTP reading and writing of the front ends built on
// Boost.Beast (the HTTP server agents, the web console) is compiled once for
// both kinds. Every read and write reaches the TLS or the plain stream
// through one handler type (THandler); only any_stream.cpp sees the TLS
// stream.
//
// Owns the socket; one connection, I/O thread only.
#pragma once
// Boost 1.74 under C++20 needs <utility> before Asio.
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace boost::asio::ssl {
class context;
}

namespace fsrv {

class TAnyStream {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;
  using error_code = boost::system::error_code;

  // The completion of one read or write, called once; move-only, as the
  // handlers of composed operations are.
  class THandler {
   public:
    template <class H>
    explicit THandler(H&& h) : call_(std::make_unique<TCall<std::decay_t<H>>>(std::forward<H>(h))) {}
    void operator()(const error_code& ec, std::size_t n) {
      auto call = std::move(call_);
      call->Run(ec, n);
    }

   private:
    struct TBase {
      virtual ~TBase() = default;
      virtual void Run(const error_code& ec, std::size_t n) = 0;
    };
    template <class H>
    struct TCall : TBase {
      explicit TCall(H&& h) : h(std::move(h)) {}
      void Run(const error_code& ec, std::size_t n) override { h(ec, n); }
      H h;
    };
    std::unique_ptr<TBase> call_;
  };

  // TLS over `ssl` (which outlives the stream) when it is given, else plain.
  TAnyStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context* ssl);
  ~TAnyStream();
  TAnyStream(const TAnyStream&) = delete;
  TAnyStream& operator=(const TAnyStream&) = delete;

  bool Tls() const { return tls_ != nullptr; }
  // The TCP stream below: the socket, and the time-outs of every operation.
  boost::beast::tcp_stream& Lowest();
  // The server's side of the TLS handshake (TLS streams only).
  void AsyncHandshake(std::function<void(const error_code&)> done);

  // What the HTTP machinery calls.
  executor_type get_executor() { return Lowest().get_executor(); }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(error_code, std::size_t)>(
        [this](auto h, const MutableBuffers& b) { ReadSome(FirstOf(b), THandler(std::move(h))); }, handler, buffers);
  }
  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(error_code, std::size_t)>(
        [this](auto h, const ConstBuffers& b) { WriteSome(PrefixOf(b), THandler(std::move(h))); }, handler, buffers);
  }

 private:
  // A write takes the first pieces of what it is given, as a write may.
  using TPieces = std::array<boost::asio::const_buffer, 16>;

  template <class Buffers>
  static boost::asio::mutable_buffer FirstOf(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it)
      if (boost::asio::mutable_buffer b(*it); b.size()) return b;
    return {};
  }
  template <class Buffers>
  static TPieces PrefixOf(const Buffers& buffers) {
    TPieces pieces{};
    std::size_t n = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && n < pieces.size(); ++it)
      if (boost::asio::const_buffer b(*it); b.size()) pieces[n++] = b;
    return pieces;
  }

  void ReadSome(boost::asio::mutable_buffer buffer, THandler handler);
  void WriteSome(const TPieces& pieces, THandler handler);

  struct TTls;
  std::optional<boost::beast::tcp_stream> plain_;
  std::unique_ptr<TTls> tls_;
};

}  // namespace fsrv
