// The console's pages, compiled into the executable: nothing is served from
// the disk.
#pragma once
#include <string>

namespace fsrv {

struct TConsolePage {
  std::string type;  // Content-Type
  std::string body;
};

// The page of a request path ("/" is the index); false when there is none.
bool FindConsolePage(const std::string& path, TConsolePage& page);

}  // namespace fsrv
