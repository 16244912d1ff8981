// Log files as the tests compare them: the server writes UTF-8, the tests'
// literals are in the server's code page.
#pragma once
#include <string>

#include "platform/code_page.h"
#include "tests/support/temp_dir.h"

namespace fsrv::test {

inline std::string InCodePage(const std::string& utf8) { return platform::Utf8ToWin1251(utf8); }
inline std::string ReadLogFile(const std::string& path) { return InCodePage(ReadFile(path)); }

}  // namespace fsrv::test
