#include "platform/dynlib.h"

#include <dlfcn.h>
#include <link.h>

#include <vector>

namespace fsrv::platform {

TDynLib::~TDynLib() { Unload(); }

TDynLib& TDynLib::operator=(TDynLib&& o) noexcept {
  if (this != &o) {
    Unload();
    handle_ = o.handle_;
    o.handle_ = nullptr;
  }
  return *this;
}

namespace {

// The loader's search folders for the executable (its RUNPATH among them).
// A plain-name dlopen from inside a sanitizer runtime is searched with the
// runtime's paths instead of ours, so plain names retry through these.
std::vector<std::string> ExecutableSearchPath() {
  std::vector<std::string> dirs;
  void* self = ::dlopen(nullptr, RTLD_NOW);
  if (!self) return dirs;
  Dl_serinfo size{};
  if (::dlinfo(self, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size > 0) {
    std::vector<unsigned char> buf(size.dls_size);
    auto* info = reinterpret_cast<Dl_serinfo*>(buf.data());
    *info = size;
    if (::dlinfo(self, RTLD_DI_SERINFOSIZE, info) == 0 && ::dlinfo(self, RTLD_DI_SERINFO, info) == 0)
      for (unsigned i = 0; i < info->dls_cnt; ++i) dirs.emplace_back(info->dls_serpath[i].dls_name);
  }
  ::dlclose(self);
  return dirs;
}

}  // namespace

bool TDynLib::Load(const std::string& path) {
  Unload();
  handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_ && path.find('/') == std::string::npos) {
    for (const auto& dir : ExecutableSearchPath()) {
      handle_ = ::dlopen((dir + "/" + path).c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle_) return true;
    }
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);  // restores the first error text
  }
  if (!handle_) {
    const char* e = ::dlerror();
    error_ = e ? e : "dlopen failed";
    return false;
  }
  return true;
}

bool TDynLib::Unload() {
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

void* TDynLib::Symbol(const char* name) {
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
