#include "platform/transport/server.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <atomic>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <sys/socket.h>
#include <sys/uio.h>

#include "platform/transport/params.h"
#include "platform/transport/tpkt_format.h"
#include "platform/transport/tpkt_reader.h"

namespace fsrv::tpkt {

namespace {

namespace asio = boost::asio;

// Reads of the shared buffer one connection may take before the others' turn.
constexpr int kReadsPerTurn = 4;

// Highest client number handed out.
constexpr int32_t kMaxClientNumber = 0xFFFF;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// No thread_local storage here: a library that is unloaded keeps no
// per-thread blocks behind for the loader or the sanitizers to trip on.

// The library thread's id while it runs: Start and Stop must not be called there.
std::atomic<std::thread::id>& LibraryThreadId() {
  static std::atomic<std::thread::id> id{};
  return id;
}
bool OnLibraryThread() { return LibraryThreadId().load() == std::this_thread::get_id(); }

// One read buffer, shared by all connections: only the one library thread
// reads into it. The library owns it: a static of its own would be
// destroyed at exit while the thread may still read into it.
std::vector<uint8_t>& ReadBuffer();

template <class F, class... A>
void Invoke(F f, A... args) {
  if (!f) return;
  try {
    f(args...);
  } catch (...) {
    // A callback's failure is the caller's business; the connection goes on.
  }
}

int32_t Fail(int code) {
  errno = code;
  return -1;
}

class Point;
class Conn;

// Connections with written frames whose OnSent is still due. Senders on
// other threads add to it; one posted flush serves every connection that
// joined before it ran, so a busy point wakes the library thread once per
// batch rather than once per record.
class ReportQueue {
 public:
  explicit ReportQueue(asio::io_context& ioc) : ioc_(ioc) {}
  void Add(std::shared_ptr<Conn> conn);
  // Library thread, after the pool has stopped: drops what is left.
  void Clear();

 private:
  void Flush();

  asio::io_context& ioc_;
  std::mutex lock_;
  std::vector<std::shared_ptr<Conn>> due_;
  std::vector<std::shared_ptr<Conn>> spare_;  // library thread: reused storage
};

// One accepted client. Socket, reader and callbacks are touched only on the
// library thread; the send state is shared with senders under `qlock_`.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<Point> point, ReportQueue& reports, tcp::socket sock, int32_t id, std::string address,
       int32_t port);

  void Start();
  // Queues the frames, in order, as one: all of them or (errno value
  // returned) none. Returns 0 or an errno value.
  int Send(std::span<std::vector<uint8_t>> frames);
  void RequestClose();
  // Any thread: stops or resumes reading; the last call wins.
  void SetReading(bool enabled);
  // Library thread: delivers OnSent for every frame written so far.
  void ReportWritten();

 private:
  void ArmRead();
  // Library thread: after a pause, delivers what was held and reads on.
  void Resume();
  void Landed(const error_code& ec, size_t n);
  // Delivers received bytes; false once the connection has been closed.
  bool Deliver(const uint8_t* data, size_t n);
  void DoWrite();
  void Written(const error_code& ec);
  void Close();

  const std::shared_ptr<Point> point_;
  ReportQueue& reports_;
  tcp::socket sock_;
  const int32_t id_;
  const std::string address_;
  const int32_t port_;
  RecordReader reader_;
  // The pending read lands here, not in the shared buffer: Asio may complete
  // a read speculatively and run other connections' reads before its
  // handler. Small, so an idle connection stays cheap; a fuller socket is
  // drained through the shared buffer.
  std::array<uint8_t, 128> landing_{};
  // A read that completed while paused: its bytes (or its end) wait for the
  // resume, as they would have waited in TCP.
  std::vector<uint8_t> held_;
  bool heldEnd_ = false;
  bool connected_ = false;                      // library thread: OnConnect delivered
  bool gone_ = false;                           // library thread: closed; no further callbacks
  bool readArmed_ = false;                      // library thread: a read is pending
  std::atomic<bool> paused_{false};             // reading stopped by the owner
  std::vector<std::vector<uint8_t>> inflight_;  // library thread: frames being written
  std::vector<std::vector<uint8_t>> reporting_; // library thread: reused storage

  // Frames move queue_ -> (inflight_) -> written_ -> OnSent. written_ keeps
  // wire order: a direct write happens only while nothing else is queued or
  // being written, and only the library thread drains it.
  std::mutex qlock_;
  std::vector<std::vector<uint8_t>> queue_;
  size_t queued_ = 0;    // bytes in queue_ and inflight_
  size_t headSent_ = 0;  // bytes of queue_'s first frame already written directly
  // The frames written and not yet reported: filled under qlock_ (so in wire
  // order) and rlock_, taken by the library thread under rlock_ alone.
  std::mutex rlock_;
  std::vector<std::vector<uint8_t>> written_;
  bool reportDue_ = false;  // this connection waits in the report queue
  bool writing_ = false;
  bool closed_ = false;
};

// One listening point. Owned by the library's table while open; connections
// and pending handlers keep it alive until they are done.
class Point : public std::enable_shared_from_this<Point> {
 public:
  Point(asio::io_context& ioc, ReportQueue& reports, bool noTpkt, const Callbacks& cb)
      : cb(cb), noTpkt(noTpkt), ioc_(ioc), reports_(reports), acceptor_(ioc), retry_(ioc) {}

  // Binds and listens; returns 0 or an errno value.
  int Open(const PointParams& params, int32_t port);
  // Closes the acceptor and every client, and waits until each client's
  // OnDisconnect has returned.
  void Shutdown();

  std::shared_ptr<Conn> Find(int32_t client);
  std::vector<std::shared_ptr<Conn>> All();
  void Removed(int32_t client);

  const Callbacks cb;
  const bool noTpkt;

 private:
  void Accept();
  void Accepted(const error_code& ec, tcp::socket sock);
  void AcceptEnded();

  asio::io_context& ioc_;
  ReportQueue& reports_;
  tcp::acceptor acceptor_;  // library thread
  asio::steady_timer retry_;

  std::mutex lock_;
  std::condition_variable cv_;
  std::unordered_map<int32_t, std::shared_ptr<Conn>> clients_;
  int32_t nextId_ = 1;
  bool stopping_ = false;
  bool acceptEnded_ = false;
};

void ReportQueue::Add(std::shared_ptr<Conn> conn) {
  bool post;
  {
    std::lock_guard g(lock_);
    post = due_.empty();
    due_.push_back(std::move(conn));
  }
  if (post) asio::post(ioc_, [this] { Flush(); });
}

void ReportQueue::Flush() {
  {
    std::lock_guard g(lock_);
    spare_.swap(due_);
  }
  for (auto& c : spare_) c->ReportWritten();
  spare_.clear();
}

void ReportQueue::Clear() {
  std::lock_guard g(lock_);
  due_.clear();
  spare_.clear();
}

Conn::Conn(std::shared_ptr<Point> point, ReportQueue& reports, tcp::socket sock, int32_t id, std::string address,
           int32_t port)
    : point_(std::move(point)),
      reports_(reports),
      sock_(std::move(sock)),
      id_(id),
      address_(std::move(address)),
      port_(port) {}

void Conn::Start() {
  asio::post(sock_.get_executor(), [self = shared_from_this()] {
    if (self->gone_) return;  // closed by a stop before it was announced
    Invoke(self->point_->cb.onConnect, self->id_, self->address_.c_str(), self->port_);
    self->connected_ = true;
    if (!self->gone_) self->ArmRead();
  });
}

void Conn::ArmRead() {
  if (readArmed_ || paused_.load()) return;
  readArmed_ = true;
  // A read, not a wait: Asio tries it at once and otherwise leaves the
  // descriptor's edge-triggered registration as it is, where a wait would
  // modify the epoll set on every arming.
  sock_.async_read_some(asio::buffer(landing_), [self = shared_from_this()](const error_code& ec, size_t n) {
    self->Landed(ec, n);
  });
}

void Conn::Landed(const error_code& ec, size_t n) {
  readArmed_ = false;
  if (gone_) return;
  if (paused_.load()) {
    heldEnd_ = ec || n == 0;
    if (!heldEnd_) held_.assign(landing_.begin(), landing_.begin() + static_cast<std::ptrdiff_t>(n));
    return;
  }
  if (ec || n == 0) return Close();
  if (!Deliver(landing_.data(), n)) return;
  // A full landing means more may wait: read on until the socket runs dry
  // or the owner pauses reading, which leaves the rest to TCP. A few reads
  // at most, so that a sender that never runs dry does not starve the
  // other connections: the read armed below completes at once and queues
  // behind them.
  if (n == landing_.size()) {
    auto& buf = ReadBuffer();
    for (int turn = 0; turn < kReadsPerTurn && !paused_.load(); ++turn) {
      error_code rec;
      const size_t got = sock_.read_some(asio::buffer(buf), rec);
      if (rec == asio::error::would_block || rec == asio::error::try_again) break;
      if (rec || got == 0) return Close();
      if (!Deliver(buf.data(), got)) return;
      if (got < buf.size()) break;
    }
  }
  ArmRead();
}

void Conn::Resume() {
  if (gone_ || !connected_ || paused_.load()) return;
  if (heldEnd_) return Close();
  if (!held_.empty()) {
    const std::vector<uint8_t> held = std::move(held_);
    held_ = {};
    if (!Deliver(held.data(), held.size())) return;
  }
  ArmRead();
}

bool Conn::Deliver(const uint8_t* data, size_t n) {
  const auto onReceive = point_->cb.onReceive;
  if (point_->noTpkt) {
    Invoke(onReceive, id_, static_cast<const void*>(data), static_cast<int32_t>(n));
  } else if (!reader_.Feed(data, n, [&](const uint8_t* p, size_t len) {
               Invoke(onReceive, id_, static_cast<const void*>(p), static_cast<int32_t>(len));
             })) {
    Close();
    return false;
  }
  return !gone_;
}

int Conn::Send(std::span<std::vector<uint8_t>> frames) {
  size_t total = 0;
  for (const auto& f : frames) total += f.size();
  bool report = false;
  size_t queueFrom = 0;  // frames before it went out directly
  {
    std::lock_guard g(qlock_);
    if (closed_) return ENOTCONN;
    if (queued_ + total > kMaxQueuedBytes) return ENOBUFS;
    if (!writing_) {
      // Nothing queued: try the socket right here, saving a thread hop on
      // the reply path; several frames go in one call. The descriptor stays
      // open while qlock_ is held and closed_ is false. Only the sent report
      // goes to the library thread.
      std::array<iovec, 64> iov;
      const size_t n = std::min(frames.size(), iov.size());
      for (size_t i = 0; i < n; ++i) iov[i] = {frames[i].data(), frames[i].size()};
      msghdr msg{};
      msg.msg_iov = iov.data();
      msg.msg_iovlen = n;
      const ssize_t sent = ::sendmsg(sock_.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      size_t left = sent > 0 ? static_cast<size_t>(sent) : 0;
      while (queueFrom < n && left >= frames[queueFrom].size()) left -= frames[queueFrom++].size();
      // Without an OnSent nobody waits for the report: no wake-up for it.
      if (point_->cb.onSent) {
        std::lock_guard r(rlock_);
        for (size_t i = 0; i < queueFrom; ++i) written_.push_back(std::move(frames[i]));
        if (queueFrom == frames.size()) {
          report = !reportDue_;
          reportDue_ = true;
        }
      }
      if (queueFrom < frames.size()) {
        headSent_ = left;
        writing_ = true;
        asio::post(sock_.get_executor(), [self = shared_from_this()] { self->DoWrite(); });
      }
    }
    for (size_t i = queueFrom; i < frames.size(); ++i) {
      queued_ += frames[i].size();
      queue_.push_back(std::move(frames[i]));
    }
  }
  // Frames that went out while others are queued are reported with those.
  if (report) reports_.Add(shared_from_this());
  return 0;
}

void Conn::ReportWritten() {
  {
    // Not qlock_: a sender holds that across its write to the socket.
    std::lock_guard r(rlock_);
    reporting_.swap(written_);
    reportDue_ = false;
  }
  if (!gone_) {
    const size_t header = point_->noTpkt ? 0 : kHeaderSize;
    for (const auto& f : reporting_) {
      Invoke(point_->cb.onSent, id_, static_cast<const void*>(f.data() + header),
             static_cast<int32_t>(f.size() - header));
      if (gone_) break;
    }
  }
  reporting_.clear();
}

void Conn::DoWrite() {
  if (gone_) return;
  size_t skip;
  {
    std::lock_guard g(qlock_);
    inflight_.swap(queue_);
    skip = headSent_;
    headSent_ = 0;
  }
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(inflight_.size());
  for (const auto& f : inflight_) buffers.emplace_back(asio::buffer(f) + skip), skip = 0;
  asio::async_write(sock_, buffers, [self = shared_from_this()](const error_code& ec, size_t) { self->Written(ec); });
}

void Conn::Written(const error_code& ec) {
  if (gone_) return;
  if (ec) return Close();
  bool more;
  {
    std::lock_guard g(qlock_);
    std::lock_guard r(rlock_);
    for (auto& f : inflight_) {
      queued_ -= f.size();
      written_.push_back(std::move(f));
    }
    more = !queue_.empty();
    writing_ = more;
  }
  inflight_.clear();
  ReportWritten();
  if (more && !gone_) DoWrite();
}

void Conn::SetReading(bool enabled) {
  paused_.store(!enabled);
  // A pause takes effect at the next read; a resume must re-arm the read,
  // which only the library thread may do.
  if (enabled) asio::post(sock_.get_executor(), [self = shared_from_this()] { self->Resume(); });
}

void Conn::RequestClose() {
  asio::post(sock_.get_executor(), [self = shared_from_this()] { self->Close(); });
}

void Conn::Close() {
  if (gone_) return;
  gone_ = true;
  {
    std::lock_guard g(qlock_);
    closed_ = true;
    queue_ = {};
    queued_ = 0;
  }
  {
    std::lock_guard r(rlock_);
    written_ = {};
  }
  inflight_ = {};
  error_code ignored;
  sock_.shutdown(tcp::socket::shutdown_both, ignored);
  sock_.close(ignored);
  if (connected_) Invoke(point_->cb.onDisconnect, id_, address_.c_str(), port_);
  point_->Removed(id_);
}

int Point::Open(const PointParams& params, int32_t port) {
  error_code ec;
  tcp::endpoint ep;
  if (params.ip.empty()) {
    // Dual-stack where the host has IPv6, else IPv4 only.
    acceptor_.open(tcp::v6(), ec);
    if (!ec) acceptor_.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      error_code ignored;
      acceptor_.close(ignored);
      acceptor_.open(tcp::v4(), ec);
      ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
    } else {
      ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
    }
  } else {
    ep = tcp::endpoint(asio::ip::make_address(params.ip), static_cast<unsigned short>(port));
    acceptor_.open(ep.protocol(), ec);
  }
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return ec.value() ? ec.value() : EIO;
  asio::post(ioc_, [self = shared_from_this()] { self->Accept(); });
  return 0;
}

void Point::Accept() {
  acceptor_.async_accept(ioc_, [self = shared_from_this()](const error_code& ec, tcp::socket sock) {
    self->Accepted(ec, std::move(sock));
  });
}

void Point::Accepted(const error_code& ec, tcp::socket sock) {
  {
    std::lock_guard g(lock_);
    if (stopping_) {
      acceptEnded_ = true;
      cv_.notify_all();
      return;
    }
  }
  if (ec) {
    // Out of descriptors or a similar passing trouble: try again shortly
    // instead of spinning.
    retry_.expires_after(std::chrono::milliseconds(50));
    retry_.async_wait([self = shared_from_this()](const error_code&) {
      bool stop;
      {
        std::lock_guard g(self->lock_);
        stop = self->stopping_;
      }
      if (stop) return self->AcceptEnded();
      self->Accept();
    });
    return;
  }
  error_code e;
  const tcp::endpoint peer = sock.remote_endpoint(e);
  if (!e) sock.non_blocking(true, e);
  if (!e) sock.set_option(tcp::no_delay(true), e);
  if (!e) {
    auto address = peer.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
      address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    std::shared_ptr<Conn> conn;
    {
      std::lock_guard g(lock_);
      if (stopping_) {
        acceptEnded_ = true;
        cv_.notify_all();
        return;
      }
      // Numbers cycle through 1..65535: kernel records carry a client number
      // in 16 bits (the release record), so a live number must fit there.
      // Reuse is as late as possible, so results still queued for a departed
      // client are refused rather than delivered to a newcomer.
      if (clients_.size() < static_cast<size_t>(kMaxClientNumber)) {
        while (clients_.count(nextId_)) nextId_ = nextId_ == kMaxClientNumber ? 1 : nextId_ + 1;
        const int32_t id = nextId_;
        nextId_ = nextId_ == kMaxClientNumber ? 1 : nextId_ + 1;
        conn = std::make_shared<Conn>(shared_from_this(), reports_, std::move(sock), id, address.to_string(),
                                      static_cast<int32_t>(peer.port()));
        clients_.emplace(id, conn);
      }
    }
    // With every number taken the socket is closed unannounced.
    if (conn) conn->Start();
  }
  Accept();
}

void Point::AcceptEnded() {
  std::lock_guard g(lock_);
  acceptEnded_ = true;
  cv_.notify_all();
}

void Point::Shutdown() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard g(lock_);
    stopping_ = true;
    for (auto& [id, c] : clients_) conns.push_back(c);
  }
  asio::post(ioc_, [self = shared_from_this()] {
    error_code ignored;
    self->acceptor_.close(ignored);
    self->retry_.cancel();
  });
  for (auto& c : conns) c->RequestClose();
  conns.clear();
  std::unique_lock g(lock_);
  cv_.wait(g, [this] { return acceptEnded_ && clients_.empty(); });
}

std::shared_ptr<Conn> Point::Find(int32_t client) {
  std::lock_guard g(lock_);
  auto it = clients_.find(client);
  return it == clients_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Conn>> Point::All() {
  std::lock_guard g(lock_);
  std::vector<std::shared_ptr<Conn>> out;
  out.reserve(clients_.size());
  for (auto& [id, c] : clients_) out.push_back(c);
  return out;
}

void Point::Removed(int32_t client) {
  std::lock_guard g(lock_);
  clients_.erase(client);
  cv_.notify_all();
}

// The table of open points and the thread that serves them.
class Library {
 public:
  static Library& Get() {
    static Library library;
    return library;
  }
  ~Library();

  int32_t Start(const char* params, int32_t port, const Callbacks& cb);
  int32_t Stop(int32_t handle);
  std::shared_ptr<Point> Find(int32_t handle);
  // Held by a foreign thread for the whole of a send: the pool is destroyed
  // only once no sender still holds a point or a connection of it, so the
  // last reference never outlives the io_context it belongs to.
  std::shared_lock<std::shared_mutex> SenderGate() { return std::shared_lock(senders_); }
  // Library thread only.
  std::vector<uint8_t>& Buffer() { return readBuffer_; }

 private:
  Library() = default;
  void StartPool();
  void StopPool();

  std::mutex life_;  // serialises Start and Stop, and owns the pool
  std::unique_ptr<asio::io_context> ioc_;
  std::unique_ptr<ReportQueue> reports_;  // outlives every connection of ioc_
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;  // the library thread: runs every handler and callback
  int32_t nextHandle_ = 1;

  std::shared_mutex senders_;  // see SenderGate()
  std::shared_mutex reg_;      // guards points_
  std::map<int32_t, std::shared_ptr<Point>> points_;
  std::vector<uint8_t> readBuffer_ = std::vector<uint8_t>(64 * 1024);
};

std::vector<uint8_t>& ReadBuffer() { return Library::Get().Buffer(); }

Library::~Library() {
  std::vector<int32_t> handles;
  {
    std::shared_lock g(reg_);
    for (auto& [h, p] : points_) handles.push_back(h);
  }
  for (int32_t h : handles) Stop(h);
}

void Library::StartPool() {
  // One thread: every callback only queues work for the server's own
  // workers, and a second I/O thread costs more in wake-ups and lock
  // hand-offs than it gains.
  // Being alone also makes every handler of the library run in sequence,
  // which is what keeps each client's callbacks in order.
  ioc_ = std::make_unique<asio::io_context>(1);
  reports_ = std::make_unique<ReportQueue>(*ioc_);
  work_.emplace(ioc_->get_executor());
  thread_ = std::thread([ioc = ioc_.get()] {
    LibraryThreadId().store(std::this_thread::get_id());
    for (;;) {
      try {
        ioc->run();
        return;
      } catch (...) {
        // Handlers catch their own failures; keep the thread serving anyway.
      }
    }
  });
}

void Library::StopPool() {
  work_.reset();
  ioc_->stop();
  thread_.join();
  LibraryThreadId().store(std::thread::id{});
  std::unique_lock gate(senders_);
  reports_->Clear();
  ioc_.reset();
  reports_.reset();
}

int32_t Library::Start(const char* params, int32_t port, const Callbacks& cb) {
  if (OnLibraryThread()) return Fail(EDEADLK);
  if (port < 0 || port > 65535) return Fail(EINVAL);
  const auto parsed = ParseParams(params ? params : "");
  if (!parsed) return Fail(EINVAL);
  std::lock_guard life(life_);
  if (!ioc_) StartPool();
  auto point = std::make_shared<Point>(*ioc_, *reports_, parsed->noTpkt, cb);
  if (const int err = point->Open(*parsed, port)) {
    point.reset();
    bool idle;
    {
      std::shared_lock g(reg_);
      idle = points_.empty();
    }
    if (idle) StopPool();
    return Fail(err);
  }
  std::unique_lock g(reg_);
  const int32_t handle = nextHandle_;
  nextHandle_ = nextHandle_ == INT32_MAX ? 1 : nextHandle_ + 1;
  points_.emplace(handle, std::move(point));
  return handle;
}

int32_t Library::Stop(int32_t handle) {
  if (OnLibraryThread()) return Fail(EDEADLK);
  std::lock_guard life(life_);
  std::shared_ptr<Point> point;
  bool idle;
  {
    std::unique_lock g(reg_);
    auto it = points_.find(handle);
    if (it == points_.end()) return Fail(EBADF);
    point = std::move(it->second);
    points_.erase(it);
    idle = points_.empty();
  }
  point->Shutdown();
  point.reset();
  if (idle) StopPool();
  return 0;
}

std::shared_ptr<Point> Library::Find(int32_t handle) {
  std::shared_lock g(reg_);
  auto it = points_.find(handle);
  return it == points_.end() ? nullptr : it->second;
}

// Builds the bytes that go on the wire for one send.
int MakeFrame(const Point& point, const void* data, int32_t length, std::vector<uint8_t>& frame) {
  if (length < 0 || (length > 0 && !data)) return EINVAL;
  const size_t len = static_cast<size_t>(length);
  if (point.noTpkt) {
    if (len > kMaxQueuedBytes) return EMSGSIZE;
    frame.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + len);
    return 0;
  }
  if (len > kMaxPayload) return EMSGSIZE;
  frame.resize(kHeaderSize + len);
  EncodeHeader(frame.data(), len);
  if (len) std::memcpy(frame.data() + kHeaderSize, data, len);
  return 0;
}

}  // namespace

int32_t StartPoint(const char* params, int32_t port, const Callbacks& cb) {
  return Library::Get().Start(params, port, cb);
}

int32_t StopPoint(int32_t handle) { return Library::Get().Stop(handle); }

int32_t SendTo(int32_t handle, int32_t client, const void* data, int32_t length) {
  const auto gate = Library::Get().SenderGate();
  const auto point = Library::Get().Find(handle);
  if (!point) return Fail(EBADF);
  std::vector<uint8_t> frame;
  if (const int err = MakeFrame(*point, data, length, frame)) return Fail(err);
  const auto conn = point->Find(client);
  if (!conn) return Fail(ENOTCONN);
  if (const int err = conn->Send({&frame, 1})) return Fail(err);
  return 0;
}

// Queues the records for every client; a client that cannot take them
// (its queue full) makes the call fail after the others got them. Each
// client gets all of the records or none.
int32_t SendAllMany(int32_t handle, const void* const* data, const int32_t* lengths, int32_t count) {
  if (count < 0 || (count > 0 && (!data || !lengths))) return Fail(EINVAL);
  const auto gate = Library::Get().SenderGate();
  const auto point = Library::Get().Find(handle);
  if (!point) return Fail(EBADF);
  std::vector<std::vector<uint8_t>> frames(static_cast<size_t>(count));
  for (size_t i = 0; i < frames.size(); ++i)
    if (const int err = MakeFrame(*point, data[i], lengths[i], frames[i])) return Fail(err);
  int failure = 0;
  std::vector<std::vector<uint8_t>> copy;
  for (const auto& conn : point->All()) {
    copy = frames;
    const int err = conn->Send(copy);
    if (err && err != ENOTCONN) failure = err;
  }
  return failure ? Fail(failure) : 0;
}

int32_t SendAll(int32_t handle, const void* data, int32_t length) { return SendAllMany(handle, &data, &length, 1); }

int32_t Disconnect(int32_t handle, int32_t client) {
  const auto gate = Library::Get().SenderGate();
  const auto point = Library::Get().Find(handle);
  if (!point) return Fail(EBADF);
  const auto conn = point->Find(client);
  if (!conn) return Fail(ENOTCONN);
  conn->RequestClose();
  return 0;
}

int32_t SetReading(int32_t handle, int32_t client, bool enabled) {
  const auto gate = Library::Get().SenderGate();
  const auto point = Library::Get().Find(handle);
  if (!point) return Fail(EBADF);
  const auto conn = point->Find(client);
  if (!conn) return Fail(ENOTCONN);
  conn->SetReading(enabled);
  return 0;
}

}  // namespace fsrv::tpkt
