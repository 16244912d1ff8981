#include "shell/file_modes.h"

#include <sys/stat.h>

#include <cstdlib>

#include "common/error.h"

namespace fsrv {

TFileModes FileModesOf(const std::string& text, std::string& error) {
  error.clear();
  TFileModes modes;
  if (text.empty()) return modes;
  char* end = nullptr;
  const unsigned long mode = std::strtoul(text.c_str(), &end, 8);
  // Every writer creates with read and write for all at most (0666 or
  // 0644), and the server must read and write its own files.
  if (*end != '\0' || text[0] == '-' || (mode & ~0644ul) != 0 || (mode & 0600) != 0600) {
    error = Format("Bad [FILESERVER] FileMode=\"%s\" (0600, 0640 or 0644, say): files are made 0640, folders 0750",
                   text.c_str());
    return modes;
  }
  modes.file = static_cast<mode_t>(mode);
  modes.folder = modes.file | ((modes.file & 0444) >> 2);
  return modes;
}

void ApplyFileModes(const TFileModes& modes) { ::umask(~modes.folder & 0777); }

}  // namespace fsrv
