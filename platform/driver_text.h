// The two texts of the driver interface (fs_driver.h): the file list that
// StartPlayMessageList takes and the resource list that GetResourceInfo
// fills. The server writes the one and reads the other; a driver library
// (the simulated driver) does the opposite with the same functions.
// Pure functions; any thread may call them.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fsrv::platform {

// File list: full paths joined by commas; a path holding a blank, a comma or
// a double quote is enclosed in double quotes with its inner quotes doubled.
// An empty list and a list of one empty path are both written as "".
std::string JoinFileList(const std::vector<std::string>& paths);
// Appends the paths of `list` to `out`; false when a quoted path is not
// closed or runs on past its closing quote (a trailing comma names an empty
// path).
bool SplitFileList(const std::string& list, std::vector<std::string>& out);

// Resource list: lines "ResID=Type" (both decimal) separated by CR LF.
std::string JoinResourceLines(const std::vector<std::string>& lines);
// The lines of a resource text; CR LF, CR or LF ends one. Empty lines are
// kept (the reader skips them), an unterminated last one too.
std::vector<std::string> SplitResourceText(const std::string& text);

struct TResourceLine {
  std::string Key;  // the ResID as written
  int32_t ResID = 0;
  int32_t Type = 0;
};
// nullopt unless the line is a decimal 32-bit ResID ('-' allowed), '=' and
// a decimal 32-bit Type, nothing else.
std::optional<TResourceLine> ParseResourceLine(const std::string& line);

}  // namespace fsrv::platform
