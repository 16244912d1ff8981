// TKernClient: the kernel's side of the kernel control point over a plain
// TCP socket with TPKT framing (version 3, reserved 0, 16-bit big-endian
// length including the 4-byte header).
//
// A reader thread collects every received record; any thread may send or
// wait. The destructor closes the socket and joins the reader.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fsrv {

class TKernClient {
 public:
  using Bytes = std::vector<uint8_t>;
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::seconds kConnectTimeout{10};

  // Connects at once; throws std::runtime_error naming the cause when it
  // cannot (bad port, unknown host, refused, unreachable, timed out).
  TKernClient(const std::string& host, int port);
  ~TKernClient();
  TKernClient(const TKernClient&) = delete;
  TKernClient& operator=(const TKernClient&) = delete;

  bool Send(const Bytes& record);
  // The oldest received record not yet taken; nullopt after `timeout`.
  std::optional<Bytes> Next(std::chrono::milliseconds timeout);
  // Takes records until one satisfies `match` (returned) or time runs out;
  // the records passed over are kept in order for later calls.
  std::optional<Bytes> WaitFor(const std::function<bool(const Bytes&)>& match, std::chrono::milliseconds timeout);
  // Every record received so far and not taken.
  std::vector<Bytes> Drain();
  // Closes the connection now (the reader ends).
  void Close();
  bool Closed() const;

 private:
  void Read();
  int fd_ = -1;
  mutable std::mutex lock_;
  std::condition_variable cv_;
  std::deque<Bytes> received_;
  bool closed_ = false;
  std::thread reader_;
};

}  // namespace fsrv
