// THoldingDir: the folder where a mailbox keeps the mails it downloaded until
// a kernel accepts or rejects them; one file per mail, named by its UIDL.
//
// A mail appears under its name only complete: it is written to a hidden
// temporary file first and renamed into place, never over another mail.
// Used by the mail worker only.
#pragma once
#include <string>
#include <vector>

namespace fsrv {

// A name that may name a held mail: not empty, not "." or "..", no path
// separator, drive colon or zero byte, and not hidden (temporary files).
bool IsPlainMailName(const std::string& name);

class THoldingDir {
 public:
  // `dir` with a trailing '/'; created with its parents. Temporary files
  // left by an interrupted write are removed (their mails are still on the
  // mail server, which deletes nothing before they are held).
  explicit THoldingDir(std::string dir);

  const std::string& Dir() const { return dir_; }

  // Names of the held mails in the order the file system lists them.
  std::vector<std::string> List() const;
  // True when `name` is a plain name and a regular file of that name is held.
  // A name that is not plain is refused before the file system is asked.
  bool Holds(const std::string& name) const;

  // Holds `mail` under a fresh UIDL (a new one is made while the name is
  // taken) and returns it. Throws with the system's text on any failure, and
  // then leaves nothing behind.
  std::string Hold(const std::string& mail);
  // Makes every mail held since the last sync durable (data and names);
  // throws on failure.
  void Sync();

 private:
  std::string dir_;
  std::vector<std::string> unsynced_;  // held, not yet known to be on the disk
};

}  // namespace fsrv
