// Key=value lists and the packed zero-separated form the gateway payloads and
// the administrator's reserve command use. All functions are pure.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fsrv {

// An ordered list of "name=value" texts (8-bit Windows-1251).
class TKeyValueList {
 public:
  TKeyValueList() = default;
  explicit TKeyValueList(std::vector<std::string> lines) : lines_(std::move(lines)) {}

  // Value of the first entry whose name matches case-blind; "" when none.
  std::string Value(const std::string& name) const;
  // Non-empty: replace the first entry of that name or append; empty: remove it.
  void SetValue(const std::string& name, const std::string& value);
  int IndexOfName(const std::string& name) const;

  std::vector<std::string>& Lines() { return lines_; }
  const std::vector<std::string>& Lines() const { return lines_; }
  size_t Count() const { return lines_.size(); }

  // Newline-separated text form (one entry per line, CR LF) and back.
  std::string Text() const;
  static TKeyValueList FromText(const std::string& text);

 private:
  std::vector<std::string> lines_;
};

// Texts are split at zero bytes; the last text may lack its zero.
std::vector<std::string> UnpackTexts(const uint8_t* bytes, int64_t length);
// Each text followed by one zero byte; zero bytes inside a text are dropped,
// so no text can end early and forge the items after it. Every writer of a
// zero-separated record goes through these. PackedSize is the byte count.
size_t PackedSize(const std::vector<std::string>& texts);
size_t PackTexts(const std::vector<std::string>& texts, uint8_t* buffer);
std::string PackToText(const std::vector<std::string>& texts);
void AppendPackedText(std::string& out, std::string_view text);

// Every occurrence of `from` (not empty) in `s` replaced by `to`, left to right.
std::string ReplaceAll(const std::string& s, const std::string& from, const std::string& to);

// Comma text: items separated by commas and blanks (any byte up to ' '); an
// item in double quotes may hold both, "" inside stands for one quote; a
// comma at the very end adds an empty item; a zero byte ends the text.
std::vector<std::string> SplitCommaText(const std::string& text);
// The reverse: items joined by `delimiter`; items holding a blank, control
// byte, the delimiter or a quote are quoted. One empty item gives "\"\"".
std::string JoinCommaText(const std::vector<std::string>& items, char delimiter = ',');

// Control characters (CR, LF, TAB, the rest below 0x20 and DEL) as blanks: an
// outside text that becomes one line of a file, reply or log stays one line.
std::string FoldControls(std::string text);

// The \0x escape for values that may hold tabs and line breaks.
std::string EscapeValue(const std::string& text);
std::string UnescapeValue(const std::string& text);

// A fresh UIDL: "ddmmyyhhnnsszzz-XXXX" (local time, random 16 bits in hex).
std::string NewUidl();

}  // namespace fsrv
