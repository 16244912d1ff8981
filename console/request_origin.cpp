/*
 * Compares a request's Host and Origin headers with what the console answers to, after bringing
 * names to lower case and addresses to one spelling.
 */
#include "console/request_origin.h"

#include <arpa/inet.h>

namespace fsrv {

namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// An address in one spelling, so that "::1" and "0:0::1" compare equal.
std::string Canonical(const std::string& address) {
  in6_addr v6{};
  in_addr v4{};
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return inet_ntop(AF_INET, &v4, text, sizeof text);
  if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return {};
  // A mapped IPv4 address becomes its dotted form, so a connection on an IPv6 socket still matches
  // a Host given in IPv4.
  if (IN6_IS_ADDR_V4MAPPED(&v6)) return inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
  return inet_ntop(AF_INET6, &v6, text, sizeof text);
}

}  // namespace

bool HostAdmitted(std::string_view host, const std::string& local, const std::set<std::string>& names) {
  std::string_view name = host;
  // "[::1]:8080" leaves "::1" as the name and ":8080" as the rest; the port itself is not
  // compared.
  if (!name.empty() && name.front() == '[') {
    const size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = name.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    name = name.substr(1, close - 1);
  } else if (const size_t colon = name.rfind(':'); colon != std::string_view::npos) {
    name = name.substr(0, colon);
  }
  if (name.empty()) return false;
  const std::string lower = Lower(name);
  if (lower == "localhost" || names.count(lower)) return true;
  const std::string address = Canonical(lower);
  // Text that is no address gives an empty string, which must not match an equally empty `local`.
  return !address.empty() && address == Canonical(local);
}

bool OriginAdmitted(std::string_view origin, std::string_view host, bool tls) {
  if (origin.empty()) return true;
  // The port counts here, as part of `host`; an Origin of "null" does not match and is refused.
  return Lower(origin) == Lower(std::string(tls ? "https://" : "http://") + std::string(host));
}

}  // namespace fsrv
