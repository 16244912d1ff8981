// Whether a request is meant for this console: its Host names the console
// (a page of another name that resolves to the console's address, as DNS
// rebinding makes one, is not answered), and a change's Origin, when the
// browser sends one, is the console's own page. Pure functions.
#pragma once
#include <set>
#include <string>
#include <string_view>

namespace fsrv {

// The host of a Host header value ("name", "name:port", "[v6]:port") when it
// is the address the connection reached (`local`), "localhost", or one of
// `names` (lower case), compared without case; false for anything else.
bool HostAdmitted(std::string_view host, const std::string& local, const std::set<std::string>& names);

// An Origin header value admitted for a change: empty (not from a browser's
// page) or exactly "<scheme>://<host>" for the request's Host value.
bool OriginAdmitted(std::string_view origin, std::string_view host, bool tls);

}  // namespace fsrv
