// Read-only INI file with the semantics of the Windows profile functions:
// section and key names compare case-blind, the first match wins, values are
// trimmed and one pair of surrounding quotes is removed, integers are read the
// way Delphi reads them. A missing or unreadable file reads as empty.
// A text that is valid UTF-8 (a byte-order mark is skipped) is read as UTF-8,
// any other as Windows-1251; names and values come out in Windows-1251.
// The file is read once, at construction; the object is immutable afterwards
// and may be shared between threads.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace fsrv::platform {

class TIniFile {
 public:
  using Pairs = std::vector<std::pair<std::string, std::string>>;

  explicit TIniFile(const std::string& path);
  // Parses text held in memory (used for tests and built-in text).
  static TIniFile FromText(const std::string& text);

  bool Exists() const { return exists_; }
  bool SectionExists(const std::string& section) const;
  std::string ReadString(const std::string& section, const std::string& key,
                         const std::string& def) const;
  int32_t ReadInteger(const std::string& section, const std::string& key, int32_t def) const;
  bool ReadBool(const std::string& section, const std::string& key, bool def) const;
  // Every key=value line of the section, in file order (values trimmed/unquoted).
  Pairs ReadSectionValues(const std::string& section) const;
  // Section names in file order.
  std::vector<std::string> Sections() const;
  // True when the text was read as UTF-8.
  bool Utf8() const { return utf8_; }
  // "section/key" of each UTF-8 line with a character Windows-1251 lacks
  // (read with '?' in its place), in file order.
  const std::vector<std::string>& Unrepresentable() const { return unrepresentable_; }

 private:
  TIniFile() = default;
  void Parse(const std::string& text);
  struct Section {
    std::string name;
    Pairs entries;
  };
  const Section* Find(const std::string& section) const;
  std::vector<Section> sections_;
  std::vector<std::string> unrepresentable_;
  bool exists_ = false;
  bool utf8_ = false;
};

// Delphi's StrToIntDef after TIniFile's "0x" rewrite: optional blanks, sign,
// decimal or "$"/"0x" hexadecimal; anything else, or overflow, gives `def`.
int32_t StrToIntDef(const std::string& text, int32_t def);

}  // namespace fsrv::platform
