/*
 * Looks a request path up in a fixed table and, on a match, calls that entry's function for the
 * body; the comparison is exact, so a query string has to be cut off before the call.
 */
#include "console/console_pages.h"

namespace fsrv {

// Generated from console/pages/ at build time.
std::string ConsolePage();
std::string ConsoleStyle();
std::string ConsoleScript();

bool FindConsolePage(const std::string& path, TConsolePage& page) {
  struct TEntry {
    const char* path;
    const char* type;
    std::string (*body)();
  };
  static const TEntry kPages[] = {
      {"/", "text/html; charset=utf-8", ConsolePage},
      {"/index.html", "text/html; charset=utf-8", ConsolePage},
      {"/app.css", "text/css; charset=utf-8", ConsoleStyle},
      {"/app.js", "text/javascript; charset=utf-8", ConsoleScript},
  };
  for (const auto& e : kPages)
    if (path == e.path) {
      page = {e.type, e.body()};
      return true;
    }
  return false;
}

}  // namespace fsrv
