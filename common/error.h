// The error rule of the server, for every layer:
//
// 1. Components throw. Inside the server's own subsystems (shell, kernel,
//    admin, store, drivers pool, transport binding, gateways) a failure the
//    caller cannot go on from is raised as Exception (or a class derived from
//    it) with a Windows-1251 message, the text the log will show.
// 2. Interfaces that carry a code return it, never throw. The C interfaces of
//    the shipped libraries (transport, driver, log client) return their status
//    and errno or Error word; functions whose result is a protocol status (the
//    store's sound functions, driver operations, record statuses sent to a
//    peer, a send's TSendResult) return that status. A caller that drops such
//    a code has logged it or passed it on.
// 3. Boundaries catch everything. Every thread entry, every callback a
//    library calls, and every handler the server invokes on someone else's
//    behalf catches all exceptions; std::exception is logged with what(),
//    and every catch (...) logs a line naming the place. No failure vanishes
//    silently.
// 4. Two places cannot log and report instead: the log itself (a line it
//    cannot write is dropped; the failure shows as a false return) and the
//    shipped outside libraries, which have no log of ours and answer with
//    their return codes.

// The general error class of rule 1.
#pragma once
#include <stdexcept>
#include <string>

namespace fsrv {

class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

// printf-style formatting into a std::string.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace fsrv
