#include "platform/dynlib.h"

#include <dlfcn.h>

namespace fsrv::platform {

DynLib::~DynLib() { Unload(); }

DynLib& DynLib::operator=(DynLib&& o) noexcept {
  if (this != &o) {
    Unload();
    handle_ = o.handle_;
    o.handle_ = nullptr;
  }
  return *this;
}

bool DynLib::Load(const std::string& path) {
  Unload();
  handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* e = ::dlerror();
    error_ = e ? e : "dlopen failed";
    return false;
  }
  return true;
}

bool DynLib::Unload() {
  if (!handle_) return true;
  void* h = handle_;
  handle_ = nullptr;
  if (::dlclose(h) != 0) {
    const char* e = ::dlerror();
    error_ = e ? e : "dlclose failed";
    return false;
  }
  return true;
}

void* DynLib::Symbol(const char* name) {
  if (!handle_) return nullptr;
  ::dlerror();
  void* p = ::dlsym(handle_, name);
  if (!p) {
    const char* e = ::dlerror();
    error_ = e ? e : "symbol not found";
  }
  return p;
}

}  // namespace fsrv::platform
