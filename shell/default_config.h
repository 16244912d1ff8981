// The built-in default configuration, and the files made from it when missing.
#pragma once
#include <string>
#include <vector>

namespace fsrv {

// The built-in FileServer.ini text: UTF-8, LF line ends.
std::string DefaultConfigText();

// Names of the configuration files created from built-in text when missing.
const std::vector<std::string>& DefaultFileList();

// The built-in resource whose name matches case-blind; false when none.
bool FindBuiltInResource(const std::string& name, std::string& data);

}  // namespace fsrv
