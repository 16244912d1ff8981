#include "console/console_pages.h"

namespace fsrv {

// Generated from console/pages/ at build time.
std::string ConsoleIndexPage();
std::string ConsoleLoginPage();
std::string ConsoleScript();

bool FindConsolePage(const std::string& path, TConsolePage& page) {
  struct TEntry {
    const char* path;
    const char* type;
    std::string (*body)();
  };
  static const TEntry kPages[] = {
      {"/", "text/html; charset=utf-8", ConsoleIndexPage},
      {"/index.html", "text/html; charset=utf-8", ConsoleIndexPage},
      {"/login.html", "text/html; charset=utf-8", ConsoleLoginPage},
      {"/console.js", "text/javascript; charset=utf-8", ConsoleScript},
  };
  for (const auto& e : kPages)
    if (path == e.path) {
      page = {e.type, e.body()};
      return true;
    }
  return false;
}

}  // namespace fsrv
