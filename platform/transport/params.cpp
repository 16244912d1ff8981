/*
 * Splits the text at commas, takes the first item as the address and later ones as key=value
 * options, then normalises and checks the address.
 */
#include "platform/transport/params.h"

#include <utility>
#include <boost/asio/ip/address.hpp>

#include "platform/text.h"

namespace fsrv::tpkt {

using platform::Trim;

std::optional<PointParams> ParseParams(const std::string& text) {
  PointParams p;
  size_t start = 0;
  bool first = true;
  // With `<=` an empty text still gets one pass and yields an empty address; the last item moves
  // start to size + 1, ending the loop.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    const std::string item = Trim(text.substr(start, comma - start));
    start = comma + 1;
    if (first) {
      first = false;
      p.ip = item;
      continue;
    }
    const auto eq = item.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = Trim(item.substr(0, eq));
    const std::string value = Trim(item.substr(eq + 1));
    // The last NOTPKT wins, and a value other than YES turns it off.
    if (platform::SameAscii(key, "NOTPKT")) p.noTpkt = platform::SameAscii(value, "YES");
  }
  if (p.ip.size() >= 2 && p.ip.front() == '[' && p.ip.back() == ']') p.ip = p.ip.substr(1, p.ip.size() - 2);
  if (p.ip == "0.0.0.0") p.ip.clear();
  if (!p.ip.empty()) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(p.ip, ec);
    if (ec) return std::nullopt;
  }
  return p;
}

}  // namespace fsrv::tpkt
