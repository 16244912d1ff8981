// The modes of the files and folders the server makes, whatever umask its
// caller had: [FILESERVER] FileMode (octal: read and write for the owner, at
// most read for the group and the others; default 0640), folders the same
// with search wherever there is read (0750). Set once at start as the
// process's umask, before any thread or file, so that every writer's own
// creation mode is narrowed to it.
#pragma once
#include <sys/types.h>

#include <string>

namespace fsrv {

struct TFileModes {
  mode_t file = 0640;
  mode_t folder = 0750;
};

// The modes of a FileMode value; `error` gets a line for the log (and the
// default is returned) when the text is not such a mode. Empty: the default.
TFileModes FileModesOf(const std::string& text, std::string& error);
// Sets the umask that makes new files `modes.file` and new folders `modes.folder`.
void ApplyFileModes(const TFileModes& modes);

}  // namespace fsrv
