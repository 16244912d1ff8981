/*
 * Splits one TCP connection between a reader thread and its callers. Read() cuts the stream into
 * records and appends them to received_, while Next, WaitFor and Drain take them out under the
 * same lock_. Send writes straight to the socket on the calling thread. When the stream ends or
 * breaks, Read() sets closed_ and wakes the waiting callers, but records already queued can still
 * be taken.
 */
#include "tools/kernclient/kern_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "platform/transport/tpkt_format.h"
#include "tools/net/socket.h"

namespace fsrv {

TKernClient::TKernClient(const std::string& host, int port) {
  if (port < 1 || port > 65535)
    throw tools::EClientError("cannot connect to " + host + ":" + std::to_string(port) + ": bad port (a port is 1-65535)");
  fd_ = tools::ConnectTcp(host, static_cast<uint16_t>(port), kConnectTimeout, false, false).Release();
  reader_ = std::thread([this] { Read(); });
}

TKernClient::~TKernClient() {
  // The order matters: shutdown wakes a recv that is blocking the reader, the join waits for the
  // thread to end, and only then is the descriptor freed, so the reader never works on a closed
  // one.
  Close();
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) ::close(fd_);
}

void TKernClient::Close() {
  std::lock_guard<std::mutex> g(lock_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool TKernClient::Closed() const {
  std::lock_guard<std::mutex> g(lock_);
  return closed_;
}

bool TKernClient::Send(const Bytes& record) {
  if (record.size() > tpkt::kMaxPayload) return false;
  Bytes frame(tpkt::kHeaderSize);
  tpkt::EncodeHeader(frame.data(), record.size());
  frame.insert(frame.end(), record.begin(), record.end());
  size_t off = 0;
  while (off < frame.size()) {
    ssize_t n = ::send(fd_, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

void TKernClient::Read() {
  auto readAll = [this](uint8_t* p, size_t n) {
    while (n) {
      ssize_t got = ::recv(fd_, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= size_t(got);
    }
    return true;
  };
  for (;;) {
    uint8_t head[tpkt::kHeaderSize];
    if (!readAll(head, sizeof head)) break;
    const size_t len = tpkt::DecodeHeader(head);
    // A zero length ends the reading, since the subtraction below would wrap round to a huge size.
    if (len == 0) break;
    Bytes body(len - tpkt::kHeaderSize);
    if (!body.empty() && !readAll(body.data(), body.size())) break;
    {
      std::lock_guard<std::mutex> g(lock_);
      received_.push_back(std::move(body));
    }
    cv_.notify_all();
  }
  {
    std::lock_guard<std::mutex> g(lock_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::optional<TKernClient::Bytes> TKernClient::Next(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(lock_);
  if (!cv_.wait_for(g, timeout, [this] { return !received_.empty() || closed_; }) || received_.empty())
    return std::nullopt;
  Bytes b = std::move(received_.front());
  received_.pop_front();
  return b;
}

std::optional<TKernClient::Bytes> TKernClient::WaitFor(const std::function<bool(const Bytes&)>& match,
                                                        std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock<std::mutex> g(lock_);
  // Records before this index have already been refused. match runs with lock_ held, so it must
  // not call back into this client.
  size_t checked = 0;
  for (;;) {
    for (; checked < received_.size(); ++checked) {
      if (match(received_[checked])) {
        Bytes b = std::move(received_[checked]);
        received_.erase(received_.begin() + long(checked));
        return b;
      }
    }
    if (closed_) return std::nullopt;
    // A record may arrive just as time runs out: with 2 checked and 3 queued, the loop goes round
    // once more instead of giving up.
    if (cv_.wait_until(g, deadline) == std::cv_status::timeout && checked == received_.size()) return std::nullopt;
  }
}

std::vector<TKernClient::Bytes> TKernClient::Drain() {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<Bytes> all(received_.begin(), received_.end());
  received_.clear();
  return all;
}

}  // namespace fsrv
