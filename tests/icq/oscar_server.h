// A small OSCAR server for the tests and the benchmark: a login server with
// the MD5 login and a BOS server on 127.0.0.1, written from the protocol's
// public description with byte helpers of its own (it shares no code with
// the client under test). One thread per listener and per connection.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/net.h"

namespace fsrv::test {

// Plays the server side of OSCAR on two loopback ports so that a test can script it and read back
// what the client did. A client first meets LoginSession, which checks its MD5 answer and hands
// out a one-use cookie. It brings that cookie to BosSession, which works through a fixed handshake
// and enters the connection in sessions_ at client ready; the Send methods return false for an
// account without an entry there. From then on Session records or answers what the client sends,
// while test threads push messages over the same connection. The two sides meet in the containers
// under lock_, and getters return copies of them.
class OscarTestServer {
 public:
  using Bytes = std::vector<uint8_t>;

  // A message the client sent (SNAC 4/6, channel 1).
  struct Sent {
    std::string to;
    uint16_t charset = 0;
    Bytes text;
  };
  struct OfflineMessage {
    uint32_t from;
    uint16_t year;
    uint8_t month, day, hour, minute;
    std::string text;
  };

  // The threads start in the body, when every member is already built, because Accept uses
  // stopping_, lock_ and the containers at once.
  OscarTestServer() {
    loginFd_ = ListenLoopback(loginPort_);
    bosFd_ = ListenLoopback(bosPort_);
    threads_.emplace_back([this] { Accept(loginFd_, true); });
    threads_.emplace_back([this] { Accept(bosFd_, false); });
  }
  ~OscarTestServer() {
    // Set before the shutdowns, so that a listener woken with a fresh connection closes it and
    // returns instead of starting a session.
    stopping_ = true;
    ::shutdown(loginFd_, SHUT_RDWR);
    ::shutdown(bosFd_, SHUT_RDWR);
    {
      std::lock_guard<std::mutex> g(lock_);
      // Shutting a socket down ends the blocking recv in its connection thread. The descriptor is
      // left for that thread to close.
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    // Threads are taken out one at a time under lock_ but joined without it: a connection thread
    // needs lock_ for its last steps, so joining under the lock would deadlock.
    for (;;) {
      std::thread t;
      {
        std::lock_guard<std::mutex> g(lock_);
        if (threads_.empty()) break;
        t = std::move(threads_.back());
        threads_.pop_back();
      }
      t.join();
    }
    ::close(loginFd_);
    ::close(bosFd_);
  }

  int LoginPort() const { return loginPort_; }
  int BosPort() const { return bosPort_; }

  void AddAccount(uint32_t uin, const std::string& password) {
    std::lock_guard<std::mutex> g(lock_);
    passwords_[uin] = password;
  }
  // The BOS address the login server hands out (default 127.0.0.1:BosPort()).
  void SetBosAddress(const std::string& address) {
    std::lock_guard<std::mutex> g(lock_);
    // Read at each successful login, so a change affects later logins and leaves running sessions
    // alone.
    bosAddress_ = address;
  }
  // Queuing sends nothing. The messages go out when the client asks for them in Session, which an
  // account already online may also do.
  void QueueOffline(uint32_t uin, const OfflineMessage& m) {
    std::lock_guard<std::mutex> g(lock_);
    offline_[uin].push_back(m);
  }
  // Handing the messages out does not lower this count; it drops to zero when the client sends the
  // delete request.
  size_t OfflineLeft(uint32_t uin) {
    std::lock_guard<std::mutex> g(lock_);
    return offline_[uin].size();
  }

  // True from client ready on, not from the moment the BOS connection opens, so a test can wait on
  // this before it sends.
  bool Online(uint32_t uin) {
    std::lock_guard<std::mutex> g(lock_);
    return sessions_.count(uin) != 0;
  }
  // Counts connections to the login port, including those that leave before sending a name or fail
  // the password. Logins counts finished BOS handshakes instead.
  int LoginAttempts() const { return loginAttempts_; }
  int Logins(uint32_t uin) {
    std::lock_guard<std::mutex> g(lock_);
    return logins_[uin];
  }
  int KeepAlives() const { return keepAlives_; }
  // Counts channel 4 frames received after client ready. A connection that just closes, or says
  // goodbye during the handshake, is not counted.
  int Logoffs() const { return logoffs_; }
  std::vector<Sent> SentBy(uint32_t uin) {
    std::lock_guard<std::mutex> g(lock_);
    return sent_[uin];
  }
  // The FLAP payloads (SNAC header included) of the extended status packets.
  std::vector<Bytes> ExtendedStatus(uint32_t uin) {
    std::lock_guard<std::mutex> g(lock_);
    return extStatus_[uin];
  }
  // Authorisation replies: (to, granted).
  std::vector<std::pair<std::string, bool>> AuthReplies(uint32_t uin) {
    std::lock_guard<std::mutex> g(lock_);
    return authReplies_[uin];
  }

  // Messages to an online account.
  bool SendChannel1(uint32_t uin, const std::string& from, uint16_t charset, const Bytes& text) {
    Bytes frag;
    Put8(frag, 0x05), Put8(frag, 0x01), Put16(frag, 1), Put8(frag, 0x01);
    Put8(frag, 0x01), Put8(frag, 0x01), Put16(frag, uint16_t(text.size() + 4)), Put16(frag, charset), Put16(frag, 0);
    Append(frag, text);
    Bytes tlvs;
    PutTlv(tlvs, 0x0002, frag);
    return Deliver(uin, from, 1, tlvs);
  }
  // Three layers are built from the inside out: the extended data, the rendezvous block around it,
  // and TLV 5 around that. The extended data is little-endian inside, while the TLV headers are
  // big-endian.
  bool SendChannel2(uint32_t uin, const std::string& from, uint8_t type, const std::string& text, bool utf8) {
    Bytes ext;
    // The leading length leaves itself out: 2 + 16 + 2 + 4 + 1 + 2 = 27, which is 0x1B. The second
    // block's 0x0E is likewise 2 + 12. Adding a field means changing its length too.
    Put16LE(ext, 0x1B), Put16LE(ext, 8), ext.resize(ext.size() + 16), Put16LE(ext, 0), Put32LE(ext, 3), Put8(ext, 0),
        Put16LE(ext, 0xFFFF);
    Put16LE(ext, 0x0E), Put16LE(ext, 0xFFFF), ext.resize(ext.size() + 12);
    // The text length includes the closing zero byte, so "hi" is announced as 3.
    Put8(ext, type), Put8(ext, 0), Put16LE(ext, 0), Put16LE(ext, 1), Put16LE(ext, uint16_t(text.size() + 1));
    Append(ext, text), Put8(ext, 0);
    Put32(ext, 0), Put32(ext, 0xFFFFFF00);
    // The flag converts nothing. It appends a length-prefixed GUID that marks the text as UTF-8,
    // so the caller must pass text already in that encoding.
    if (utf8) {
      const std::string guid = "{0946134E-4C7F-11D1-8222-444553540000}";
      Put32LE(ext, uint32_t(guid.size())), Append(ext, guid);
    }
    Bytes rv;
    Put16(rv, 0), rv.resize(rv.size() + 8, 0x11);
    // Differs from the UTF-8 GUID above in its fourth byte, 0x49 against 0x4E, and goes out as raw
    // bytes rather than text.
    const uint8_t relay[16] = {0x09, 0x46, 0x13, 0x49, 0x4C, 0x7F, 0x11, 0xD1, 0x82, 0x22, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00};
    rv.insert(rv.end(), relay, relay + 16);
    PutTlv(rv, 0x000A, Bytes{0, 1});
    PutTlv(rv, 0x000F, Bytes{});
    PutTlv(rv, 0x2711, ext);
    Bytes tlvs;
    PutTlv(tlvs, 0x0005, rv);
    return Deliver(uin, from, 2, tlvs);
  }
  // Here the sender is a number inside the little-endian block, and the same number in decimal is
  // the sender name of the outer message.
  bool SendChannel4(uint32_t uin, uint32_t from, uint8_t type, const std::string& text) {
    Bytes block;
    Put32LE(block, from), Put8(block, type), Put8(block, 0), Put16LE(block, uint16_t(text.size() + 1));
    Append(block, text), Put8(block, 0);
    Bytes tlvs;
    PutTlv(tlvs, 0x0005, block);
    return Deliver(uin, std::to_string(from), 4, tlvs);
  }
  // Goes straight to SendSnacTo because this is a SNAC of its own family, without the message
  // header that Deliver adds.
  bool SendAuthRequest(uint32_t uin, const std::string& from, const std::string& reason) {
    Bytes d;
    Put8(d, uint8_t(from.size())), Append(d, from), Put16(d, uint16_t(reason.size())), Append(d, reason), Put16(d, 0);
    return SendSnacTo(uin, 0x0013, 0x0019, d);
  }
  // Any FLAP payload on a channel.
  bool SendRaw(uint32_t uin, uint8_t channel, const Bytes& payload) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = sessions_.find(uin);
    // The payload gets a FLAP header only; for channel 2 the caller supplies the SNAC header as
    // well. lock_ stays held during the write.
    return it != sessions_.end() && WriteFlap(*it->second, channel, payload);
  }
  // Closes the account's session from the server side.
  void Drop(uint32_t uin) {
    // Only shuts the socket down. The connection's own thread then sees its read fail and removes
    // the session, so Online can still be true for a moment after this returns.
    std::lock_guard<std::mutex> g(lock_);
    auto it = sessions_.find(uin);
    if (it != sessions_.end()) ::shutdown(it->second->fd, SHUT_RDWR);
  }

 private:
  // One client connection. Its own thread and the test threads both write to it, so writeLock
  // keeps each frame whole and the sequence numbers in the order the frames leave.
  struct Conn {
    int fd;
    std::mutex writeLock;
    uint16_t seq = 0x100;
  };

  static void Put8(Bytes& b, uint8_t v) { b.push_back(v); }
  static void Put16(Bytes& b, uint16_t v) { b.push_back(uint8_t(v >> 8)), b.push_back(uint8_t(v)); }
  static void Put32(Bytes& b, uint32_t v) { Put16(b, uint16_t(v >> 16)), Put16(b, uint16_t(v)); }
  // For 0x1234 this appends 34 12, where Put16 appends 12 34. FLAP, SNAC and TLV headers use the
  // big-endian form; the older ICQ blocks inside them use this one.
  static void Put16LE(Bytes& b, uint16_t v) { b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8)); }
  static void Put32LE(Bytes& b, uint32_t v) { Put16LE(b, uint16_t(v)), Put16LE(b, uint16_t(v >> 16)); }
  static void Append(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }
  static void Append(Bytes& b, const Bytes& s) { b.insert(b.end(), s.begin(), s.end()); }
  static void PutTlv(Bytes& b, uint16_t type, const Bytes& v) { Put16(b, type), Put16(b, uint16_t(v.size())), Append(b, v); }
  static void PutTlv(Bytes& b, uint16_t type, const std::string& v) { PutTlv(b, type, Bytes(v.begin(), v.end())); }
  static uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
  static uint16_t Get16LE(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
  static uint32_t Get32LE(const uint8_t* p) { return uint32_t(Get16LE(p)) | uint32_t(Get16LE(p + 2)) << 16; }

  // TLVs of a block: type -> value (first of each type).
  static std::map<uint16_t, Bytes> Tlvs(const Bytes& b, size_t pos = 0) {
    std::map<uint16_t, Bytes> m;
    while (pos + 4 <= b.size()) {
      const uint16_t type = Get16(&b[pos]), len = Get16(&b[pos + 2]);
      // A value that runs past the end stops the parse, and the TLVs read before it are kept.
      if (pos + 4 + len > b.size()) break;
      m.emplace(type, Bytes(b.begin() + long(pos + 4), b.begin() + long(pos + 4 + len)));
      pos += 4 + len;
    }
    return m;
  }

  static Bytes Md5(const Bytes& in) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(in.data(), in.size(), md, &n, EVP_md5(), nullptr);
    return Bytes(md, md + n);
  }

  void Accept(int listenFd, bool login) {
    for (;;) {
      const int fd = ::accept(listenFd, nullptr, nullptr);
      // A failed accept ends the listener for good, which is also how the destructor's shutdown
      // gets it to return.
      if (fd < 0 || stopping_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      // Held over both additions, so the destructor never finds the descriptor without its thread.
      // The descriptor goes in first because the thread looks it up when it ends.
      std::lock_guard<std::mutex> g(lock_);
      open_.push_back(fd);
      threads_.emplace_back([this, fd, login] {
        // Shared, because SendSnacTo may still hold the Conn while this thread is finishing.
        auto conn = std::make_shared<Conn>();
        conn->fd = fd;
        // An exception leaving a thread function would terminate the whole test program. Caught
        // here, it ends this one connection and the cleanup below still runs.
        try {
          if (login)
            LoginSession(*conn);
          else
            BosSession(conn);
        } catch (...) {
        }
        // Removing and closing happen under one lock. Otherwise the system could reuse the number
        // in between, and the destructor would shut down some other socket.
        std::lock_guard<std::mutex> g2(lock_);
        open_.erase(std::find(open_.begin(), open_.end(), fd));
        ::close(fd);
      });
    }
  }

  // TCP may deliver a frame in pieces, so this loops until n bytes have come. A closed or failed
  // connection gives false; n of zero succeeds without reading, as an empty payload needs.
  static bool ReadExact(int fd, uint8_t* p, size_t n) {
    while (n) {
      const ssize_t r = ::recv(fd, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= size_t(r);
    }
    return true;
  }
  struct Frame {
    uint8_t channel;
    Bytes payload;
  };
  // The six header bytes are the 0x2A mark, the channel, two of sequence and two of length: 2A 02
  // 01 00 00 0A announces ten bytes on channel 2. The client's sequence numbers are not checked.
  static std::optional<Frame> ReadFlap(int fd) {
    uint8_t h[6];
    if (!ReadExact(fd, h, 6) || h[0] != 0x2A) return std::nullopt;
    Frame f{h[1], Bytes(Get16(h + 4))};
    if (!ReadExact(fd, f.payload.data(), f.payload.size())) return std::nullopt;
    return f;
  }
  static bool WriteFlap(Conn& c, uint8_t channel, const Bytes& payload) {
    std::lock_guard<std::mutex> g(c.writeLock);
    Bytes f;
    Put8(f, 0x2A), Put8(f, channel), Put16(f, c.seq++), Put16(f, uint16_t(payload.size())), Append(f, payload);
    size_t off = 0;
    while (off < f.size()) {
      // send may take only part of the frame, hence the offset. MSG_NOSIGNAL turns a write to a
      // closed connection into an error return instead of a SIGPIPE that would kill the process.
      const ssize_t w = ::send(c.fd, f.data() + off, f.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return false;
      off += size_t(w);
    }
    return true;
  }
  // Writes the ten-byte header (family, subtype, flags, request id) that the readers skip with
  // their + 10. Callers leave the id at 0, so replies do not repeat the id of the request.
  static bool WriteSnac(Conn& c, uint16_t family, uint16_t subtype, const Bytes& data, uint32_t id = 0) {
    Bytes p;
    Put16(p, family), Put16(p, subtype), Put16(p, 0), Put32(p, id), Append(p, data);
    return WriteFlap(c, 2, p);
  }
  // The next SNAC (family, subtype, data); nullopt when the connection ends.
  struct SnacIn {
    uint16_t family, subtype;
    Bytes data, payload;
  };
  // Used during the handshakes, where a channel 4 frame counts as the end. Keep-alives are counted
  // and passed over, as are frames too short for a SNAC header.
  std::optional<SnacIn> ReadSnac(Conn& c) {
    for (;;) {
      auto f = ReadFlap(c.fd);
      if (!f || f->channel == 4) return std::nullopt;
      if (f->channel == 5) ++keepAlives_;
      if (f->channel != 2 || f->payload.size() < 10) continue;
      return SnacIn{Get16(&f->payload[0]), Get16(&f->payload[2]), Bytes(f->payload.begin() + 10, f->payload.end()),
                    f->payload};
    }
  }
  // Consumes one SNAC whatever it is. Callers return on nullopt, so a request out of order ends
  // the connection.
  std::optional<SnacIn> Expect(Conn& c, uint16_t family, uint16_t subtype) {
    auto s = ReadSnac(c);
    if (!s || s->family != family || s->subtype != subtype) return std::nullopt;
    return s;
  }

  void LoginSession(Conn& c) {
    ++loginAttempts_;
    WriteFlap(c, 1, Bytes{0, 0, 0, 1});
    auto hello = ReadFlap(c.fd);
    if (!hello || hello->channel != 1) return;
    auto keyReq = Expect(c, 0x0017, 0x0006);
    if (!keyReq) return;
    // The counter makes each challenge different ("key1", "key2"), so a digest computed for one
    // login does not fit the next.
    const std::string key = "key" + std::to_string(++keyCounter_);
    Bytes kr;
    Put16(kr, uint16_t(key.size())), Append(kr, key);
    WriteSnac(c, 0x0017, 0x0007, kr);
    auto login = Expect(c, 0x0017, 0x0002);
    if (!login) return;
    auto t = Tlvs(login->data);
    const std::string sn(t[1].begin(), t[1].end());
    const uint32_t uin = uint32_t(std::strtoul(sn.c_str(), nullptr, 10));
    std::optional<std::string> password;
    {
      std::lock_guard<std::mutex> g(lock_);
      // Looked up with count first, since indexing an unknown UIN would create an account with an
      // empty password. An unknown UIN leaves the optional empty and gets the same refusal as a
      // wrong password.
      if (passwords_.count(uin)) password = passwords_[uin];
    }
    Bytes reply;
    PutTlv(reply, 0x0001, sn);
    bool ok = false;
    if (password) {
      Bytes in(key.begin(), key.end());
      Append(in, Md5(Bytes(password->begin(), password->end())));
      Append(in, std::string("AOL Instant Messenger (SM)"));
      // The expected digest is MD5 over the key, the MD5 of the password and the fixed string, in
      // that order. A missing TLV 0x25 reads as empty bytes and cannot equal a 16-byte digest.
      ok = t[0x25] == Md5(in);
    }
    if (ok) {
      Bytes cookie(16);
      // Mixes the UIN's four bytes, repeated, with a running count. For UIN 1 and counter 1 the
      // cookie begins 00 02 03 04 04.
      for (size_t i = 0; i < cookie.size(); ++i) cookie[i] = uint8_t(uin >> (i % 4 * 8)) ^ uint8_t(keyCounter_ + i);
      {
        std::lock_guard<std::mutex> g(lock_);
        cookies_[cookie] = uin;
      }
      std::string bos;
      {
        std::lock_guard<std::mutex> g(lock_);
        bos = bosAddress_.empty() ? "127.0.0.1:" + std::to_string(bosPort_) : bosAddress_;
      }
      PutTlv(reply, 0x0005, bos);
      PutTlv(reply, 0x0006, cookie);
    } else {
      PutTlv(reply, 0x0008, Bytes{0x00, 0x05});
      PutTlv(reply, 0x0004, std::string("http://localhost/error"));
    }
    WriteSnac(c, 0x0017, 0x0003, reply);
    ReadFlap(c.fd);  // until the client goes
  }

  void BosSession(const std::shared_ptr<Conn>& conn) {
    Conn& c = *conn;
    WriteFlap(c, 1, Bytes{0, 0, 0, 1});
    auto signon = ReadFlap(c.fd);
    if (!signon || signon->channel != 1 || signon->payload.size() < 4) return;
    // The first four payload bytes are the protocol version, so the TLVs start after them.
    auto t = Tlvs(signon->payload, 4);
    uint32_t uin = 0;
    {
      std::lock_guard<std::mutex> g(lock_);
      // A sign-on without TLV 6 looks up empty bytes and is refused, because the stored keys are
      // 16 bytes long.
      auto it = cookies_.find(t[6]);
      if (it == cookies_.end()) {
        WriteFlap(c, 4, Bytes{});
        return;
      }
      uin = it->second;
      // A cookie works once; a client that reconnects has to pass the login server again.
      cookies_.erase(it);
    }
    WriteSnac(c, 0x0001, 0x0003, Bytes{0, 1, 0, 4, 0, 0x13, 0, 0x15});
    auto versions = Expect(c, 0x0001, 0x0017);
    if (!versions) return;
    WriteSnac(c, 0x0001, 0x0018, versions->data);
    if (!Expect(c, 0x0001, 0x0006)) return;
    Bytes rates;
    Put16(rates, 1), Put16(rates, 1), rates.resize(rates.size() + 33);
    WriteSnac(c, 0x0001, 0x0007, rates);
    if (!Expect(c, 0x0001, 0x0008)) return;
    // ICBM parameters and status, in any order, up to client ready.
    for (;;) {
      auto s = ReadSnac(c);
      if (!s) return;
      if (s->family == 0x0001 && s->subtype == 0x0002) break;
    }
    {
      std::lock_guard<std::mutex> g(lock_);
      // A second login of the same UIN replaces the entry, and later sends go to the newer
      // connection.
      sessions_[uin] = conn;
      ++logins_[uin];
    }
    for (;;) {
      auto f = ReadFlap(c.fd);
      if (!f) break;
      if (f->channel == 4) {
        ++logoffs_;
        break;
      }
      if (f->channel == 5) ++keepAlives_;
      if (f->channel != 2 || f->payload.size() < 10) continue;
      Session(c, uin, Get16(&f->payload[0]), Get16(&f->payload[2]), f->payload);
    }
    std::lock_guard<std::mutex> g(lock_);
    auto it = sessions_.find(uin);
    // Removes the entry only if it is still this connection's; an older connection ending late
    // must not take a newer login offline.
    if (it != sessions_.end() && it->second == conn) sessions_.erase(it);
  }

  void Session(Conn& c, uint32_t uin, uint16_t family, uint16_t subtype, const Bytes& payload) {
    const Bytes data(payload.begin() + 10, payload.end());
    if (family == 0x0004 && subtype == 0x0006 && data.size() > 11) {
      // Eight cookie bytes and two of channel come before the name length at offset 10. With a
      // six-digit name the TLVs start at 17.
      const size_t snLen = data[10];
      if (11 + snLen > data.size()) return;
      Sent m;
      m.to.assign(data.begin() + 11, data.begin() + long(11 + snLen));
      auto t = Tlvs(data, 11 + snLen);
      // Without TLV 2 the block is empty and the message is still recorded, with no text.
      const Bytes& block = t[2];
      for (size_t p = 0; p + 4 <= block.size();) {
        const uint8_t id = block[p];
        const uint16_t len = Get16(&block[p + 2]);
        if (p + 4 + len > block.size()) break;
        if (id == 0x01 && len >= 4) {
          m.charset = Get16(&block[p + 4]);
          // Skips the four-byte fragment header and four bytes of charset and subset: a length of
          // 9 leaves five bytes of text. If several text fragments come, the last one is kept.
          m.text.assign(block.begin() + long(p + 8), block.begin() + long(p + 4 + len));
        }
        p += 4 + len;
      }
      std::lock_guard<std::mutex> g(lock_);
      sent_[uin].push_back(m);
    } else if (family == 0x0001 && subtype == 0x001E) {
      if (Tlvs(data).count(0x001D)) {
        std::lock_guard<std::mutex> g(lock_);
        extStatus_[uin].push_back(payload);
      }
    } else if (family == 0x0013 && subtype == 0x001A && !data.empty()) {
      const size_t n = data[0];
      // The granted byte follows the name, so it has to exist as well: for "123" it is data[4],
      // and at least five bytes are needed.
      if (1 + n >= data.size()) return;
      std::lock_guard<std::mutex> g(lock_);
      authReplies_[uin].emplace_back(std::string(data.begin() + 1, data.begin() + long(1 + n)), data[1 + n] == 1);
    } else if (family == 0x0015 && subtype == 0x0002) {
      auto t = Tlvs(data);
      const Bytes& m = t[1];
      // The ICQ block starts with a length, the UIN, the request type at 6 and a sequence number
      // at 8. The answers below repeat that sequence number.
      if (m.size() < 10) return;
      const uint16_t type = Get16LE(&m[6]);
      if (type == 0x003C) {
        std::vector<OfflineMessage> list;
        {
          std::lock_guard<std::mutex> g(lock_);
          // Copied so that the sends below run without lock_; a slow client would otherwise block
          // every other user of the server.
          list = offline_[uin];
        }
        for (const auto& o : list) {
          Bytes b;
          Put16LE(b, 0), Put32LE(b, uin), Put16LE(b, 0x0041), Put16LE(b, Get16LE(&m[8]));
          Put32LE(b, o.from), Put16LE(b, o.year), Put8(b, o.month), Put8(b, o.day), Put8(b, o.hour), Put8(b, o.minute);
          Put8(b, 1), Put8(b, 0), Put16LE(b, uint16_t(o.text.size() + 1)), Append(b, o.text), Put8(b, 0);
          // The length was written as 0 and is filled in now that the size is known, leaving out
          // its own two bytes. A message "hi" makes 27 bytes, so 25 goes in as 19 00.
          b[0] = uint8_t((b.size() - 2) & 0xFF), b[1] = uint8_t((b.size() - 2) >> 8);
          Bytes d;
          PutTlv(d, 0x0001, b);
          WriteSnac(c, 0x0015, 0x0003, d);
        }
        Bytes b;
        // The end mark follows even when no message was queued. Its length 9 is 4 + 2 + 2 + 1.
        Put16LE(b, 9), Put32LE(b, uin), Put16LE(b, 0x0042), Put16LE(b, Get16LE(&m[8])), Put8(b, 0);
        Bytes d;
        PutTlv(d, 0x0001, b);
        WriteSnac(c, 0x0015, 0x0003, d);
      } else if (type == 0x003E) {
        std::lock_guard<std::mutex> g(lock_);
        // The messages are dropped only on this request, so a client that never sends it gets them
        // again at its next asking.
        offline_[uin].clear();
      }
    }
  }

  bool Deliver(uint32_t uin, const std::string& from, uint16_t channel, const Bytes& tlvs) {
    Bytes d(8, 0x42);
    // The TLV count of 1 covers just the fixed TLV added below; the message's own TLV comes after
    // the counted ones.
    Put16(d, channel), Put8(d, uint8_t(from.size())), Append(d, from), Put16(d, 0), Put16(d, 1);
    PutTlv(d, 0x0001, Bytes{0x00, 0x50});
    Append(d, tlvs);
    return SendSnacTo(uin, 0x0004, 0x0007, d);
  }
  bool SendSnacTo(uint32_t uin, uint16_t family, uint16_t subtype, const Bytes& data) {
    std::shared_ptr<Conn> c;
    {
      std::lock_guard<std::mutex> g(lock_);
      auto it = sessions_.find(uin);
      if (it == sessions_.end()) return false;
      // The copied pointer keeps the Conn alive after lock_ is released, so the write does not
      // hold up other users of the lock.
      c = it->second;
    }
    return WriteSnac(*c, family, subtype, data);
  }

  int loginFd_ = -1, bosFd_ = -1;
  int loginPort_ = 0, bosPort_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> loginAttempts_{0}, keepAlives_{0}, logoffs_{0}, keyCounter_{0};
  // May be held while a writeLock is taken, as SendRaw does. Code that holds a writeLock must
  // therefore not take this one, or two threads could wait for each other.
  std::mutex lock_;
  // Finished connection threads stay here until the destructor joins them.
  std::vector<std::thread> threads_;
  std::vector<int> open_;
  std::map<uint32_t, std::string> passwords_;
  std::map<Bytes, uint32_t> cookies_;
  std::map<uint32_t, std::shared_ptr<Conn>> sessions_;
  std::map<uint32_t, int> logins_;
  std::map<uint32_t, std::vector<Sent>> sent_;
  std::map<uint32_t, std::vector<Bytes>> extStatus_;
  std::map<uint32_t, std::vector<std::pair<std::string, bool>>> authReplies_;
  std::map<uint32_t, std::vector<OfflineMessage>> offline_;
  std::string bosAddress_;
};

}  // namespace fsrv::test
