// Case-blind compares and trimming of 8-bit texts. Pure; any thread.
#pragma once
#include <string>
#include <string_view>

namespace fsrv::platform {

// Case-blind comparison of Windows-1251 texts (Latin and Cyrillic letters).
bool SameText(std::string_view a, std::string_view b);
std::string UpperCase1251(const std::string& s);
// Equal when ASCII letters are compared without regard to case and every
// other byte exactly: protocol words, charset names.
bool SameAscii(std::string_view a, std::string_view b);
// `text` begins with `prefix`, ASCII letters compared case-blind.
bool StartsWithAscii(std::string_view text, std::string_view prefix);
// Without the blanks and control bytes (up to ' ') at both ends.
std::string Trim(std::string_view s);

}  // namespace fsrv::platform
