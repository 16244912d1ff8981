// The process log opened once in a temporary folder, and the lines written
// since a test's marker (time stamps removed), from every log file there.
#pragma once
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "log/log.h"
#include "tests/support/temp_dir.h"
#include "tests/support/log_file.h"

namespace fsrv::test {

// Tests share one log for the whole process, so each object marks its own starting point and reads
// only what follows.
class MailLog {
 public:
  MailLog() {
    // Static, because the log is opened once and its folder must outlive every single test.
    static TempDir folder;
    static const bool opened = [] {
      LogOpenAt(folder.Slash(), "FileServer.bin", "");
      return true;
    }();
    (void)opened;
    folder_ = folder.Path();
    // The serial makes each marker unique, so an earlier test's lines stay hidden.
    static int serial = 0;
    marker_ = "---- mail test marker " + std::to_string(++serial);
    LogWrite(marker_);
    // A file counts only from its marker on, so the marker is written with the Admin tag as well
    // as without one.
    LogWriteTagged(marker_, "Admin");
  }

  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::vector<std::filesystem::path> files;
    for (auto& e : std::filesystem::recursive_directory_iterator(folder_))
      if (e.is_regular_file()) files.push_back(e.path());
    // Directory order is unspecified; sorting by path makes the result repeatable.
    std::sort(files.begin(), files.end());
    for (auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::string l;
      // Starts anew for each file, so a file without the marker adds no lines.
      bool on = false;
      while (std::getline(in, l)) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        l = InCodePage(l);
        // The first 13 bytes are the time stamp; a shorter line is kept whole.
        const std::string text = l.size() >= 13 ? l.substr(13) : l;
        if (text == marker_) on = true;
        else if (on) lines.push_back(text);
      }
    }
    return lines;
  }
  bool Has(const std::string& line) const {
    const auto ls = Lines();
    return std::find(ls.begin(), ls.end(), line) != ls.end();
  }
  bool Contains(const std::string& part) const {
    for (const auto& l : Lines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  std::filesystem::path folder_;
  std::string marker_;
};

}  // namespace fsrv::test
