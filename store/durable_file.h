// Durable files: every write of the store that must be on the disk before
// its caller reports it done. A file is written to a hidden temporary beside
// its name, flushed, put in place by one rename or link, and the folder's
// entries flushed, so a crash leaves the old file or the new, never a part.
//
// Free functions, no state; any thread. Each throws EFileServerError with
// the system's text and then leaves nothing of its own behind.
#pragma once
#include <string>

#include "platform/file_handle.h"
#include "store/file_server_error.h"

namespace fsrv {

// All of the file `path` (a message, a held item, a stored exchange).
std::string ReadWholeFile(const std::string& path);
// The same into `into`, after its first `offset` bytes (left for the
// caller), reusing its memory; throws nothing: false with errno set, and
// `opened` false when the file could not be opened.
bool ReadWholeFileInto(const std::string& path, std::string& into, size_t offset, bool& opened);
// Writes `bytes` as the file `path`, replacing a file already there.
void WriteFileDurably(const std::string& path, const std::string& bytes);
// The one create of a new file: writes `bytes` as `path` only where no entry
// of that name is (another server may be creating it at once: the temporary's
// name is unique). False when the name is taken; nothing is left then.
bool TryCreateFileDurably(const std::string& path, const std::string& bytes);
// As TryCreateFileDurably, but a taken name throws (EEXIST).
void CreateFileDurably(const std::string& path, const std::string& bytes);
// The same create for a file already whole with its data on the disk:
// gives `from`'s inode the name `path` (a link: no bytes written, no inode
// made) only where no entry of that name is, then flushes the folder's
// entries; `from` stays. Taken when the name is; NotLinked (errno set) when
// no link could be made (another file system, links refused, any other
// failure), nothing made then. Throws only when the folder's flush fails
// (the new name stays then, as after a failed flush of a create).
enum class TLinked { Linked, Taken, NotLinked };
TLinked TryLinkFileDurably(const std::string& from, const std::string& path);

// The one publishing step of every durable write: puts the temporary `temp`,
// whose data the caller has flushed, in place as `path`, over a file already
// there (`replace`) or only where none is (false then, the temporary left
// for the caller), and then, unless `syncFolder` is false (a batch flushing
// its folder once), flushes the folder's entries. The temporary is left for
// the caller when it throws.
bool PublishFile(const std::string& temp, const std::string& path, bool replace, bool syncFolder = true);
// Makes a file written in place (by a driver) durable: its data, then its
// folder's entries.
void SyncFileAndFolder(const std::string& path);

// Low-level steps of the above, shared with the holding folders. Writes all
// of `bytes` to the new file `path` (never opened over an existing one);
// `flush` waits for the data to reach the disk, otherwise writing out is only
// started. Removes what it made when it throws.
void WriteNewFile(const std::string& path, const std::string& bytes, bool flush);
// Flushes the data of an existing file, or the entries of a folder.
void SyncPath(const std::string& path);
// For a batch of new files made durable together: StartNewFile writes all of
// `bytes` to the new file `path` (never over an existing one), starts writing
// out and hands the open file back; FlushFile later waits for its data to
// reach the disk. StartNewFile removes what it made when it throws. Its
// inode is made before it has a name, so the folder is not locked while the
// file system allocates it (removals and lookups in a busy folder go on).
platform::TFileHandle StartNewFile(const std::string& path, const std::string& bytes);
void FlushFile(const platform::TFileHandle& fd, const std::string& path);

}  // namespace fsrv
