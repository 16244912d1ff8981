// The unit text for executable paths a unit file must quote or refuse.
#include <gtest/gtest.h>

#include "platform/systemd.h"

namespace fsrv::platform {
namespace {

TEST(UnitText, QuotesThePathsItPutsInTheUnit) {
  struct Case {
    std::string exe;
    std::string execStart;  // "" when the path is refused
    std::string dir;
  };
  const Case cases[] = {
      {"/opt/FileServer/FileServer.bin", "\"/opt/FileServer/FileServer.bin\"", "\"/opt/FileServer\""},
      {"/opt/File Server/FileServer.bin", "\"/opt/File Server/FileServer.bin\"", "\"/opt/File Server\""},
      {"/opt/100%/a\"b\\c.bin", "\"/opt/100%%/a\\\"b\\\\c.bin\"", "\"/opt/100%%\""},
      {"/FileServer.bin", "\"/FileServer.bin\"", "\"/\""},
      {"/opt/a\nb/FileServer.bin", "", ""},
      {"FileServer.bin", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    std::string text;
    std::string err = MakeUnitText("ExecStart=@FS_EXEC@\nReadWritePaths=@FS_DIR@\n", c.exe, text);
    if (c.execStart.empty()) {
      EXPECT_FALSE(err.empty()) << c.exe;
      continue;
    }
    EXPECT_EQ(err, "") << c.exe;
    EXPECT_EQ(text, "ExecStart=" + c.execStart + "\nReadWritePaths=" + c.dir + "\n");
  }
}

TEST(UnitText, TemplateHasEveryPlaceholderFilled) {
  std::string text;
  ASSERT_EQ(MakeUnitText(ServiceUnitTemplate(), "/opt/FileServer/FileServer.bin", text), "");
  EXPECT_EQ(text.find('@'), std::string::npos) << text;
  EXPECT_NE(text.find("\nExecStart=\"/opt/FileServer/FileServer.bin\"\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace fsrv::platform
