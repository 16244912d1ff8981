// TFileManager: the message store. Every message is one file below the root,
// named by its 32-bit identifier: <root>/d/ddd/ddd/ddd.<ext>.
//
// One instance serves the whole server. AllocateMessageId and SetRootDir are
// serialised by the store's lock; FindMessageFile and DeleteMessage take no
// lock and may run on any thread.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"

namespace fsrv {

class EFileServerError : public Exception {
 public:
  using Exception::Exception;
};

class TFileManager {
 public:
  // Reads [FILESERVER] RootDir (default "FileServer") from the configuration
  // file and sets the root. Throws when fsf.bin exists but cannot be read.
  explicit TFileManager(const std::string& configPath);

  void SetRootDir(const std::string& dir);
  std::string RootDir() const;  // absolute, with a trailing '/'; "" when unset

  // found=true and the path of the first file of `id`; otherwise false and the
  // name a new voice file of `id` gets (extension .fsf).
  bool FindMessageFile(uint32_t id, bool createFolders, std::string& fileName) const;
  // A new identifier and the name of its .fsf file (folders created, file not).
  uint32_t AllocateMessageId(std::string& fileName);

  // A message reserved but not yet written: its identifier and its file name
  // with the extension asked for.
  struct TNewMessage {
    uint32_t Id = 0;
    std::string Path;
  };
  // Reserves an identifier whose file gets `extension` (".mail", ".http").
  TNewMessage ReserveMessage(const std::string& extension);
  // Reserves an identifier and writes `bytes` as its file, durably.
  TNewMessage StoreNewMessage(const std::string& extension, const std::string& bytes);
  // Deletes every file of `id`: Deleted when there was at least one and all
  // went, NotFound when there was none, Failed at the first that stayed.
  enum class TDeleted { Deleted, NotFound, Failed };
  TDeleted DeleteMessage(uint32_t id) const;

  uint32_t NextId() const;

 private:
  void LoadNextId();
  mutable std::mutex lock_;
  std::string root_;
  uint32_t next_ = 0;
};

// Writes `bytes` as the file `path` so that it is on the disk before the
// caller reports it stored: a hidden temporary beside it is written and
// flushed, renamed into place, and the folder flushed. A file already at
// `path` is replaced. Throws EFileServerError with the system's text and then
// leaves nothing behind.
void WriteFileDurably(const std::string& path, const std::string& bytes);

// Low-level steps of the above, shared with the holding folders. Writes all
// of `bytes` to the new file `path` (never opened over an existing one);
// `flush` waits for the data to reach the disk, otherwise writing out is only
// started. Throws EFileServerError and removes what it made.
void WriteNewFile(const std::string& path, const std::string& bytes, bool flush);
// Flushes the data of an existing file, or the entries of a folder.
void SyncPath(const std::string& path);

// The deletion of a kernel's or the administrator's command: each message in
// order, one log line per identifier through `log` (the success line only
// when `logDeleted`; a message not found is a failure). Returns false when
// the store raised an error; then every identifier got the unknown-error
// line with the error's message.
bool DeleteMessages(const TFileManager& files, const std::vector<uint32_t>& ids,
                    const std::function<void(const std::string&)>& log, bool logDeleted);

}  // namespace fsrv
