/*
 * Runs libcurl's global set-up once; concurrent first callers wait for it.
 */
#include "gateway/curl_library.h"

#include <curl/curl.h>

#include <mutex>

namespace fsrv {

void InitCurlLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace fsrv
