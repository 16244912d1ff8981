// A dynamically loaded library (dlopen). Owns the handle: the library is
// unloaded when the object dies unless Release() was called first.
#pragma once
#include <string>

namespace fsrv::platform {

class TDynLib {
 public:
  TDynLib() = default;
  ~TDynLib();
  TDynLib(const TDynLib&) = delete;
  TDynLib& operator=(const TDynLib&) = delete;
  TDynLib(TDynLib&& o) noexcept : handle_(o.handle_) { o.handle_ = nullptr; }
  TDynLib& operator=(TDynLib&& o) noexcept;

  // Loads `path` (plain names go through the loader's search order).
  // On failure returns false and LastError() holds dlerror()'s text.
  bool Load(const std::string& path);
  // Unloads; false (with LastError()) when dlclose fails.
  bool Unload();
  bool Loaded() const { return handle_ != nullptr; }
  void* Symbol(const char* name);
  template <class F> F Get(const char* name) { return reinterpret_cast<F>(Symbol(name)); }
  const std::string& LastError() const { return error_; }

 private:
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace fsrv::platform
