// Exchanges stored in the message store as ".http" text files.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace fsrv {

class TFileManager;

// Reserves a message ID; `path` gets its file name with the ".http" extension.
uint32_t ReserveHttpFile(TFileManager& files, std::string& path);
// Writes each line followed by CR LF; throws on failure.
void WriteHttpFile(const std::string& path, const std::vector<std::string>& lines);

}  // namespace fsrv
