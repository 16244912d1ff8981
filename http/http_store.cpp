/*
 * Stores HTTP exchanges as text files in two steps: ReserveHttpFile allocates the ID and path,
 * then WriteHttpFile replaces whatever that path holds with the given lines.
 */
#include "http/http_store.h"

#include <filesystem>
#include <fstream>

#include "common/error.h"
#include "store/uFileManager.h"

namespace fsrv {

uint32_t ReserveHttpFile(TFileManager& files, std::string& path) {
  std::string name;
  const uint32_t id = files.AllocateMessageId(name);
  path = std::filesystem::path(name).replace_extension(".http").string();
  return id;
}

void WriteHttpFile(const std::string& path, const std::vector<std::string>& lines) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const auto& l : lines) {
    out << l;
    out.write("\r\n", 2);
  }
  // Closing flushes the buffer, so the check below also sees a failed last write.
  out.close();
  if (!out) throw Exception("Ошибка записи файла " + path);
}

}  // namespace fsrv
