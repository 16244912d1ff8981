// The unit text for executable paths a unit file must quote or refuse.
#include <gtest/gtest.h>

#include <vector>

#include "platform/systemd.h"

namespace fsrv::platform {
namespace {

// Checks how MakeUnitText fills the @FS_ placeholders of a unit template; it returns an error text
// that is empty on success and writes the result to its third argument. The first test uses a
// two-line template, so the whole result can be compared. The other tests fill
// ServiceUnitTemplate() and search it for the lines that depend on the path and on the TUnitAccess
// argument.
TEST(UnitText, QuotesThePathsItPutsInTheUnit) {
  struct Case {
    std::string exe;
    std::string execStart;  // "" when the path is refused
    std::string dir;
  };
  // Systemd expands % itself, so it is doubled, while quotes and backslashes get a backslash. A
  // file directly under the root has "/" as its directory, not an empty string. A newline would
  // end the directive early, so that path is refused, as are relative and empty ones.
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
    // For a refused path only the error counts; text is not looked at.
    if (c.execStart.empty()) {
      EXPECT_FALSE(err.empty()) << c.exe;
      continue;
    }
    EXPECT_EQ(err, "") << c.exe;
    EXPECT_EQ(text, "ExecStart=" + c.execStart + "\nReadWritePaths=" + c.dir + "\n");
  }
}

TEST(UnitText, AccountCapabilitiesAndHomeFollowTheAccess) {
  struct Case {
    std::string exe;
    TUnitAccess access;
    std::vector<std::string> present, absent;
  };
  // The newlines around a present string make it match a whole line: "\nCapabilityBoundingSet=\n"
  // is found only if the value is empty. The absent strings are bare, so "User=" anywhere in the
  // text fails the case.
  const Case cases[] = {
      {"/opt/FileServer/FileServer.bin", {"fileserver", false, {}},
       {"\nUser=fileserver\n", "\nGroup=fileserver\n", "\nCapabilityBoundingSet=\n", "\nAmbientCapabilities=\n",
        "\nProtectHome=yes\n", "\nUMask=0027\n"},
       {}},
      {"/opt/FileServer/FileServer.bin", {"", true, {}},
       {"\nCapabilityBoundingSet=CAP_NET_BIND_SERVICE\n", "\nAmbientCapabilities=CAP_NET_BIND_SERVICE\n"},
       {"User=", "Group="}},
      {"/root/build/bin/FileServer.bin", {"", false, {}}, {"\nProtectHome=read-only\n"}, {"ProtectHome=yes"}},
      {"/home/op/fs/FileServer.bin", {"op", false, {}}, {"\nProtectHome=read-only\n", "\nUser=op\n"}, {}},
  };
  for (const auto& c : cases) {
    std::string text;
    ASSERT_EQ(MakeUnitText(ServiceUnitTemplate(), c.exe, text, c.access), "") << c.exe;
    EXPECT_EQ(text.find("@FS_"), std::string::npos) << text;
    for (const auto& p : c.present) EXPECT_NE(text.find(p), std::string::npos) << p << text;
    for (const auto& a : c.absent) EXPECT_EQ(text.find(a), std::string::npos) << a << text;
  }
  std::string text;
  // A newline in the account name would add a directive of its own to the unit, here an
  // ExecStartPre, so the call has to return an error.
  EXPECT_NE(MakeUnitText(ServiceUnitTemplate(), "/opt/a/FileServer.bin", text, {"x\nExecStartPre=/bin/sh", false, {}}), "");
}

TEST(UnitText, TemplateHasEveryPlaceholderFilled) {
  std::string text;
  ASSERT_EQ(MakeUnitText(ServiceUnitTemplate(), "/opt/FileServer/FileServer.bin", text), "");
  EXPECT_EQ(text.find("@FS_"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExecStart=\"/opt/FileServer/FileServer.bin\"\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace fsrv::platform
