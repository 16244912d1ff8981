// Process log: hourly text files under <program folder>/Logs/, optionally
// offered first to the log server library LogClient.so.
//
// LogWrite and LogWriteTagged may be called from any thread at any time; they
// never throw and do nothing (returning false) while no log is open. A line
// is in its file when the call returns, unless the calling thread holds a
// TLogDeferral: such lines wait in memory and reach the file within 10 ms, at
// LogFlush, with the next line of a thread without one, or at LogClose;
// either way the files keep the order in which lines were logged.
// LogOpen/LogClose are called by the program entry only.
#pragma once
#include <string>

#include "log/log_charset.h"

namespace fsrv {

// Opens the process log once (a second call does nothing): files under the
// executable's folder, log server setting from [Debug] <module file name> and
// the charset from [LOG] Charset of the configuration file.
void LogOpen();
// Opens the process log with explicit parts (tests, tools): `folder` with a
// trailing '/', the module/process file name and the log server setting.
void LogOpenAt(const std::string& folder, const std::string& moduleName,
               const std::string& setting, TLogCharset charset = TLogCharset::Utf8);
void LogClose();
bool LogIsOpen();

// Writes the lines gathered so far; any thread, cheap when there are none.
// Called before a reply leaves, so that what a peer sees follows its lines.
void LogFlush();

// Lets the lines of this thread wait (see above) while it lives: for the
// busy threads of the kernel link, whose lines would otherwise cost a write
// each. Scoped to one thread; nests.
class TLogDeferral {
 public:
  TLogDeferral();
  ~TLogDeferral();
  TLogDeferral(const TLogDeferral&) = delete;
  TLogDeferral& operator=(const TLogDeferral&) = delete;
};

bool LogWrite(const std::string& text);
bool LogWriteTagged(const std::string& text, const std::string& tag);

}  // namespace fsrv
