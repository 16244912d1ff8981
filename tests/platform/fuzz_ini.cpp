// Fuzz entry for TIniFile: any text parses, and what it reports is consistent:
// every section it lists exists, every key it lists reads back (the first of
// its name wins), and integers read as StrToIntDef reads their text. The
// integer reader also gets the raw text. Built into the libFuzzer target and
// into the corpus replay test.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/ini.h"
#include "platform/text.h"

using fsrv::platform::TIniFile;
using fsrv::platform::SameText;
using fsrv::platform::StrToIntDef;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const TIniFile ini = TIniFile::FromText(text);
  for (const auto& section : ini.Sections()) {
    if (!ini.SectionExists(section)) std::abort();
    const auto pairs = ini.ReadSectionValues(section);
    for (size_t i = 0; i < pairs.size(); ++i) {
      const auto& [key, value] = pairs[i];
      bool first = true;
      for (size_t j = 0; j < i && first; ++j) first = !SameText(pairs[j].first, key);
      if (first && ini.ReadString(section, key, "\x01") != value) std::abort();
      if (ini.ReadInteger(section, key, 7) != StrToIntDef(ini.ReadString(section, key, ""), 7)) std::abort();
    }
  }
  // A number does not depend on the default; no number gives the default.
  const int32_t zero = StrToIntDef(text, 0), one = StrToIntDef(text, 1);
  if (zero != one && (zero != 0 || one != 1)) std::abort();
  // A number read reads back from its plain decimal text.
  if (StrToIntDef(std::to_string(zero), 1) != zero) std::abort();
  return 0;
}
