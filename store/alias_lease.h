// TAliasLease: which of the servers sharing one store serves an alias (a
// mailbox, an ICQ number). The lease is a write lock on the file
// <root>/leases/<kind>-<name>.lock, held on an open descriptor for as long as
// this server serves the alias; the kernel drops a dead process's locks and a
// shared file system expires them, so another server's next attempt takes
// an abandoned alias over. The file names the holder (server name, pid, time
// taken) for the others' log and status.
//
// Log lines, each once per change: taken, held by another server (with its
// name), released, lost.
//
// Threading: Check and Release on the alias's own worker; Held and Holder
// from any thread.
#pragma once
#include <mutex>
#include <string>

#include "platform/file_handle.h"

namespace fsrv {

class TAliasLease {
 public:
  // `root` is the store root with a trailing '/'; `kind` "mail" or "icq";
  // `caseBlind` folds the name's ASCII letters as the alias is looked up.
  TAliasLease(const std::string& root, std::string kind, std::string name, bool caseBlind, std::string serverName);
  ~TAliasLease();  // releases
  TAliasLease(const TAliasLease&) = delete;
  TAliasLease& operator=(const TAliasLease&) = delete;

  // Held: re-asserts the lock (a lock a shared file system lost, or a lock
  // file replaced, ends the lease). Not held: tries to take it without
  // waiting. Whether this server holds the lease now.
  bool Check();
  void Release();

  bool Held() const;
  // This server's name while it holds the lease; otherwise the holder named
  // by the file at the last refused attempt ("" when unknown or free).
  std::string Holder() const;
  const std::string& Path() const { return path_; }

 private:
  bool Take();
  bool Reassert();
  enum class TNoted { None, Taken, Other, Released, Lost, Failed };
  void Note(TNoted what, const std::string& detail);

  const std::string kind_, name_, server_, folder_, path_;
  platform::TFileHandle fd_;  // open while held
  TNoted noted_ = TNoted::None;
  std::string notedDetail_;

  mutable std::mutex lock_;  // guards the two below for the readers
  bool held_ = false;
  std::string holder_;
};

// The lock file's name for an alias: "<kind>-<name>.lock" with the name's
// bytes other than ASCII letters, digits, '-', '_' and an inner '.' written
// as %XX, letters lower-cased when `caseBlind`, and an over-long name cut and
// tagged with a digest so that it still fits a file name.
std::string AliasLeaseFileName(const std::string& kind, const std::string& name, bool caseBlind);

// Where servers sharing the store hold an alias's items not yet accepted
// (mails, ICQ messages), beside its lease, so that whoever takes the lease
// over finds them: <root>/leases/<kind>-<name>.held/ (the name as above).
std::string AliasHoldingFolder(const std::string& root, const std::string& kind, const std::string& name,
                               bool caseBlind);

}  // namespace fsrv
