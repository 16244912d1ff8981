/*
 * Translates between raw OSCAR bytes and plain structs, in both directions. Incoming stream bytes
 * go through TFlapReader, a frame's payload through ParseSnac, and the SNAC data through the
 * parser for its block; outgoing blocks take the reverse path through BuildSnac and BuildFlap,
 * with sequence numbers and request ids supplied by the caller. Parsers lean on TOscarReader,
 * whose failure sticks, so they read several fields and test once, answering nullopt for bad
 * input. The login blocks depend on each other: the key from ParseKeyReply feeds PasswordHash, its
 * result feeds BuildLoginRequest, and the cookie from ParseLoginReply feeds BuildCookieSignon.
 */
#include "icq/oscar/oscar_codec.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include "platform/code_page.h"

namespace fsrv::oscar {

// --- TOscarWriter / TOscarReader --------------------------------------------------------

TOscarWriter& TOscarWriter::U8(uint8_t v) {
  data_.push_back(v);
  return *this;
}
// Network order, high byte first: 0x1234 goes out as 12 34. The LE variants below write 34 12,
// which the ICQ blocks nested inside TLVs use.
TOscarWriter& TOscarWriter::U16(uint16_t v) { return U8(uint8_t(v >> 8)).U8(uint8_t(v)); }
TOscarWriter& TOscarWriter::U32(uint32_t v) { return U16(uint16_t(v >> 16)).U16(uint16_t(v)); }
TOscarWriter& TOscarWriter::U16LE(uint16_t v) { return U8(uint8_t(v)).U8(uint8_t(v >> 8)); }
TOscarWriter& TOscarWriter::U32LE(uint32_t v) { return U16LE(uint16_t(v)).U16LE(uint16_t(v >> 16)); }
TOscarWriter& TOscarWriter::Raw(const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  data_.insert(data_.end(), p, p + n);
  return *this;
}
TOscarWriter& TOscarWriter::TTlv(uint16_t type, const Bytes& value) {
  // The length field has 16 bits; a longer value would be written with a wrapped length, and the
  // receiver would read the rest of it as further TLVs.
  if (value.size() > 0xFFFF) throw std::length_error("TLV too long");
  return U16(type).U16(uint16_t(value.size())).Raw(value);
}
TOscarWriter& TOscarWriter::TTlv(uint16_t type, const std::string& value) { return TTlv(type, Bytes(value.begin(), value.end())); }

// Gate for reads that move the position. Comparing with n_ - pos_ rather than adding to pos_
// cannot overflow, and pos_ never passes n_. Once failed_ is set even a request for 0 bytes is
// refused, so one check of Failed() at the end covers a whole run of reads.
bool TOscarReader::Need(size_t n) {
  if (failed_ || n > n_ - pos_) {
    failed_ = true;
    return false;
  }
  return true;
}
uint8_t TOscarReader::U8() { return Need(1) ? p_[pos_++] : 0; }
uint16_t TOscarReader::U16() {
  if (!Need(2)) return 0;
  uint16_t v = uint16_t(p_[pos_] << 8 | p_[pos_ + 1]);
  pos_ += 2;
  return v;
}
// The high half is read in its own statement because the operands of | have no fixed order of
// evaluation. If only two bytes are left, the result holds the high half alone, so the value
// counts only when Failed() is false.
uint32_t TOscarReader::U32() {
  uint32_t hi = U16();
  return hi << 16 | U16();
}
uint16_t TOscarReader::U16LE() {
  if (!Need(2)) return 0;
  uint16_t v = uint16_t(p_[pos_] | p_[pos_ + 1] << 8);
  pos_ += 2;
  return v;
}
uint32_t TOscarReader::U32LE() {
  uint32_t lo = U16LE();
  return lo | uint32_t(U16LE()) << 16;
}
Bytes TOscarReader::Take(size_t n) {
  if (!Need(n)) return {};
  Bytes b(p_ + pos_, p_ + pos_ + n);
  pos_ += n;
  return b;
}
std::string TOscarReader::Text(size_t n) {
  if (!Need(n)) return {};
  std::string s(reinterpret_cast<const char*>(p_ + pos_), n);
  pos_ += n;
  return s;
}
bool TOscarReader::Skip(size_t n) {
  if (!Need(n)) return false;
  pos_ += n;
  return true;
}

// --- FLAP -------------------------------------------------------------------

void TFlapReader::Feed(const uint8_t* data, size_t size) {
  if (broken_) return;
  // When the consumed part is the whole buffer, it can be dropped without moving a byte.
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), data, data + size);
}

// Returns nullopt both when more bytes are needed and when framing is lost; Broken() tells the two
// apart. One Feed may complete several frames, so call this until it returns nothing.
std::optional<TFlap> TFlapReader::Next() {
  if (broken_) return std::nullopt;
  const size_t have = buffer_.size() - start_;
  if (have < kFlapHeaderSize) return std::nullopt;
  const uint8_t* h = buffer_.data() + start_;
  if (h[0] != kFlapStart) {
    broken_ = true;
    buffer_.clear();
    start_ = 0;
    return std::nullopt;
  }
  // Big-endian payload length: bytes 01 2C give 300, so the frame is complete once 306 bytes are
  // there. Until then nothing is consumed and the header is simply read again next time.
  const size_t length = size_t(h[4]) << 8 | h[5];
  if (have < kFlapHeaderSize + length) return std::nullopt;
  TFlap f;
  f.channel = h[1];
  f.sequence = uint16_t(h[2] << 8 | h[3]);
  // The payload is copied out before the erase below, which would invalidate h.
  f.payload.assign(h + kFlapHeaderSize, h + kFlapHeaderSize + length);
  start_ += kFlapHeaderSize + length;
  // Keep the buffer from growing with the stream.
  if (start_ > 0x10000) {
    // Consumed bytes are removed only after more than 64 KiB of them have piled up; erasing after
    // each frame would move the remaining bytes every time.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  return f;
}

Bytes BuildFlap(uint8_t channel, uint16_t sequence, const Bytes& payload) {
  if (payload.size() > kFlapMaxPayload) throw std::length_error("FLAP payload too long");
  TOscarWriter w;
  w.U8(kFlapStart).U8(channel).U16(sequence).U16(uint16_t(payload.size())).Raw(payload);
  return w.Take();
}

// --- SNAC / TLV -------------------------------------------------------------

std::optional<TSnac> ParseSnac(const Bytes& payload) {
  TOscarReader r(payload);
  TSnac s;
  s.family = r.U16();
  s.subtype = r.U16();
  s.flags = r.U16();
  s.requestId = r.U32();
  if (r.Failed()) return std::nullopt;
  // The flag announces a length-prefixed block ahead of the data. If the length itself is cut off,
  // U16 gives 0, but Skip(0) still fails on the failed reader, so the packet is refused.
  if (s.flags & kSnacFlagExtra) {
    const uint16_t extra = r.U16();
    if (!r.Skip(extra)) return std::nullopt;
  }
  s.data.assign(r.Here(), r.Here() + r.Left());
  return s;
}

Bytes BuildSnac(uint16_t family, uint16_t subtype, uint16_t flags, uint32_t requestId, const Bytes& data) {
  TOscarWriter w;
  w.U16(family).U16(subtype).U16(flags).U32(requestId).Raw(data);
  return w.Take();
}

// Leaves the reader just behind the last TLV taken, so a caller can go on with what follows a
// counted list. TLVs read before a truncated one are kept, and the reader then stays failed. Input
// that ends cleanly before `count` is reached does not clear `complete`.
TTlvList ParseTlvs(TOscarReader& r, size_t count, bool* complete) {
  TTlvList list;
  if (complete) *complete = true;
  while (count-- > 0 && r.Left() > 0) {
    TTlv t;
    t.type = r.U16();
    const uint16_t len = r.U16();
    t.value = r.Take(len);
    if (r.Failed()) {
      if (complete) *complete = false;
      break;
    }
    list.push_back(std::move(t));
  }
  return list;
}

TTlvList ParseTlvs(const Bytes& data) {
  TOscarReader r(data);
  return ParseTlvs(r);
}

// With duplicate types the first one wins. The pointer refers into the list, so the list must
// outlive it and stay unchanged.
const TTlv* FindTlv(const TTlvList& list, uint16_t type) {
  for (const auto& t : list)
    if (t.type == type) return &t;
  return nullptr;
}

// --- Texts ------------------------------------------------------------------

std::string RtfToPlain(const std::string& text) {
  // A single pass that tracks groups on a stack. For example "{\\rtf1 Hi\\par}" reads the word rtf
  // with number 1, swallows the space, collects "Hi", adds a line break for \\par and loses that
  // break in the final trim, giving "Hi".
  if (text.rfind("{\\rtf", 0) != 0) return text;
  std::string out;
  // Per group: whether its text is skipped (font tables, pictures, \*).
  std::vector<bool> skip{false};
  int ucSkip = 0;
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const char c = text[i];
    if (c == '{') {
      if (skip.size() > 256) return out;  // nesting without end: stop
      // A new group inherits its parent's state, so groups nested in a font table stay skipped
      // too.
      skip.push_back(skip.back());
      ++i;
    } else if (c == '}') {
      // The bottom entry is never popped, so surplus closing braces cannot empty the stack that
      // skip.back() relies on.
      if (skip.size() > 1) skip.pop_back();
      ++i;
    } else if (c == '\\' && i + 1 < n) {
      const char d = text[i + 1];
      if (d == '\\' || d == '{' || d == '}') {
        if (!skip.back()) out += d;
        i += 2;
      } else if (d == '\'') {
        // \\'e0 becomes the single byte E0, taken as Windows-1251. The step of 4 may run past the
        // end of a cut-off escape; the loop condition then stops.
        if (i + 3 < n && !skip.back() && isxdigit(static_cast<unsigned char>(text[i + 2])) &&
            isxdigit(static_cast<unsigned char>(text[i + 3])))
          out += char(std::stoi(text.substr(i + 2, 2), nullptr, 16));
        i += 4;
      } else if (d == '*') {
        skip.back() = true;
        i += 2;
      } else if (isalpha(static_cast<unsigned char>(d))) {
        // A control word is its letters, an optional signed number and one optional space. That
        // space is a delimiter, not text. The number takes at most ten characters, sign included.
        size_t j = i + 1;
        while (j < n && isalpha(static_cast<unsigned char>(text[j]))) ++j;
        const std::string word = text.substr(i + 1, j - i - 1);
        size_t k = j;
        if (k < n && text[k] == '-') ++k;
        while (k < n && k - j < 10 && isdigit(static_cast<unsigned char>(text[k]))) ++k;
        const std::string num = text.substr(j, k - j);
        if (k < n && text[k] == ' ') ++k;
        i = k;
        if (word == "fonttbl" || word == "colortbl" || word == "stylesheet" || word == "info" || word == "pict")
          skip.back() = true;
        if (skip.back()) continue;
        if (word == "par" || word == "line") {
          out += "\r\n";
        } else if (word == "tab") {
          out += '\t';
        } else if (word == "u" && !num.empty() && num != "-") {
          long v = std::stol(num);
          if (v < 0) v += 65536;
          out += platform::Win1251Char(uint32_t(v));
          ucSkip = 1;
        }
        // A character standing in for \u in readers without Unicode.
        if (ucSkip > 0 && i < n && text[i] != '\\' && text[i] != '{' && text[i] != '}') {
          ++i;
          --ucSkip;
        }
        ucSkip = 0;
      } else {
        // Other control symbols are dropped together with their backslash.
        i += 2;
      }
    } else {
      // Raw line ends in RTF source are only layout; line breaks in the text come from \\par and
      // \\line.
      if (!skip.back() && c != '\r' && c != '\n') out += c;
      ++i;
    }
  }
  while (out.size() >= 2 && out.compare(out.size() - 2, 2, "\r\n") == 0) out.resize(out.size() - 2);
  return out;
}

// --- Login ------------------------------------------------------------------

namespace {
Bytes Md5(const void* data, size_t n) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(data, n, md, &len, EVP_md5(), nullptr)) throw std::runtime_error("MD5");
  return Bytes(md, md + len);
}
}  // namespace

Bytes PasswordHash(const std::string& key, const std::string& password) {
  const Bytes inner = Md5(password.data(), password.size());
  TOscarWriter w;
  // The inner digest goes in as its raw 16 bytes, not as hex, and the size less one keeps the
  // terminating zero of the salt out of the hash.
  w.Raw(key).Raw(inner).Raw(kLoginSalt, sizeof kLoginSalt - 1);
  return Md5(w.Data().data(), w.Data().size());
}

// Succeeds for two kinds of reply: a refusal with a nonzero errorCode, or an acceptance with both
// address and cookie. Callers look at errorCode first.
std::optional<TLoginReply> ParseLoginReply(const Bytes& snacData) {
  const TTlvList tlvs = ParseTlvs(snacData);
  TLoginReply r;
  if (auto t = FindTlv(tlvs, tlv::kScreenName)) r.screenName.assign(t->value.begin(), t->value.end());
  if (auto t = FindTlv(tlvs, tlv::kErrorCode)) {
    TOscarReader rd(t->value);
    r.errorCode = rd.U16();
    // An error TLV that holds 0 or is too short still means refusal; 0xFFFF keeps it from passing
    // for success, which is what 0 stands for.
    if (r.errorCode == 0) r.errorCode = 0xFFFF;
  }
  if (auto t = FindTlv(tlvs, tlv::kBosAddress)) r.bosAddress.assign(t->value.begin(), t->value.end());
  if (auto t = FindTlv(tlvs, tlv::kCookie)) r.cookie = t->value;
  if (r.errorCode == 0 && (r.bosAddress.empty() || r.cookie.empty())) return std::nullopt;
  return r;
}

namespace {

// Digits and dots pass, so IPv4 addresses are accepted here as well. Spaces, line ends and colons
// are refused, since the name ends up in a request line. An empty label is caught at the dot after
// it: "a..b" fails while a single closing dot passes.
bool IsHostName(const std::string& h) {
  if (h.empty() || h.size() > 253) return false;
  size_t label = 0;
  for (char c : h) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      if (++label > 63) return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<THostPort> ParseBosAddress(const std::string& text, int defaultPort) {
  THostPort hp;
  std::string port;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos) return std::nullopt;
    hp.host = text.substr(1, close - 1);
    in6_addr a;
    if (hp.host.empty() || hp.host.size() > INET6_ADDRSTRLEN || ::inet_pton(AF_INET6, hp.host.c_str(), &a) != 1)
      return std::nullopt;
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return std::nullopt;
      port = text.substr(close + 2);
      // A colon with nothing behind it is refused here, because an empty port further down means
      // that none was given.
      if (port.empty()) return std::nullopt;
    }
  } else {
    const size_t colon = text.find(':');
    hp.host = text.substr(0, colon);
    if (!IsHostName(hp.host)) return std::nullopt;
    if (colon != std::string::npos) {
      port = text.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
  }
  if (port.empty()) {
    hp.port = defaultPort;
  } else {
    // Five digits at most keep the sum far from overflowing; 99999 still gets through the loop and
    // falls to the range check, which covers the default port too.
    if (port.size() > 5) return std::nullopt;
    hp.port = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      hp.port = hp.port * 10 + (c - '0');
    }
  }
  if (hp.port < 1 || hp.port > 65535) return std::nullopt;
  return hp;
}

std::string HostPortText(const std::string& host, int port) {
  // Only an IPv6 host can contain a colon, since IsHostName refuses it, so the colon decides about
  // the brackets.
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<std::string> ParseKeyReply(const Bytes& snacData) {
  TOscarReader r(snacData);
  const uint16_t len = r.U16();
  std::string key = r.Text(len);
  if (r.Failed()) return std::nullopt;
  return key;
}

Bytes BuildKeyRequest(const std::string& screenName) {
  TOscarWriter w;
  w.TTlv(tlv::kScreenName, screenName).TTlv(0x004B, Bytes{}).TTlv(0x005A, Bytes{});
  return w.Take();
}

// Needs the hash from PasswordHash, so it can be built only after the key reply has arrived.
Bytes BuildLoginRequest(const std::string& screenName, const Bytes& hash) {
  TOscarWriter w;
  w.TTlv(tlv::kScreenName, screenName).TTlv(tlv::kPasswordHash, hash).TTlv(0x004C, Bytes{});
  w.TTlv(tlv::kClientId, std::string("FileServer ICQ gateway"));
  w.TTlv(0x000F, std::string("ru")).TTlv(0x000E, std::string("ru"));
  return w.Take();
}

Bytes BuildCookieSignon(const Bytes& cookie) {
  TOscarWriter w;
  // The version is a bare 32-bit number ahead of the TLV, not a TLV itself.
  w.U32(kProtocolVersion).TTlv(tlv::kCookie, cookie);
  return w.Take();
}

// --- Messages ---------------------------------------------------------------

namespace {

// Channel 1: fragments inside TLV 2.
std::optional<std::string> Channel1Text(const Bytes& block) {
  TOscarReader r(block);
  std::string text;
  bool any = false;
  // Each fragment is an id, a byte that is ignored, a 16-bit length and the data. A tail shorter
  // than this header is ignored, and a truncated fragment ends the loop but keeps the text
  // gathered so far.
  while (r.Left() >= 4) {
    const uint8_t id = r.U8();
    r.U8();
    const uint16_t len = r.U16();
    Bytes data = r.Take(len);
    if (r.Failed()) break;
    // Passes over other fragments, such as the capabilities one that BuildIcbmText puts first, and
    // text too short for its four bytes ahead of the characters.
    if (id != kFragmentText || data.size() < 4) continue;
    const uint16_t charset = uint16_t(data[0] << 8 | data[1]);
    if (charset == kCharsetUcs2)
      text += platform::Ucs2BEToWin1251(data.data() + 4, data.size() - 4);
    else
      text.append(reinterpret_cast<const char*>(data.data() + 4), data.size() - 4);
    // Tells an empty text, which is a message, from a block without any text fragment, which is
    // not.
    any = true;
  }
  if (!any) return std::nullopt;
  return text;
}

std::string CutAtZero(std::string s) {
  auto z = s.find('\0');
  if (z != std::string::npos) s.resize(z);
  return s;
}

// The reason of a channel 4 authorisation request: fields split by 0xFE,
// the reason last.
std::string AuthReason(const std::string& text) {
  auto p = text.rfind('\xFE');
  return p == std::string::npos ? text : text.substr(p + 1);
}

constexpr char kUtf8Capability[] = "{0946134E-4C7F-11D1-8222-444553540000}";

// Channel 2: the ICQ block in TLV 0x2711 of the rendezvous data.
std::optional<TIncoming> Channel2(const Bytes& rendezvous) {
  TOscarReader r(rendezvous);
  const uint16_t kind = r.U16();
  r.Skip(8 + 16);
  if (r.Failed() || kind != 0) return std::nullopt;
  const TTlvList tlvs = ParseTlvs(r);
  const TTlv* ext = FindTlv(tlvs, tlv::kExtendedData);
  if (!ext) return std::nullopt;
  TOscarReader e(ext->value);
  // Skips two blocks, each led by its own little-endian length; the length is read before Skip
  // runs, so the skip starts right behind it.
  e.Skip(e.U16LE());
  e.Skip(e.U16LE());
  const uint8_t type = e.U8();
  e.U8();
  e.U16LE();
  e.U16LE();
  const uint16_t len = e.U16LE();
  std::string text = CutAtZero(e.Text(len));
  // Checked before the optional tail is read, so a missing or damaged tail costs only the UTF-8
  // mark and not the message.
  if (e.Failed()) return std::nullopt;
  bool utf8 = false;
  if (e.Left() >= 12) {
    e.Skip(8);  // colours
    const uint32_t glen = e.U32LE();
    if (glen <= e.Left()) utf8 = e.Text(glen) == kUtf8Capability;
  }
  TIncoming in;
  in.channel = 2;
  if (type == kMsgAuthRequest) {
    in.kind = TIncoming::AuthRequest;
    in.text = AuthReason(text);
  } else if (type == kMsgPlain) {
    in.text = utf8 ? platform::Utf8ToWin1251(text) : text;
  } else {
    return std::nullopt;
  }
  return in;
}

// Little-endian block without TLVs. The first four bytes are read past; ParseIcbm fills in the
// sender from the packet's own header.
std::optional<TIncoming> Channel4(const Bytes& block) {
  TOscarReader r(block);
  r.U32LE();
  const uint8_t type = r.U8();
  r.U8();
  const uint16_t len = r.U16LE();
  std::string text = CutAtZero(r.Text(len));
  if (r.Failed()) return std::nullopt;
  TIncoming in;
  in.channel = 4;
  if (type == kMsgAuthRequest) {
    in.kind = TIncoming::AuthRequest;
    in.text = AuthReason(text);
  } else if (type == kMsgPlain) {
    in.text = text;
  } else {
    return std::nullopt;
  }
  return in;
}

}  // namespace

std::optional<TIncoming> ParseIcbm(const Bytes& snacData) {
  TOscarReader r(snacData);
  r.Skip(8);
  const uint16_t channel = r.U16();
  std::string from = r.Text(r.U8());
  r.U16();  // warning level
  const uint16_t infoCount = r.U16();
  // Parsed only to move the reader past the sender's TLVs. Dropping the list keeps its types from
  // being mistaken for those of the message TLVs that follow.
  ParseTlvs(r, infoCount);
  // Damage up to here drops the packet, whereas a truncated TLV later only shortens the list, and
  // the message survives if its TLV came earlier.
  if (r.Failed()) return std::nullopt;
  const TTlvList tlvs = ParseTlvs(r);
  std::optional<TIncoming> in;
  if (channel == 1) {
    if (const TTlv* t = FindTlv(tlvs, tlv::kMessageData)) {
      if (auto text = Channel1Text(t->value)) {
        in.emplace();
        in->channel = 1;
        in->text = *text;
      }
    }
  } else if (channel == 2 || channel == 4) {
    if (const TTlv* t = FindTlv(tlvs, tlv::kRendezvous)) in = channel == 2 ? Channel2(t->value) : Channel4(t->value);
  }
  if (in) {
    in->from = from;
    // Only message text is converted from RTF; the reason of an authorisation request stays as it
    // came.
    if (in->kind == TIncoming::Message) in->text = RtfToPlain(in->text);
  }
  return in;
}

std::optional<TIncoming> ParseAuthRequest(const Bytes& snacData) {
  TOscarReader r(snacData);
  TIncoming in;
  in.kind = TIncoming::AuthRequest;
  in.from = r.Text(r.U8());
  in.text = platform::Utf8ToWin1251(r.Text(r.U16()));
  if (r.Failed()) return std::nullopt;
  return in;
}

std::optional<TMetaReply> ParseMetaReply(const Bytes& snacData) {
  const TTlvList tlvs = ParseTlvs(snacData);
  const TTlv* t = FindTlv(tlvs, tlv::kMetaData);
  if (!t) return std::nullopt;
  TOscarReader r(t->value);
  TMetaReply m;
  // The inner length is read but not used; the TLV's own size bounds the reads.
  r.U16LE();
  m.owner = r.U32LE();
  m.type = r.U16LE();
  m.sequence = r.U16LE();
  if (r.Failed()) return std::nullopt;
  // Only offline messages have their body decoded. For other types just owner, type and sequence
  // are filled in.
  if (m.type == kMetaOfflineMessage) {
    m.from = r.U32LE();
    m.year = r.U16LE();
    m.month = r.U8();
    m.day = r.U8();
    m.hour = r.U8();
    m.minute = r.U8();
    m.msgType = r.U8();
    r.U8();
    m.text = CutAtZero(r.Text(r.U16LE()));
    if (r.Failed()) return std::nullopt;
  }
  return m;
}

std::optional<std::chrono::system_clock::time_point> OfflineTime(const TMetaReply& m) {
  using namespace std::chrono;
  if (m.year < 1970 || m.year > 2200 || m.hour > 23 || m.minute > 59) return std::nullopt;
  const year_month_day date{year{m.year}, month{m.month}, day{m.day}};
  // Catches what the range checks let through, such as month 0 or 30 February.
  if (!date.ok()) return std::nullopt;
  return sys_days(date) + hours(m.hour) + minutes(m.minute);
}

Bytes BuildIcbmText(const Bytes& cookie, const std::string& to, const std::string& text1251) {
  if (to.size() > 0xFF) throw std::length_error("screen name too long");
  const Bytes ucs2 = platform::Win1251ToUcs2BE(text1251);
  // The frame must hold the SNAC header, the fixed fields and the text.
  if (ucs2.size() > kFlapMaxPayload - 64 - to.size()) throw std::length_error("message too long");
  TOscarWriter frag;
  frag.U8(kFragmentCaps).U8(1).U16(1).U8(1);
  // The fragment length counts the charset and the zero word after it: "Hi" is 4 bytes in UCS-2,
  // so the length is 8.
  frag.U8(kFragmentText).U8(1).U16(uint16_t(ucs2.size() + 4)).U16(kCharsetUcs2).U16(0).Raw(ucs2);
  TOscarWriter w;
  w.Raw(cookie).U16(1).U8(uint8_t(to.size())).Raw(to).TTlv(tlv::kMessageData, frag.Take()).TTlv(tlv::kStoreOffline, Bytes{});
  return w.Take();
}

Bytes BuildMetaRequest(uint32_t owner, uint16_t type, uint16_t sequence) {
  TOscarWriter inner;
  // The leading 8 is the length of what follows it: 4 for the owner, 2 for the type and 2 for the
  // sequence.
  inner.U16LE(8).U32LE(owner).U16LE(type).U16LE(sequence);
  TOscarWriter w;
  w.TTlv(tlv::kMetaData, inner.Take());
  return w.Take();
}

Bytes BuildAuthReply(const std::string& to, bool grant, const std::string& reason) {
  // The name's length is written in one byte and the reason's in two, so anything longer would be
  // sent with a wrapped length.
  if (to.size() > 0xFF || reason.size() > 0xFFFF) throw std::length_error("auth reply too long");
  TOscarWriter w;
  w.U8(uint8_t(to.size())).Raw(to).U8(grant ? 1 : 0).U16(uint16_t(reason.size())).Raw(reason);
  return w.Take();
}

Bytes BuildOnlineStatus(uint32_t status) {
  TOscarWriter v;
  v.U32(status);
  TOscarWriter w;
  w.TTlv(tlv::kStatus, v.Take());
  return w.Take();
}

Bytes BuildExtendedStatus(const std::string& noteUtf8, const std::string& mood) {
  // An item's length is one byte: the note item holds at most 251 bytes of
  // text; a longer note is cut at a character boundary.
  std::string note = noteUtf8.substr(0, 251);
  // The test looks at the first byte left out: while that is a UTF-8 continuation byte, the cut is
  // inside a character. With 126 two-byte letters, 252 bytes, the cut at 251 splits the last
  // letter; one byte is dropped and 125 whole letters remain.
  if (note.size() < noteUtf8.size())
    while (!note.empty() && (static_cast<unsigned char>(noteUtf8[note.size()]) & 0xC0) == 0x80) note.pop_back();
  const std::string m = mood.substr(0, 255);
  TOscarWriter items;
  // The item length counts the inner 16-bit text length and the closing zero word besides the
  // text: 3 bytes of note give 7, and 251 give exactly 255.
  items.U16(kItemStatusNote).U8(0x04).U8(uint8_t(note.size() + 4)).U16(uint16_t(note.size())).Raw(note).U16(0);
  items.U16(kItemMood).U8(0x00).U8(uint8_t(m.size())).Raw(m);
  TOscarWriter w;
  w.TTlv(tlv::kExtStatus, items.Take());
  return w.Take();
}

}  // namespace fsrv::oscar
