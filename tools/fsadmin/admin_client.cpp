/*
 * Exchanges typed records in TPKT frames over a control connection and moves message bytes over a
 * second, plain one. Bytes read from the control socket collect in controlIn_, TakeFrame cuts them
 * into records, and records that nobody has asked for yet wait in pending_, which is searched
 * before the socket. Command sends a request and waits for the reply of the same type; Load, Save
 * and Peek go on to move a file head and the message bytes over the data connection, and a
 * notification on the control side can end that early. ExpectedStoredSize needs no connection: it
 * works out from a file's own bytes what a save should leave behind.
 */
#include "tools/fsadmin/admin_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>
#include <thread>

#include "common/byte_order.h"
#include "common/keyvalue.h"
#include "platform/transport/tpkt_format.h"

namespace fsrv::admin {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {


// Milliseconds left, never negative, because poll takes a negative timeout as "wait forever". Less
// than a millisecond left is cut to 0, so a 0 here can come slightly before the deadline itself.
int Remaining(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// Reads errno when called, so it has to come right after the failed system call.
std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

// Without OpenData only the control connection exists, and the address and port stay empty and 0.
// Commands that name the data connection need it open.
TAdminClient::TAdminClient(const Options& options) : options_(options) {
  control_ = ConnectTcp(options.Host, options.ControlPort, options.Timeout);
  if (!options.OpenData) return;
  data_ = ConnectTcp(options.Host, options.DataPort, options.Timeout);
  sockaddr_in local{};
  socklen_t len = sizeof(local);
  // The system picks the local port while connecting, so it can only be asked for afterwards.
  if (::getsockname(data_.Get(), reinterpret_cast<sockaddr*>(&local), &len) != 0)
    throw EClientError(Errno("getsockname"));
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof(text));
  dataAddress_ = text;
  dataPortSeen_ = ntohs(local.sin_port);
}

// Sends the record as one frame. A single deadline covers the whole frame, however many partial
// sends it takes.
void TAdminClient::SendRecord(const Bytes& record) {
  if (!control_) throw EClientError("control connection closed");
  if (record.size() > tpkt::kMaxPayload) throw EClientError("record too long for TPKT");
  Bytes frame(tpkt::kHeaderSize);
  tpkt::EncodeHeader(frame.data(), record.size());
  frame.insert(frame.end(), record.begin(), record.end());
  size_t done = 0;
  const auto deadline = Clock::now() + options_.Timeout;
  while (done < frame.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the process.
    const ssize_t n = ::send(control_.Get(), frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    // A full send buffer or an interrupting signal is not a failure: the loop waits below until
    // the socket takes bytes again.
    if (n < 0 && errno != EAGAIN && errno != EINTR) throw EClientError(Errno("control send"));
    pollfd p{control_.Get(), POLLOUT, 0};
    if (::poll(&p, 1, Remaining(deadline)) == 0) throw EClientError("control send: timed out");
  }
}

// Cuts one whole record off the front of controlIn_, or returns nothing while it is incomplete.
// The total counts the header too: with TPKT's 4-byte header a 10-byte record has total 14, so of
// 20 buffered bytes, 4 to 13 become the record and 6 stay for the next frame.
std::optional<Bytes> TAdminClient::TakeFrame() {
  if (controlIn_.size() < tpkt::kHeaderSize) return std::nullopt;
  const size_t total = tpkt::DecodeHeader(controlIn_.data());
  // The start of the next frame is known only from this length, so a bad header cannot be skipped.
  if (total == 0) throw EClientError("malformed TPKT frame from server");
  if (controlIn_.size() < total) return std::nullopt;
  Bytes record(controlIn_.begin() + tpkt::kHeaderSize, controlIn_.begin() + static_cast<ptrdiff_t>(total));
  controlIn_.erase(controlIn_.begin(), controlIn_.begin() + static_cast<ptrdiff_t>(total));
  return record;
}

// Reads what the control socket has within `timeout`; false on timeout.
bool TAdminClient::FillControl(milliseconds timeout) {
  if (!control_) throw EClientError("control connection closed");
  pollfd p{control_.Get(), POLLIN, 0};
  const int rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
  // An interrupted poll also ends up here, not only a timeout. The callers therefore check the
  // clock before they give up.
  if (rc <= 0) return false;
  uint8_t buf[16384];
  const ssize_t n = ::recv(control_.Get(), buf, sizeof(buf), 0);
  if (n == 0) throw EClientError("the server closed the control connection");
  if (n < 0) {
    // True although nothing was read: the caller looks for a frame, finds none and waits again.
    if (errno == EAGAIN || errno == EINTR) return true;
    throw EClientError(Errno("control receive"));
  }
  controlIn_.insert(controlIn_.end(), buf, buf + n);
  return true;
}

// Hands out the records set aside earlier before it reads new ones, which keeps them in order of
// arrival.
std::optional<Bytes> TAdminClient::ReceiveRecord(milliseconds timeout) {
  if (!pending_.empty()) {
    Bytes r = std::move(pending_.front());
    pending_.pop_front();
    return r;
  }
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Buffered frames go first: poll reports only what is still in the socket and would not wake
    // for a record already in controlIn_.
    if (auto r = TakeFrame()) return r;
    if (!FillControl(milliseconds(Remaining(deadline))) && Clock::now() >= deadline)
      return std::nullopt;
  }
}

// Takes the oldest kept record of this type, else reads until one comes. With a timeout of 0 it
// still picks up what has already arrived, so callers use it as a look that does not wait.
std::optional<Bytes> TAdminClient::WaitRecord(uint8_t type, milliseconds timeout) {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (!it->empty() && (*it)[0] == type) {
      Bytes r = std::move(*it);
      pending_.erase(it);
      return r;
    }
  }
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    while (auto r = TakeFrame()) {
      if (!r->empty() && (*r)[0] == type) return r;
      // Replies and notifications share the connection, so a record of another type is kept for
      // whoever waits for it later.
      pending_.push_back(std::move(*r));
    }
    if (!FillControl(milliseconds(Remaining(deadline))) && Clock::now() >= deadline)
      return std::nullopt;
  }
}

// Returns early, without an error, when a save notification arrives. The caller has to ask for
// that notification to learn that the upload failed.
void TAdminClient::SendData(const void* data, size_t length, const Progress& progress) {
  if (!data_) throw EClientError("data connection closed");
  const auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < length) {
    // At most 1 MiB per call, so that progress is reported along the way in a large upload.
    const ssize_t n = ::send(data_.Get(), p + done, std::min<size_t>(length - done, 1 << 20), MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      if (progress) progress(done, length);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) throw EClientError(Errno("data send"));
    // Reached only when the socket takes no more bytes. The timeout starts anew with each wait, so
    // it limits a standstill and not the whole upload.
    pollfd fds[2] = {{data_.Get(), POLLOUT, 0}, {control_.Get(), POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(options_.Timeout.count())) == 0)
      throw EClientError("data send: timed out");
    // A save notification means the server stopped taking the bytes.
    if (fds[1].revents & POLLIN) {
      FillControl(milliseconds(0));
      while (auto r = TakeFrame()) pending_.push_back(std::move(*r));
      // The notification is only looked at and stays in pending_, where Save finds it with
      // WaitRecord.
      for (const Bytes& r : pending_)
        if (r.size() > kStatusOffset && r[0] == rtSaveNotify) return;
    }
  }
}

// A closed connection throws, so a return of 0 means just that nothing has come yet.
size_t TAdminClient::ReceiveData(void* data, size_t length, milliseconds timeout) {
  if (!data_) throw EClientError("data connection closed");
  pollfd p{data_.Get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return 0;
  const ssize_t n = ::recv(data_.Get(), data, length, 0);
  if (n == 0) throw EClientError("the server closed the data connection");
  if (n < 0) return (errno == EAGAIN || errno == EINTR) ? 0 : throw EClientError(Errno("data receive"));
  return static_cast<size_t>(n);
}

// The first byte of a command is its type and also selects the reply, so the command must not be
// empty.
Bytes TAdminClient::Command(const Bytes& command) {
  const auto attachUntil = Clock::now() + options_.AttachWait;
  for (;;) {
    SendRecord(command);
    auto reply = WaitRecord(command[0], options_.Timeout);
    if (!reply) throw EClientError("no reply from the server");
    // A fresh data connection may not be known yet, and the previous transfer
    // on this one ends only when the server has seen its last bytes go.
    const uint8_t status = reply->size() > kStatusOffset ? (*reply)[kStatusOffset] : static_cast<uint8_t>(stOk);
    // Only commands that use the data connection are repeated. A busy status counts only for its
    // own direction: load busy for a load, save busy for the others.
    const bool transient = IsDataRecord(command[0]) &&
                           (status == stNoDataConnection || (command[0] == rtLoad && status == stLoadBusy) ||
                            (command[0] != rtLoad && status == stSaveBusy));
    // When AttachWait is over the last refusal goes back to the caller as an ordinary reply. With
    // the 20 ms pause, 2000 ms allow about 100 tries.
    if (!transient || Clock::now() >= attachUntil) return *reply;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

// The data stream is a head followed by that many bytes, for each identifier in the order asked.
// Chunks follow no such borders, so inFile, head and left carry the position from one chunk to the
// next.
TLoadResult TAdminClient::Load(const std::vector<uint32_t>& ids, const Progress& progress,
                               const Sink& sink) {
  TLoadResult result;
  const Bytes reply = Command(MakeLoad(dataAddress_, dataPortSeen_, ids));
  if (reply.size() <= kStatusOffset) throw EClientError("short load reply");
  result.Status = reply[kStatusOffset];
  if (result.Status != stOk) return result;

  uint64_t total = 0, done = 0;
  size_t index = 0;
  uint64_t left = 0;  // bytes of the current file still to come
  bool inFile = false;
  Bytes head;
  std::vector<uint8_t> chunk(1 << 18);
  uint8_t* const buf = chunk.data();
  auto idleSince = Clock::now();
  while (index < ids.size()) {
    // One wait for both connections: a notification ends the download.
    pollfd fds[2] = {{data_.Get(), POLLIN, 0}, {control_.Get(), POLLIN, 0}};
    // The short wait lets the stall check below run even when nothing arrives. After an
    // interrupted poll both revents are still 0, and the round does nothing.
    if (::poll(fds, 2, 50) < 0 && errno != EINTR) throw EClientError(Errno("poll"));
    // pending_ counts as well: the notification may have been read earlier together with another
    // record, and then the socket no longer signals it.
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) || !pending_.empty()) {
      if (auto note = WaitRecord(rtLoadNotify, milliseconds(0))) {
        result.Status = note->size() > kStatusOffset ? (*note)[kStatusOffset] : static_cast<uint8_t>(stUnexpected);
        result.Notified = true;
        // Files received so far stay in the result, the last one possibly cut short.
        return result;
      }
    }
    const size_t n = (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) ? ReceiveData(buf, chunk.size(), milliseconds(0)) : 0;
    if (n == 0) {
      // Measured from the last bytes received, so a long download may go on as long as it keeps
      // moving.
      if (Clock::now() - idleSince > options_.Timeout) throw EClientError("download stalled");
      continue;
    }
    idleSince = Clock::now();
    size_t at = 0;
    while (at < n && index < ids.size()) {
      if (!inFile) {
        // A head can be split between chunks; only its missing bytes are taken here.
        const size_t take = std::min(kFileHeadSize - head.size(), n - at);
        head.insert(head.end(), buf + at, buf + at + take);
        at += take;
        if (head.size() < kFileHeadSize) break;
        const TFileHead h = GetFileHead(head.data());
        head.clear();
        if (h.Id != ids[index]) throw EClientError("download head names an unexpected message");
        if (sink) {
          sink(h.Id, h.Size, nullptr, 0);
        } else {
          result.Files.push_back(TLoadedFile{h.Id, {}});
          result.Files.back().Data.reserve(h.Size);
        }
        left = h.Size;
        // The total grows head by head, so it covers the messages begun so far and not the whole
        // request.
        total += h.Size;
        inFile = true;
      }
      // Runs in the same round as the head, so a message of size 0 is finished here without
      // waiting for bytes that will not come.
      const size_t take = static_cast<size_t>(std::min<uint64_t>(left, n - at));
      if (sink)
        sink(ids[index], 0, buf + at, take);
      else
        result.Files.back().Data.insert(result.Files.back().Data.end(), buf + at, buf + at + take);
      at += take;
      left -= take;
      done += take;
      if (progress && take) progress(done, total);
      if (left == 0) {
        inFile = false;
        ++index;
      }
    }
    if (at < n) throw EClientError("the server sent more bytes than its heads announced");
  }
  return result;
}

TSaveResult TAdminClient::Save(bool wave, std::optional<uint32_t> id, const uint8_t* bytes,
                               size_t length, const Progress& progress) {
  TSaveResult result;
  const Bytes reply = Command(MakeSave(wave, dataAddress_, dataPortSeen_, id));
  // Checked first because the status and the 4-byte identifier after it are read from the reply
  // below.
  if (reply.size() < kSaveReplySize) throw EClientError("short save reply");
  result.Status = reply[kStatusOffset];
  result.Id = le::Get32(reply.data() + kStatusOffset + 1);
  if (result.Status != stOk) return result;
  if (length > UINT32_MAX) throw EClientError("file too large");
  uint8_t head[kFileHeadSize];
  PutFileHead(head, TFileHead{result.Id, static_cast<uint32_t>(length)});
  // Sent without progress, so that the reported count covers the file's bytes alone.
  SendData(head, sizeof(head));
  SendData(bytes, length, progress);
  // Silence during SettleWait leaves the status at stOk, which means no error was reported, not
  // that the message is stored.
  if (auto note = WaitRecord(rtSaveNotify, options_.SettleWait)) {
    result.Status = note->size() > kStatusOffset ? (*note)[kStatusOffset] : static_cast<uint8_t>(stUnexpected);
    result.Notified = true;
  }
  return result;
}

std::optional<uint32_t> TAdminClient::StoredSize(uint32_t id) {
  const auto peek = Peek(id, 0);
  return peek ? std::optional<uint32_t>(peek->Size) : std::nullopt;
}

// Works in three steps under one deadline: the head, then the wanted bytes, then the rest, which
// is read or cancelled by its size.
std::optional<TAdminClient::TPeek> TAdminClient::Peek(uint32_t id, size_t want) {
  const Bytes reply = Command(MakeLoad(dataAddress_, dataPortSeen_, {id}));
  if (reply.size() <= kStatusOffset) throw EClientError("short load reply");
  if (reply[kStatusOffset] != stOk) return std::nullopt;
  // The download is never cut off by closing the connections: the server
  // would log the blocks it can no longer send and the notification it can
  // no longer deliver. A short rest is read; a long one is cancelled.
  constexpr uint64_t kReadToTheEnd = 1u << 20;
  // Waits for a notification that crossed with the end of the data. Left unread, it would sit in
  // pending_ and end a later Load on this object.
  constexpr milliseconds kLateNotification{500};
  std::vector<uint8_t> buf(1 << 16);
  uint8_t head[kFileHeadSize];
  size_t headGot = 0;
  uint64_t left = 0;  // file bytes still on their way
  TPeek peek;
  // Reads one chunk, filling the head first. Bytes beyond `want` are dropped but still taken off
  // `left`, which tells when the message has ended.
  auto read = [&](milliseconds wait) {
    const size_t n = ReceiveData(buf.data(), buf.size(), wait);
    size_t at = 0;
    if (headGot < sizeof(head)) {
      const size_t take = std::min(sizeof(head) - headGot, n);
      std::memcpy(head + headGot, buf.data(), take);
      headGot += take;
      at = take;
      if (headGot < sizeof(head)) return;
      const TFileHead h = GetFileHead(head);
      if (h.Id != id) throw EClientError("download head names an unexpected message");
      left = h.Size;
    }
    if (n - at > left) throw EClientError("the server sent more bytes than its head announced");
    // With 64 bytes wanted and 60 held, a chunk of 100 adds 4 and drops 96.
    const size_t keep = std::min(want - peek.Start.size(), n - at);
    peek.Start.insert(peek.Start.end(), buf.data() + at, buf.data() + at + keep);
    left -= n - at;
  };
  const auto until = Clock::now() + options_.Timeout;
  auto check = [&] {
    if (Clock::now() >= until) throw EClientError("download stalled");
  };
  while (headGot < sizeof(head)) {
    check();
    read(milliseconds(50));
  }
  peek.Size = GetFileHead(head).Size;
  // A message shorter than `want` ends this loop at its own size.
  while (peek.Start.size() < std::min<uint64_t>(want, peek.Size)) {
    check();
    read(milliseconds(50));
  }
  if (left <= kReadToTheEnd) {
    while (left > 0) {
      check();
      read(milliseconds(50));
    }
    return peek;
  }
  SendRecord(MakeNotification(rtLoadNotify, dataAddress_, dataPortSeen_, 0));
  while (left > 0) {
    check();
    pollfd fds[2] = {{data_.Get(), POLLIN, 0}, {control_.Get(), POLLIN, 0}};
    if (::poll(fds, 2, 50) < 0 && errno != EINTR) throw EClientError(Errno("poll"));
    if (((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) || !pending_.empty()) &&
        WaitRecord(rtLoadNotify, milliseconds(0)))
      return peek;  // cancelled; what is still under way the server no longer sends
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) read(milliseconds(0));
  }
  // The whole file came before the cancel could stop it: the load may have
  // ended by itself (the cancel then finds nothing), or be about to.
  WaitRecord(rtLoadNotify, kLateNotification);
  return peek;
}

// For a WAV file the result counts one byte per sample frame at 8 kHz, whatever the channels and
// sample width.
std::optional<TStoredSize> ExpectedStoredSize(bool wave, const uint8_t* bytes, size_t length) {
  if (!wave) return TStoredSize{length, 0};
  if (length < 12 || std::memcmp(bytes, "RIFF", 4) != 0 || std::memcmp(bytes + 8, "WAVE", 4) != 0)
    return std::nullopt;
  uint32_t rate = 0;
  uint16_t align = 0;
  // Chunks in order; a streamed file's data size (0 or 0xFFFFFFFF) runs to the end.
  for (size_t at = 12; at + 8 <= length;) {
    const uint32_t size = le::Get32(bytes + at + 4);
    const size_t body = at + 8;
    // In the format chunk the sample rate is at offset 4 and the bytes per frame at offset 12.
    // Both must be known before the data chunk can be measured.
    if (std::memcmp(bytes + at, "fmt ", 4) == 0 && size >= 16 && body + 16 <= length) {
      rate = le::Get32(bytes + body + 4);
      align = le::Get16(bytes + body + 12);
    } else if (std::memcmp(bytes + at, "data", 4) == 0) {
      if (rate == 0 || align == 0) return std::nullopt;
      // A declared size larger than the file is cut to the bytes really there.
      const uint64_t data = (size == 0 || size == 0xFFFFFFFFu) ? length - body : std::min<uint64_t>(size, length - body);
      const uint64_t frames = data / align;
      // For 176400 data bytes at 44100 Hz and 4 bytes a frame there are 44100 frames, so Size is
      // 8000. The greatest common divisor of 44100 and 8000 is 100, which gives a Slack of 80.
      const uint64_t step = 8000 / std::gcd<uint64_t>(rate, 8000);
      return TStoredSize{frames * 8000 / rate, rate == 8000 ? 0 : step};
    }
    // RIFF pads chunks of odd size to an even length: a 5-byte chunk whose body starts at 20 is
    // followed by one at 26.
    at = body + size + (size & 1);
  }
  return std::nullopt;
}

uint8_t TAdminClient::Delete(const std::vector<uint32_t>& ids) {
  const Bytes reply = Command(MakeDelete(ids));
  // Delete and reserve replies carry the status right after the type byte.
  if (reply.size() < 2) throw EClientError("short delete reply");
  return reply[1];
}

TAdminClient::TReserveResult TAdminClient::Reserve(const std::vector<std::string>& texts) {
  TReserveResult r;
  const Bytes reply = Command(MakeReserve(texts));
  if (reply.size() < 2) throw EClientError("short reserve reply");
  r.Status = reply[1];
  r.Texts = UnpackTexts(reply.data() + 2, static_cast<int64_t>(reply.size()) - 2);
  if (r.Status == stOk) {
    const std::string v = TKeyValueList(r.Texts).Value("ReservID");
    // The identifier comes as decimal text; text that does not start with a number gives 0.
    r.Id = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 10));
  }
  return r;
}

}  // namespace fsrv::admin
