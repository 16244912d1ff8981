// Program folder and names. The program folder is the folder of
// /proc/self/exe; every runtime file of the server lives there.
#pragma once
#include <string>

namespace fsrv::platform {

std::string ExePath();        // full path of the running executable
std::string ExeDir();         // its folder, with a trailing '/'
std::string ExeFileName();    // file name part, e.g. "FileServer.bin"
std::string ExeBaseName();    // file name without extension, e.g. "FileServer"
std::string ConfigPath();     // executable path with its extension replaced by ".ini"

// Replaces the extension of the last path component (adds one when absent).
std::string ChangeFileExt(const std::string& path, const std::string& ext);
std::string ExtractFilePath(const std::string& path);   // folder with trailing '/'
std::string ExtractFileName(const std::string& path);

}  // namespace fsrv::platform
