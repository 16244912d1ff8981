// libcurl's global state, set up once for the whole server: every gateway
// that makes easy handles calls this first (the library asks for one
// initialisation before any other thread uses it).
#pragma once

namespace fsrv {

// Any thread, any number of times; the state stays for the process's life.
void InitCurlLibrary();

}  // namespace fsrv
