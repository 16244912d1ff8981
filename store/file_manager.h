// TFileManager: the message store. Every message is one file below the root,
// named by its 32-bit identifier: <root>/d/ddd/ddd/ddd.<ext>.
//
// One instance serves the whole server. AllocateMessageId and SetRootDir are
// serialised by the store's lock; FindMessageFile and DeleteMessage may run on
// any thread and share only the leaf cache, which has its own lock.
//
// Identifiers are leased from fsf.bin in ranges of [CLUSTER] IdLease (default
// [FILESERVER] IdRange). Several servers may share one store, so each lease is
// taken under a write record lock on fsf.bin: the counter is read there (another
// server may have moved it), the range starts at it, and its end is written
// back in place and flushed, all before the lock goes. A restart goes on after
// the last lease; the unused rest of a range is skipped. Every new message file
// is created exclusively besides, so even a damaged counter never lets two
// servers write one file.
//
// With [CLUSTER] SharedStore the counter is only a hint: a client-cached file
// system may serve it stale even under the lock. Each lease is claimed by
// creating leases/ids/<start> exclusively (settled by the file system's
// servers), the file naming the lease's end; a claim found taken sends the
// server on to that end. A server removes its own claims five minutes after
// making them, and at its first lease those of others older than ten.
//
// Leaf cache: the names in each leaf folder, listed once and then kept up to
// date by this server's own reservations and deletions. Others may write into
// the store too (an operator copying files, a caller writing the file of an
// allocated identifier), so the cache is never trusted alone:
// - a lookup stats the voice file first, and stats any cached name before
//   returning it (a vanished one makes the leaf listed again);
// - an absence is believed only while the folder's mtime is the one seen at
//   the listing and that mtime was older than the listing by more than the
//   file system's timestamp granularity; otherwise the leaf is listed again;
// - allocation stats the identifier's file under each extension the server
//   writes (.fsf .mail .http .icq) and, for any other, believes a listing
//   taken within the current range, so a leaf that callers keep writing into
//   is listed about once per range.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/counters.h"
#include "store/cluster_config.h"
// The durable writes callers make of the store's files (and its error).
#include "store/durable_file.h"
#include "store/leaf_names.h"

namespace fsrv {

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
  // No file of that identifier existed when it was handed out.
  uint32_t AllocateMessageId(std::string& fileName);
  // As AllocateMessageId, and creates the empty .fsf file exclusively (an
  // identifier whose file appears meanwhile is passed over), for a writer that
  // opens the file itself and might truncate one that is not its own.
  uint32_t AllocateNewFile(std::string& fileName);
  // Removes the file `fileName` of `id` made by AllocateNewFile when it is
  // still empty (its writer never started); true when it went.
  bool RemoveEmptyFile(uint32_t id, const std::string& fileName) const;

  // A message reserved but not yet written: its identifier and its file name
  // with the extension asked for.
  struct TNewMessage {
    uint32_t Id = 0;
    std::string Path;
  };
  // Reserves an identifier whose file gets `extension` (".mail", ".http").
  TNewMessage ReserveMessage(const std::string& extension);
  // The one create of a new message held whole, and the store's rule for a
  // taken identifier: writes `bytes` durably as the new file of a fresh
  // identifier, and one whose name is found taken (another server, a file
  // put there by hand) is passed over for the next; what took it stays.
  TNewMessage StoreNewMessage(const std::string& extension, const std::string& bytes);
  // The same for a message that is already a whole file `path` with its
  // data on the disk (a front end's held message): the file itself becomes
  // the new message (TryLinkFileDurably), so nothing is written and no inode
  // made; the caller then removes `path`. The stored file keeps the file's
  // mode and owner, the store's own for a file this server created (the
  // store's creation mode under the process's umask, [FILESERVER] FileMode).
  // A file that is not a regular file of one name, or that cannot be linked
  // into the store (another file system, links refused, any other failure),
  // is copied as StoreNewMessage does; a failure to read it throws with its
  // path and the system's text.
  TNewMessage StoreMessageFrom(const std::string& extension, const std::string& path);
  // The same for a message reserved earlier (`m`, which names the identifier
  // the message ends under) whose bytes name their own identifier: `bytesOf`
  // makes them for each identifier tried.
  void StoreReservedMessage(TNewMessage& m, const std::function<std::string(uint32_t id)>& bytesOf);
  // Deletes every file of `id`: Deleted when there was at least one and all
  // went, NotFound when there was none, Failed at the first that stayed.
  enum class TDeleted { Deleted, NotFound, Failed };
  TDeleted DeleteMessage(uint32_t id) const;

  // The next identifier this instance would try (not what fsf.bin holds).
  uint32_t NextId() const;

  // The [CLUSTER] settings read with the root.
  const TClusterConfig& Cluster() const { return cluster_; }

  // Ranges leased from fsf.bin by this instance.
  uint64_t LeasesTaken() const { return leases_.Get(); }

 private:
  // The names of one leaf folder's message files, by the last three digits.
  struct TLeaf {
    TLeafNames names;
    timespec mtime{-1, 0};  // of the folder when listed; -1 when it was missing
    bool trusted = false;   // mtime old enough to reveal every later change
    uint64_t range = 0;     // ranges_ when listed
    uint64_t used = 0;
  };
  void LoadNextId();
  // Takes the next range from fsf.bin under its record lock into
  // [leaseStart_, leaseEnd_); creates the file from next_ when it is missing.
  void TakeLease();
  // With a shared store: claims the lease starting at `hint`, or the first
  // unclaimed one after it, by creating <root>/leases/ids/<start>
  // exclusively; returns its start.
  uint32_t ClaimLease(uint32_t hint);
  void SweepClaims(const std::string& folder) const;
  bool InLease(uint32_t id) const { return leased_ && id - leaseStart_ < leaseEnd_ - leaseStart_; }
  // `id`'s first file through the cache; `range` nonzero lets a listing taken
  // within that range stand for an absence.
  bool FindCached(const std::string& root, uint32_t id, uint64_t range, std::string& fileName) const;
  // Lists a leaf into the cache, stamped with the current range.
  void Remember(uint32_t id, const std::string& fileName, bool present) const;
  TLeaf& ListLeaf(const std::string& folder, uint32_t key) const;

  mutable std::mutex lock_;
  std::string root_;
  uint32_t next_ = 0;
  bool leased_ = false;  // [leaseStart_, leaseEnd_) is this server's (modulo 2^32)
  uint32_t leaseStart_ = 0;
  uint32_t leaseEnd_ = 0;
  TClusterConfig cluster_;
  uint32_t rangeSize_ = 64;
  std::atomic<uint64_t> ranges_{1};  // ranges leased; read by lookups that list a leaf
  TCounter leases_;
  // This server's claims, oldest first, with when they were made.
  std::deque<std::pair<uint32_t, std::chrono::steady_clock::time_point>> ownClaims_;
  bool claimsSwept_ = false;

  mutable std::mutex cacheLock_;  // taken after lock_, never before it
  mutable std::unordered_map<uint32_t, TLeaf> leaves_;
  mutable uint64_t uses_ = 0;
};

// The deletion of a kernel's or the administrator's command: each message in
// order, one log line per identifier through `log` (the success line only
// when `logDeleted`; a message not found is a failure). Returns false when
// the store raised an error; then every identifier got the unknown-error
// line with the error's message.
bool DeleteMessages(const TFileManager& files, const std::vector<uint32_t>& ids,
                    const std::function<void(const std::string&)>& log, bool logDeleted);

}  // namespace fsrv
