#include "log/log.h"

#include <atomic>
#include <memory>
#include <shared_mutex>

#include "log/log_classes.h"
#include "platform/ini.h"
#include "platform/paths.h"

namespace fsrv {

namespace {
// The one process log. Writers hold the shared lock for the duration of a
// write, so LogClose cannot free the object under them.
std::shared_mutex g_logGuard;
std::unique_ptr<tUniLog> g_log;
}  // namespace

void LogOpenAt(const std::string& folder, const std::string& moduleName,
               const std::string& setting, TLogCharset charset) {
  std::unique_lock<std::shared_mutex> g(g_logGuard);
  if (g_log || moduleName.empty()) return;
  try {
    g_log = std::make_unique<tUniLog>(LogNameFormat(folder, moduleName), setting, moduleName,
                                      moduleName, folder);
    g_log->SetCharset(charset);
    g_log->SetBuffered(std::chrono::milliseconds(10));
  } catch (...) {
    g_log.reset();
  }
}

void LogOpen() {
  try {
    std::string module = platform::ExeFileName();
    if (module.empty()) return;
    platform::TIniFile ini(platform::ConfigPath());
    LogOpenAt(platform::ExeDir(), module, ini.ReadString("Debug", module, ""),
              LogCharsetOf(ini.ReadString("LOG", "Charset", "")));
  } catch (...) {
  }
}

void LogClose() {
  std::unique_lock<std::shared_mutex> g(g_logGuard);
  try {
    g_log.reset();
  } catch (...) {
  }
}

bool LogIsOpen() {
  std::shared_lock<std::shared_mutex> g(g_logGuard);
  return g_log != nullptr;
}

TLogDeferral::TLogDeferral() { LogDeferThisThread(true); }
TLogDeferral::~TLogDeferral() { LogDeferThisThread(false); }

void LogFlush() {
  try {
    std::shared_lock<std::shared_mutex> g(g_logGuard);
    if (g_log) g_log->Flush();
  } catch (...) {
  }
}

bool LogWrite(const std::string& text) {
  try {
    std::shared_lock<std::shared_mutex> g(g_logGuard);
    // The null test and the call share one lock, so the object cannot vanish between them.
    return g_log && g_log->Write(text);
  } catch (...) {
    return false;
  }
}

bool LogWriteTagged(const std::string& text, const std::string& tag) {
  try {
    std::shared_lock<std::shared_mutex> g(g_logGuard);
    return g_log && g_log->WriteTagged(text, tag);
  } catch (...) {
    return false;
  }
}

}  // namespace fsrv
