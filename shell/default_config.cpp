/*
 * Serves the built-in configuration by resource name: FILESERVER_INI, in either letter case, fills
 * data, and another name leaves it unchanged.
 */
#include "shell/default_config.h"

#include "platform/text.h"

namespace fsrv {

const std::vector<std::string>& DefaultFileList() {
  static const std::vector<std::string> files{"FileServer.ini"};
  return files;
}

bool FindBuiltInResource(const std::string& name, std::string& data) {
  if (platform::SameText(name, "FILESERVER_INI")) {
    data = DefaultConfigText();
    return true;
  }
  return false;
}

}  // namespace fsrv
