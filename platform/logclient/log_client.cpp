// LogClient.so: each line becomes one RFC 5424 syslog datagram (facility
// user, severity informational) sent over UDP to the address the setting
// names: "udp:<host>:<port>" (the "udp:" prefix may be left out; IPv6 hosts
// in brackets). Texts arrive in the log's charset, converted by the server;
// a UTF-8 text is sent with the BOM that marks it, any other as it is.
//
// Threading: DLL_MessageToLogServer may run on many threads at once; the
// socket is created by DLL_Initialize and closed by DLL_Finalize, which the
// server calls when no line is in flight.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "fs_logclient.h"
#include "platform/code_page.h"

namespace {

struct Target {
  int fd = -1;
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::string host;
};

std::shared_mutex g_lock;
Target g_target;

bool ParseSetting(const std::string& setting, std::string& host, std::string& port) {
  std::string s = setting;
  if (s.rfind("udp:", 0) == 0) s = s.substr(4);
  if (!s.empty() && s[0] == '[') {
    auto close = s.find(']');
    if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
  } else {
    auto colon = s.rfind(':');
    if (colon == std::string::npos) return false;
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
  }
  return !host.empty() && !port.empty();
}

// RFC 5424 fields must be printable US-ASCII without blanks.
std::string Field(const char* s, size_t max) {
  std::string r;
  for (const char* p = s; p && *p && r.size() < max; ++p)
    if (*p > 32 && *p < 127) r += *p;
  return r.empty() ? "-" : r;
}

// OLE date (local time) to "YYYY-MM-DDThh:mm:ss.mmm" without zone: the
// server hands local time and no offset, so the zone is left out.
std::string Timestamp(double ole) {
  if (!(ole > 0.0) || !std::isfinite(ole) || ole > 2958466.0) return "-";
  double secs = (ole - 25569.0) * 86400.0;
  auto whole = static_cast<time_t>(std::floor(secs));
  int ms = static_cast<int>(std::lround((secs - static_cast<double>(whole)) * 1000.0));
  if (ms >= 1000) {
    ++whole;
    ms -= 1000;
  }
  std::tm tm{};
  gmtime_r(&whole, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buf;
}

}  // namespace

extern "C" uint8_t DLL_Initialize(const char* Setting, int32_t /*Value*/) {
  std::unique_lock<std::shared_mutex> g(g_lock);
  if (g_target.fd >= 0) return 1;
  std::string host, port;
  if (!Setting || !ParseSetting(Setting, host, port)) return 0;
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) return 0;
  int fd = socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    freeaddrinfo(res);
    return 0;
  }
  std::memcpy(&g_target.addr, res->ai_addr, res->ai_addrlen);
  g_target.len = res->ai_addrlen;
  freeaddrinfo(res);
  g_target.fd = fd;
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  g_target.host = Field(name, 255);
  return 1;
}

extern "C" void DLL_Finalize(void) {
  std::unique_lock<std::shared_mutex> g(g_lock);
  if (g_target.fd >= 0) close(g_target.fd);
  g_target = Target{};
}

extern "C" uint8_t DLL_MessageToLogServer(double Time, const char* ProcessName,
                                          const char* ModuleName, const char* Tag,
                                          const char* Text) {
  try {
    std::shared_lock<std::shared_mutex> g(g_lock);
    if (g_target.fd < 0) return 0;
    (void)ModuleName;
    // <14>: facility user (1), severity informational (6).
    std::string msg = "<14>1 " + Timestamp(Time) + " " + g_target.host + " " +
                      Field(ProcessName, 48) + " " + std::to_string(getpid()) + " " +
                      Field(Tag, 32) + " - ";
    const std::string text = Text ? Text : "";
    const bool utf8 = fsrv::platform::IsUtf8(text);
    if (utf8) msg += "\xEF\xBB\xBF";
    msg += text;
    // A datagram carries at most 64 KiB; longer lines are cut, UTF-8 ones
    // between characters.
    constexpr size_t kMaxDatagram = 65000;
    if (msg.size() > kMaxDatagram)
      msg.resize(utf8 ? fsrv::platform::Utf8Prefix(msg, kMaxDatagram) : kMaxDatagram);
    ssize_t n = sendto(g_target.fd, msg.data(), msg.size(), 0,
                       reinterpret_cast<const sockaddr*>(&g_target.addr), g_target.len);
    return n == static_cast<ssize_t>(msg.size()) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}
