// THoldingFolder: where a gateway keeps the messages it took in until a
// kernel accepts or rejects them (a mailbox's mails, an ICQ account's
// messages); one file per message, named by its UIDL.
//
// A message appears under its name only complete and on the disk: Hold
// hands it to the folder's writer thread, which creates a hidden temporary
// that carries its UIDL, writes it, starts writing out and keeps the file
// open, while the caller goes on (fetching the next message); Sync waits for
// the writer, flushes the data of every message held since the last Sync (a
// few files at once, on helper threads that wait between batches; in a long
// batch the files already made are flushed on those threads while the
// caller goes on, which bounds the open files), renames each into place
// (never over another message) and then flushes the folder, in one pass, so
// a batch waits for the disk once.
// Until Sync a held message is not listed. Holding and syncing belong to one
// thread; List, Holds, Read and Remove may run on another.
#pragma once
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/file_handle.h"

namespace fsrv {

// A name that may name a held message: not empty, at most 255 bytes, not
// hidden (so not "." or ".." and no temporary file), no path separator,
// drive colon or control character.
bool IsPlainName(const std::string& name);

// A fresh UIDL: draws one until `claim` takes it (returns true). Throws when
// a thousand draws in a row are taken.
std::string DrawUidl(const std::function<bool(const std::string& uidl)>& claim);

class THoldingFolder {
 public:
  // `dir` with a trailing '/'; created with its parents (a failure throws,
  // or goes to `failure` when given). Temporary files left by an
  // interrupted write are removed (their messages were never announced or
  // taken from their server); in a folder `shared` with other servers only
  // those older than ten minutes, since another may be writing the rest.
  explicit THoldingFolder(std::string dir, std::error_code* failure = nullptr, bool shared = false);
  // Stops the writer; what was not synced stays a temporary (removed by the
  // next construction), as after an interrupted write.
  ~THoldingFolder();
  THoldingFolder(THoldingFolder&&) noexcept;
  THoldingFolder& operator=(THoldingFolder&&) = delete;

  const std::string& Dir() const { return dir_; }

  // Names of the held messages (plain names of regular files), in the order
  // the file system lists them. Throws when the folder cannot be read.
  std::vector<std::string> List() const;
  // True when `name` is a plain name and a regular file of that name is held.
  // A name that is not plain is refused before the file system is asked.
  bool Holds(const std::string& name) const;
  // The held message `name`; throws with the system's text.
  std::string Read(const std::string& name) const;
  // Removes the held message `name`; false (errno set) when that failed.
  bool Remove(const std::string& name) const;

  // Holds `message` under a fresh UIDL, which it returns; the message is
  // listed from the next Sync. Throws with the system's text on any failure
  // known by then (a write that fails later fails the next Sync), and then
  // leaves nothing behind.
  std::string Hold(const std::string& message);
  // Makes every message held since the last sync durable and listed; throws
  // on failure (also when a flush failed earlier in the batch). After a
  // failed write the messages held before it are still made durable and
  // listed; after any other failure none of the batch counts as durable.
  // What was not put in place is removed. `durable`, when given, receives
  // how many of the batch (the first ones, in the order held) are durable
  // and listed, also when it throws.
  void Sync(size_t* durable = nullptr);

 private:
  struct TUnsynced {
    std::string name;
    std::string temp;
    platform::TFileHandle file;  // closed once its data is flushed
    bool made = false;           // the writer created the temporary
  };
  class TWriter;
  class TFlushers;
  struct TFlushRound;
  // Waits for the writer and takes every open file of the batch into a
  // round of its own.
  std::shared_ptr<TFlushRound> OpenFiles();
  // The flush helpers, started the first time they are needed.
  TFlushers& Flushers();
  // Flushes the data of every open file of the batch and closes it; the
  // first failure is kept for Sync.
  void FlushData();
  // The same for the files open now, on the helpers while the caller goes
  // on; waits for the previous such round first.
  void StartFlush();
  // Waits for the round StartFlush started; its failure goes to lost_.
  void AwaitFlush();
  // Waits until the writer has made every file handed to it; its first
  // failure goes to writeLost_.
  void AwaitWriter();

  std::string dir_;
  // Held, not yet known to be on the disk; a deque, so that the writer's
  // references stay valid while more are added.
  std::deque<TUnsynced> unsynced_;
  std::unique_ptr<TWriter> writer_;  // made by the first Hold
  std::unique_ptr<TFlushers> flushers_;  // started by the first batch of several files
  std::shared_ptr<TFlushRound> flushing_;  // the round running in the background
  size_t open_ = 0;                   // files of unsynced_ still open
  std::exception_ptr lost_;           // a flush of this batch failed
  std::exception_ptr writeLost_;      // a file of this batch could not be made
};

}  // namespace fsrv
