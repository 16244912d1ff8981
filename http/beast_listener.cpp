/*
 * Accepts connections on one I/O thread and hands each socket to the owner's hook. Bind opens the
 * port, Start queues the first accept and runs the context on the thread, and OnAccept queues the
 * next accept after each result until Stop sets stopping_. The acceptor, the retry timer and
 * stopping_ belong to the I/O thread once it runs, so Stop reaches them through a posted handler.
 */
#include "http/beast_listener.h"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>

#include <utility>

namespace fsrv {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

int TPeerConnections::Of(const std::string& peer) const {
  const auto it = open_.find(peer);
  return it == open_.end() ? 0 : it->second;
}

// Erases the entry with its last connection: after two Adds the first Remove leaves 1 and the
// second drops the address. An address not in the map is ignored.
void TPeerConnections::Remove(const std::string& peer) {
  const auto it = open_.find(peer);
  if (it != open_.end() && --it->second <= 0) open_.erase(it);
}

void TListenerConnection::Linger(std::shared_ptr<void> self, tcp::socket& socket, net::steady_timer& timer,
                                 std::function<void()> close) {
  close_ = std::move(close);
  error_code ec;
  // Only the sending side is shut, so the peer sees the end of the answer while its remaining
  // bytes can still be read.
  socket.shutdown(tcp::socket::shutdown_send, ec);
  timer.expires_after(std::chrono::seconds(2));
  timer.async_wait([this, self](const error_code& e) {
    // A cancelled wait arrives with an error and must not close; only a timer that ran out does.
    if (!e) close_();
  });
  Drain(std::move(self), socket);
}

void TListenerConnection::Drain(std::shared_ptr<void> self, tcp::socket& socket) {
  if (!drain_) drain_ = std::make_unique<std::array<char, 4096>>();
  socket.async_read_some(net::buffer(*drain_), [this, self, &socket](const error_code& ec, size_t) {
    // The end of the peer's data also arrives here as an error, so this is the way out when the
    // peer finishes before the timer.
    if (ec) return close_();
    Drain(self, socket);
  });
}

TBeastListener::~TBeastListener() {
  // Covers an owner that never called Stop: destroying a std::thread that is still joinable ends
  // the program.
  if (thread_.joinable()) {
    ioc_.stop();
    thread_.join();
  }
}

int32_t TBeastListener::Bind(const net::ip::address& address, int32_t port) {
  const tcp::endpoint ep(address, static_cast<unsigned short>(port));
  acceptor_.open(ep.protocol());
  acceptor_.set_option(net::socket_base::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen(net::socket_base::max_listen_connections);
  return acceptor_.local_endpoint().port();
}

void TBeastListener::Start(TListenerHooks hooks) {
  hooks_ = std::move(hooks);
  // Queued before the thread starts, because run() returns at once when the context has no work.
  Accept();
  thread_ = std::thread([this] {
    for (;;) {
      try {
        // An exception from a handler leaves run() but does not stop the context, so the loop may
        // simply call it again; a normal return ends the thread.
        ioc_.run();
        return;
      } catch (const std::exception& e) {
        hooks_.threadFailed(e.what());
      } catch (...) {
        hooks_.threadFailed("unknown");
      }
    }
  });
}

void TBeastListener::Accept() {
  acceptor_.async_accept([this](const error_code& ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
}

void TBeastListener::OnAccept(const error_code& ec, tcp::socket socket) {
  if (stopping_) return;
  if (ec) {
    if (ec == net::error::operation_aborted) return;
    hooks_.acceptFailed(ec.message());
    // Out of descriptors and the like: try again shortly instead of spinning.
    retry_.expires_after(std::chrono::milliseconds(100));
    retry_.async_wait([this](const error_code& e) {
      if (!e && !stopping_) Accept();
    });
    return;
  }
  error_code pe;
  // The peer may be gone already; the form with an error code then yields "?" instead of throwing.
  const auto remote = socket.remote_endpoint(pe);
  hooks_.accepted(std::move(socket), pe ? std::string("?") : remote.address().to_string());
  Accept();
}

bool TBeastListener::Stop(const std::function<void()>& closeAll, const std::atomic<int>& connections,
                          std::chrono::milliseconds grace) {
  if (stopped_.exchange(true) || !thread_.joinable()) return false;
  net::post(ioc_, [this, closeAll] {
    stopping_ = true;
    error_code ec;
    acceptor_.close(ec);
    retry_.cancel();
    closeAll();
  });
  const auto end = std::chrono::steady_clock::now() + grace;
  // Ends early when the count reaches 0: with a grace of 500 ms and the last connection gone after
  // 40 ms, the wait ends at about 42 ms.
  while (connections > 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ioc_.stop();
  thread_.join();
  return true;
}

std::unique_ptr<net::ssl::context> MakeTlsServerContext() {
  auto ssl = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
  ssl->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                   net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 | net::ssl::context::no_tlsv1_1);
  SSL_CTX_set_min_proto_version(ssl->native_handle(), TLS1_2_VERSION);
  return ssl;
}

}  // namespace fsrv
