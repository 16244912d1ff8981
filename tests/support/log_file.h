// Log files as the tests compare them: the server writes UTF-8, the tests'
// literals are in the server's code page.
#pragma once
#include <ctime>
#include <string>

#include "log/log.h"
#include "platform/code_page.h"
#include "tests/support/temp_dir.h"

namespace fsrv::test {

inline std::string InCodePage(const std::string& utf8) { return platform::Utf8ToWin1251(utf8); }
// Both readers first write what this process's log has gathered.
inline std::string ReadLogFile(const std::string& path) {
  LogFlush();
  return InCodePage(ReadFile(path));
}

// The text of this hour's log file of `module` below a program folder
// (`folder` with a trailing '/'; `tag` empty: the main one), as written.
inline std::string HourLogText(const std::string& folder, const std::string& tag = "",
                               const std::string& module = "FileServer.bin") {
  LogFlush();
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char day[16], hour[8];
  std::strftime(day, sizeof day, "%Y_%m_%d", &tm);
  std::strftime(hour, sizeof hour, "%H", &tm);
  return ReadFile(folder + "Logs/" + day + "/" + (tag.empty() ? "" : tag + "_") + hour + "_" + module + ".log");
}

}  // namespace fsrv::test
