// Encoding and decoding of OSCAR frames, SNAC packets, TLVs and the message
// blocks the ICQ agents use. Pure functions and a frame reader state
// machine, apart from any connection; any thread may call them. Decoders
// never read past their input and never allocate more than it holds.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "icq/oscar/oscar_format.h"

namespace fsrv::oscar {

using Bytes = std::vector<uint8_t>;

// Appends numbers and bytes.
class TOscarWriter {
 public:
  TOscarWriter& U8(uint8_t v);
  TOscarWriter& U16(uint16_t v);
  TOscarWriter& U32(uint32_t v);
  TOscarWriter& U16LE(uint16_t v);
  TOscarWriter& U32LE(uint32_t v);
  TOscarWriter& Raw(const void* data, size_t n);
  TOscarWriter& Raw(const Bytes& b) { return Raw(b.data(), b.size()); }
  TOscarWriter& Raw(const std::string& s) { return Raw(s.data(), s.size()); }
  TOscarWriter& TTlv(uint16_t type, const Bytes& value);
  TOscarWriter& TTlv(uint16_t type, const std::string& value);
  Bytes& Data() { return data_; }
  Bytes Take() { return std::move(data_); }

 private:
  Bytes data_;
};

// Reads numbers and bytes; a read past the end sets failed() and yields 0/empty.
class TOscarReader {
 public:
  TOscarReader(const uint8_t* data, size_t size) : p_(data), n_(size) {}
  explicit TOscarReader(const Bytes& b) : TOscarReader(b.data(), b.size()) {}
  uint8_t U8();
  uint16_t U16();
  uint32_t U32();
  uint16_t U16LE();
  uint32_t U32LE();
  Bytes Take(size_t n);
  std::string Text(size_t n);
  bool Skip(size_t n);
  size_t Left() const { return failed_ ? 0 : n_ - pos_; }
  const uint8_t* Here() const { return p_ + pos_; }
  bool Failed() const { return failed_; }

 private:
  bool Need(size_t n);
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
  bool failed_ = false;
};

struct TFlap {
  uint8_t channel = 0;
  uint16_t sequence = 0;
  Bytes payload;
};

// Collects whole frames from a byte stream. A frame whose start byte is
// wrong puts the reader into the error state for good (the stream has lost
// its framing). It holds at most one partial frame (6 + 65535 bytes).
class TFlapReader {
 public:
  void Feed(const uint8_t* data, size_t size);
  std::optional<TFlap> Next();
  bool Broken() const { return broken_; }

 private:
  Bytes buffer_;
  size_t start_ = 0;
  bool broken_ = false;
};

Bytes BuildFlap(uint8_t channel, uint16_t sequence, const Bytes& payload);

struct TSnac {
  uint16_t family = 0;
  uint16_t subtype = 0;
  uint16_t flags = 0;
  uint32_t requestId = 0;
  Bytes data;  // after the optional extra block
};

std::optional<TSnac> ParseSnac(const Bytes& payload);
Bytes BuildSnac(uint16_t family, uint16_t subtype, uint16_t flags, uint32_t requestId, const Bytes& data);

struct TTlv {
  uint16_t type = 0;
  Bytes value;
};
using TTlvList = std::vector<TTlv>;

// TLVs up to the end of the input or `count` of them; a truncated TLV ends
// the list and clears `complete`.
TTlvList ParseTlvs(TOscarReader& r, size_t count = SIZE_MAX, bool* complete = nullptr);
TTlvList ParseTlvs(const Bytes& data);
const TTlv* FindTlv(const TTlvList& list, uint16_t type);

// --- Message blocks --------------------------------------------------------

// Texts between the client and its owner are 8-bit Windows-1251.

// Reply of the login server to the login request.
struct TLoginReply {
  std::string screenName;
  std::string bosAddress;  // "host:port"
  Bytes cookie;
  uint16_t errorCode = 0;  // 0 when the reply carries a BOS address
};
std::optional<TLoginReply> ParseLoginReply(const Bytes& snacData);

// The BOS address of a login reply: a host name, an IPv4 address or an IPv6
// address in brackets, then optionally ":" and a port 1-65535 (`defaultPort`
// when absent). The login connection is not protected, so anything else is
// refused: the address goes into a proxy's request line.
struct THostPort {
  std::string host;  // IPv6 without its brackets
  int port = 0;
};
std::optional<THostPort> ParseBosAddress(const std::string& text, int defaultPort);
// "host:port" as a request line names it (IPv6 in brackets).
std::string HostPortText(const std::string& host, int port);
// The key of the key reply.
std::optional<std::string> ParseKeyReply(const Bytes& snacData);
// MD5(key + MD5(password) + salt), as the login request carries it.
Bytes PasswordHash(const std::string& key, const std::string& password);

// An incoming message of any ICBM channel, or an authorisation request.
struct TIncoming {
  enum Kind { Message, AuthRequest };
  Kind kind = Message;
  std::string from;  // sender's screen name (UIN)
  std::string text;  // Windows-1251
  uint16_t channel = 0;
};
std::optional<TIncoming> ParseIcbm(const Bytes& snacData);
std::optional<TIncoming> ParseAuthRequest(const Bytes& snacData);

// A reply of the ICQ meta service.
struct TMetaReply {
  uint32_t owner = 0;
  uint16_t type = 0;
  uint16_t sequence = 0;
  // Offline message: sender, the time it carries (UTC) and the text.
  uint32_t from = 0;
  uint16_t year = 0;
  uint8_t month = 0, day = 0, hour = 0, minute = 0;
  uint8_t msgType = 0;
  std::string text;
};
std::optional<TMetaReply> ParseMetaReply(const Bytes& snacData);
// The time an offline message carries, when its fields are a real date
// between 1970 and 2200 (the clock and the four-digit time texts hold it);
// nothing otherwise.
std::optional<std::chrono::system_clock::time_point> OfflineTime(const TMetaReply& m);

// Outgoing blocks (SNAC data only).
Bytes BuildKeyRequest(const std::string& screenName);
Bytes BuildLoginRequest(const std::string& screenName, const Bytes& hash);
Bytes BuildCookieSignon(const Bytes& cookie);
// Channel 1 message in UCS-2 (big-endian).
Bytes BuildIcbmText(const Bytes& cookie, const std::string& to, const std::string& text1251);
Bytes BuildMetaRequest(uint32_t owner, uint16_t type, uint16_t sequence);
Bytes BuildAuthReply(const std::string& to, bool grant, const std::string& reason);
Bytes BuildOnlineStatus(uint32_t status);
// TLV 0x1D with the status note item (UTF-8) and the mood item.
Bytes BuildExtendedStatus(const std::string& noteUtf8, const std::string& mood);

// Rich text (RTF) to plain text; other text unchanged.
std::string RtfToPlain(const std::string& text);

}  // namespace fsrv::oscar
