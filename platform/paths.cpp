/*
 * Finds the running executable through /proc and derives the program's folder, names and .ini path
 * from it by cutting the text at the last slash and the last dot. Nothing is cached, and a failed
 * lookup gives empty names.
 */
#include "platform/paths.h"

#include <unistd.h>

#include <climits>
#include <vector>

namespace fsrv::platform {

std::string ExePath() {
  std::vector<char> buf(PATH_MAX + 1);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  // readlink writes no terminating zero, so the length must come from its result.
  return std::string(buf.data(), static_cast<size_t>(n));
}

std::string ExtractFilePath(const std::string& path) {
  auto pos = path.rfind('/');
  return pos == std::string::npos ? std::string() : path.substr(0, pos + 1);
}

std::string ExtractFileName(const std::string& path) {
  auto pos = path.rfind('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string ChangeFileExt(const std::string& path, const std::string& ext) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "/srv/v1.2/app" gets the extension appended.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return path + ext;
  return path.substr(0, dot) + ext;
}

std::string ExeDir() { return ExtractFilePath(ExePath()); }
std::string ExeFileName() { return ExtractFileName(ExePath()); }
std::string ExeBaseName() { return ChangeFileExt(ExeFileName(), ""); }
std::string ConfigPath() { return ChangeFileExt(ExePath(), ".ini"); }

}  // namespace fsrv::platform
