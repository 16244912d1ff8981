// TBeastListener: the accepting end shared by the HTTP front ends built on
// Boost.Beast (the HTTP server agents, the web console): one I/O thread, one
// listening socket, accept failures tried again after 100 ms instead of
// spinning, and a stop that closes the listener, asks every connection to
// finish and gives them a grace period.
//
// Lifetime: the owner declares it after everything its connections use, so
// that pending handlers (and the connections they keep alive) die with the
// context before what they point at.
// Threading: Bind, Start and Stop on the owner's thread; the hooks run, and
// Stopping is read, on the I/O thread.
#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace boost::asio::ssl {
class context;
}

namespace fsrv {

struct TListenerHooks {
  // A connection accepted, with the peer's address ("?" when unknown).
  std::function<void(boost::asio::ip::tcp::socket socket, const std::string& peer)> accepted;
  // An accept failed (the system's message); it is tried again shortly.
  std::function<void(const std::string& message)> acceptFailed;
  // A handler threw (its message, "unknown" when not a std::exception); the
  // thread goes on.
  std::function<void(const std::string& message)> threadFailed;
};

// One connection of a listener's owner, which the owner asks to finish at
// the stop (on the I/O thread). It also carries the refusal both front ends
// make the same way: an answer written before the request's body was read,
// after which the connection reads no further request but drains what the
// peer still sends for a short while, so that the answer is not lost in a
// reset. I/O thread only.
class TListenerConnection {
 public:
  virtual ~TListenerConnection() = default;
  virtual void Shutdown() = 0;

 protected:
  // Runs `answer`, which writes the refusal (and ends keep-alive); once it
  // is written, Lingering says so.
  void Refuse(const std::function<void()>& answer) {
    lingering_ = true;
    answer();
  }
  bool Lingering() const { return lingering_; }
  // After the refusal went out: stops sending, drains for up to two seconds
  // through `timer`, then calls `close` (also when the peer closes first).
  // `self` owns the connection and is held by the drain's handlers.
  void Linger(std::shared_ptr<void> self, boost::asio::ip::tcp::socket& socket, boost::asio::steady_timer& timer,
              std::function<void()> close);

 private:
  void Drain(std::shared_ptr<void> self, boost::asio::ip::tcp::socket& socket);

  bool lingering_ = false;
  std::function<void()> close_;
  std::unique_ptr<std::array<char, 4096>> drain_;
};

// Open connections per peer address, for a limit per address. Holds only
// addresses with a connection open. I/O thread only.
class TPeerConnections {
 public:
  int Of(const std::string& peer) const;
  void Add(const std::string& peer) { ++open_[peer]; }
  void Remove(const std::string& peer);

 private:
  std::map<std::string, int> open_;
};

class TBeastListener {
 public:
  TBeastListener() = default;
  ~TBeastListener();
  TBeastListener(const TBeastListener&) = delete;
  TBeastListener& operator=(const TBeastListener&) = delete;

  boost::asio::io_context& Context() { return ioc_; }
  bool Stopping() const { return stopping_; }

  // Binds and listens; throws std::exception when it cannot. Returns the
  // port bound (`port` 0: one chosen).
  int32_t Bind(const boost::asio::ip::address& address, int32_t port);
  // Accepts on a new I/O thread.
  void Start(TListenerHooks hooks);
  // The first call after Start: closes the listener and runs `closeAll` on
  // the I/O thread, waits up to `grace` while `connections` is above 0, then
  // ends the thread. False when there was nothing to stop.
  bool Stop(const std::function<void()>& closeAll, const std::atomic<int>& connections,
            std::chrono::milliseconds grace);

 private:
  void Accept();
  void OnAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);

  TListenerHooks hooks_;
  bool stopping_ = false;  // I/O thread
  std::atomic<bool> stopped_{false};
  boost::asio::io_context ioc_{1};
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  boost::asio::steady_timer retry_{ioc_};
  std::thread thread_;
};

// A TLS server context that negotiates TLS 1.2 and up only.
std::unique_ptr<boost::asio::ssl::context> MakeTlsServerContext();

}  // namespace fsrv
