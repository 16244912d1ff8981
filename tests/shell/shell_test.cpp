// The executable as a user meets it: copied into an empty program folder
// with the shipped libraries, run as a child process.
#include "tests/shell/program_folder.h"
#include "tests/support/log_file.h"

#include <functional>

#include "platform/code_page.h"

namespace fsrv {
namespace {

// Starts the executable in a fresh folder with one command and checks what a user would find
// afterwards: the printed text, the exit status, the files written and the log. Server runs go
// through RunAndInterrupt, which waits for the running line, sends SIGINT and returns the output,
// so the log is read after the process has ended. Failed starts and the other commands end by
// themselves and are simply waited for. The fixture names a systemctl that does not exist, so the
// service commands behave as on a machine without a service manager.
TEST_F(ProgramFolder, UsageTextExactly) {
  for (const char* cmd : {"/?", "bogus"}) {
    ChildProcess p(Exe(), {cmd});
    ASSERT_NE(p.Wait(10s), -1);
    EXPECT_EQ(p.Output(), Usage()) << cmd;
  }
  EXPECT_NE(LogText().find("Check for run perpose on noninstalled service... LEAVE"), std::string::npos);
}

TEST_F(ProgramFolder, FirstRunWritesDefaultConfigLogsHeaderAndStopsOnInterrupt) {
  ChildProcess p(Exe(), {"RUN"});
  std::string out = RunAndInterrupt(p);
  EXPECT_EQ(out,
            "\nZELO File Server service v1.0.0.1\n\nRunning as application - OK\n"
            "Have a STOP signal...\nStop as application - OK\n");
  // The folder had no configuration, so the server wrote one, and it must equal the shipped
  // default byte for byte.
  EXPECT_EQ(ReadFile(Ini()), ReadFile(FS_SOURCE_DIR "/shell/FileServer.ini"));
  // It holds passwords: nobody but the server's own user reads it.
  EXPECT_EQ(std::filesystem::status(Ini()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::string log = LogText();
  const std::string stars(67, '*');
  std::vector<std::string> expected = {
      stars, "ZELO File Server service v1.0.0.1", "Using config file: " + Ini(), stars,
      "FileServer Service Start BEGIN ......", "FileServer Service Start OK.",
      "FileServer Service Stop BEGIN ......", "FileServer Service stop OK"};
  // Each search starts past the previous hit, so the second row of stars must follow the
  // configuration line. Other log lines may stand between the expected ones.
  size_t pos = 0;
  for (const auto& line : expected) {
    size_t hit = log.find(line, pos);
    ASSERT_NE(hit, std::string::npos) << "missing in order: " << line << "\n" << log;
    pos = hit + line.size();
  }
}

// What a first start writes reads right in a UTF-8 terminal: UTF-8 text
// with LF line ends, comments included.
TEST_F(ProgramFolder, FirstRunConfigurationIsUtf8WithLineFeeds) {
  ChildProcess p(Exe(), {"RUN"});
  RunAndInterrupt(p);
  const std::string ini = ReadFile(Ini());
  EXPECT_TRUE(platform::IsUtf8(ini));
  EXPECT_EQ(ini.find('\r'), std::string::npos);
  // Plain ASCII is valid UTF-8 too, so a Cyrillic word has to be found to show that the comments
  // were really converted.
  EXPECT_NE(ini.find("\xD0\xB6\xD1\x83\xD1\x80\xD0\xBD\xD0\xB0\xD0\xBB"), std::string::npos);  // "журнал"
  EXPECT_NE(ini.find("\n[LOG]\n"), std::string::npos);
}

// A configuration from an existing installation (Windows-1251, CR LF) and
// one typed on Linux (UTF-8, with or without a byte-order mark) configure
// the same server; the log is UTF-8 unless [LOG] Charset keeps Windows-1251.
TEST_F(ProgramFolder, ConfigurationInEitherEncodingAndLogInTheChosenOne) {
  const std::string alias = "\xCF\xEE\xF7\xF2\xE0";  // "Почта"
  const std::string sections = "[MailAlias:" + alias +
                               "]\r\nMailServerName=127.0.0.1\r\nUserName=u\r\nTLS=none\r\n";
  // The warning contains the alias, so finding it shows that the name was read from the
  // configuration and written to the log in the right encodings.
  const std::string warning = "\xC2\xED\xE8\xEC\xE0\xED\xE8\xE5: \xE0\xEB\xE8\xE0\xF1 " + alias;  // "Внимание: алиас "
  const auto lf = [](std::string t) {
    std::erase(t, '\r');
    return t;
  };
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> encode;
    std::string logSection;
    bool utf8Log;
  } cases[] = {
      {"Windows-1251, CR LF", [](const std::string& t) { return t; }, "", true},
      {"UTF-8, LF", [&](const std::string& t) { return lf(platform::Win1251ToUtf8(t)); }, "", true},
      {"UTF-8 with BOM", [](const std::string& t) { return "\xEF\xBB\xBF" + platform::Win1251ToUtf8(t); }, "", true},
      {"log kept in Windows-1251", [](const std::string& t) { return platform::Win1251ToUtf8(t); },
       "[LOG]\r\nCharset=cp1251\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Logs of two cases in one file could mix encodings and spoil the UTF-8 check.
    fs::remove_all(dir.Path() / "Logs");
    WriteIni(sections + c.logSection);
    // WriteIni has just written Windows-1251 text with CR LF; this replaces it with the same text
    // in the case's encoding.
    WriteFile(Ini(), c.encode(ReadFile(Ini())));
    ChildProcess p(Exe(), {"RUN"});
    RunAndInterrupt(p);
    const std::string log = LogText();
    EXPECT_NE(log.find(c.utf8Log ? platform::Win1251ToUtf8(warning) : warning), std::string::npos) << log;
    // In the last case the warning begins with C2 ED. C2 opens a two-byte UTF-8 sequence, but ED
    // is not a continuation byte, so the log cannot pass as UTF-8.
    EXPECT_EQ(platform::IsUtf8(log), c.utf8Log);
  }
}

TEST_F(ProgramFolder, ValueOutsideTheCodePageIsNamedInTheLog) {
  // The four bytes are one UTF-8 character that Windows-1251 has no code for.
  WriteIni("[MailAlias:m]\r\nUserTitle=x \xF0\x9F\x98\x80\r\n");
  ChildProcess p(Exe(), {"RUN"});
  RunAndInterrupt(p);
  // The log is UTF-8 here, so it is converted before the search for Windows-1251 bytes.
  EXPECT_NE(test::InCodePage(LogText()).find("\xC7\xED\xE0\xF7\xE5\xED\xE8\xE5 MailAlias:m/UserTitle"),
            std::string::npos)  // "Значение ..."
      << LogText();
}

TEST_F(ProgramFolder, CommandsAreCaseBlind) {
  WriteIni();
  ChildProcess p(Exe(), {"rUn"});
  std::string out = RunAndInterrupt(p);
  EXPECT_NE(out.find("Stop as application - OK"), std::string::npos);
}

// With the switch off no command makes a Logs folder; PASSWORD, a tool run
// that prints a hash, leaves the server's log alone even with it on.
TEST_F(ProgramFolder, LogSwitchOffCreatesNoLogsFolder) {
  struct Case {
    const char* ini;
    std::vector<std::string> args;
  } cases[] = {
      {"[OPTIONS]\r\nLog=0\r\n", {"RUN"}},
      {"[OPTIONS]\r\nLog=0\r\n", {"/?"}},
      {"[OPTIONS]\r\nLog=0\r\n", {"bogus"}},
      {"[OPTIONS]\r\nLog=0\r\n", {"PASSWORD"}},
      {"[OPTIONS]\r\nLog=1\r\n", {"password"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ini + c.args[0]);
    // A folder left by an earlier case would fail the check below.
    fs::remove_all(dir.Path() / "Logs");
    WriteIni(c.ini);
    ChildProcess p(Exe(), c.args);
    // RUN goes on until it is interrupted; the other commands end without a signal.
    if (c.args[0] == "RUN")
      EXPECT_NE(RunAndInterrupt(p).find("Running as application - OK"), std::string::npos);
    else
      ASSERT_NE(p.Wait(10s), -1);
    EXPECT_FALSE(fs::exists(dir.Path() / "Logs"));
  }
}

TEST_F(ProgramFolder, MissingTransportLibraryFailsTheStart) {
  fs::remove(dir.Path() / "srv_ZELO_TPKT_Transport.so");
  WriteIni();
  ChildProcess p(Exe(), {"RUN"});
  // No signal is sent: the failed start has to end the process by itself.
  const int status = p.Wait(30s);
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "a failed start exits non-zero";
  EXPECT_NE(p.Output().find("Stop as application - OK"), std::string::npos);
  std::string log = LogText();
  // "Не найдена библиотека" in UTF-8
  EXPECT_NE(log.find("\xD0\x9D\xD0\xB5 \xD0\xBD\xD0\xB0\xD0\xB9\xD0\xB4\xD0\xB5\xD0\xBD\xD0\xB0 "
                     "\xD0\xB1\xD0\xB8\xD0\xB1\xD0\xBB\xD0\xB8\xD0\xBE\xD1\x82\xD0\xB5\xD0\xBA\xD0\xB0"
                     " \"srv_ZELO_TPKT_Transport.so\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("FileServer Service Start FAIL."), std::string::npos);
  // A service that never started must not log a stop, although the console still prints its
  // closing line.
  EXPECT_EQ(log.find("FileServer Service Stop BEGIN"), std::string::npos);
}

TEST_F(ProgramFolder, RenamedExecutableReportsTheMissingConfiguration) {
  // The configuration is looked up under the executable's own name, so Other.bin wants Other.ini.
  // The default is still written as FileServer.ini, and the start fails.
  fs::rename(Exe(), dir.Path() / "Other.bin");
  ChildProcess p(dir.Slash() + "Other.bin", {"RUN"});
  const int status = p.Wait(30s);
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "a failed start exits non-zero";
  EXPECT_TRUE(fs::exists(Ini()));  // the default file was still written
  std::string log = test::InCodePage(LogText("", "Other.bin"));
  // "Ошибка: Не найден INI файл (<path>). "
  EXPECT_NE(log.find("\xCE\xF8\xE8\xE1\xEA\xE0: \xCD\xE5 \xED\xE0\xE9\xE4\xE5\xED INI \xF4\xE0\xE9\xEB (" +
                     dir.Slash() + "Other.ini). \r\n"),
            std::string::npos)
      << log;
}

TEST_F(ProgramFolder, DamagedConfigurationStillStarts) {
  WriteIni();
  std::string ini = ReadFile(Ini());
  // The length is given because the text begins with a zero byte, at which a plain C string would
  // end; the 22 counts that byte and both line ends. The damage stands before the good sections,
  // and Log=abc, which is not a number, must leave the log switched on.
  WriteFile(Ini(), std::string("\x00\xff garbage [[[\r\n=== \r\n", 22) + ini + "[OPTIONS]\r\nLog=abc\r\n");
  ChildProcess p(Exe(), {"RUN"});
  std::string out = RunAndInterrupt(p);
  EXPECT_NE(LogText().find("FileServer Service Start OK."), std::string::npos);
}

TEST_F(ProgramFolder, PreinstalledListFromInstall) {
  struct Case {
    const char* arg;
    bool written;
    std::string content;
  };
  // Quotes are removed and the space after the comma is dropped. Unlike the commands, the switch
  // is case-sensitive: -l writes no list.
  const Case cases[] = {
      {"-L(a,b)", true, "a\r\nb\r\n"},
      {"-L(\"x y\", z)", true, "x y\r\nz\r\n"},
      {"-l(a,b)", false, ""},
  };
  for (const auto& c : cases) {
    fs::remove(dir.Path() / "PreinstalledServices.lst");
    ChildProcess p(Exe(), {"install", c.arg});
    ASSERT_NE(p.Wait(10s), -1);
    EXPECT_EQ(fs::exists(dir.Path() / "PreinstalledServices.lst"), c.written) << c.arg;
    if (c.written) {
      EXPECT_EQ(ReadFile(dir.Slash() + "PreinstalledServices.lst"), c.content);
      EXPECT_NE(p.Output().find("Added preinstall administrative service from \""), std::string::npos);
    }
    // The install itself fails for want of a systemctl, in the cases with a list too, so the list
    // is written whether or not the service gets installed.
    EXPECT_NE(p.Output().find("Error installing ZELO File Server service - "), std::string::npos)
        << p.Output();
  }
}

TEST_F(ProgramFolder, NotInstalledBranch) {
  struct Case {
    std::vector<std::string> args;
    std::string output;
  };
  // UNINSTALL answers the same with an extra argument, whereas KILL with one falls through to the
  // usage text. RUN -s prints both the message and the usage text.
  const Case cases[] = {
      {{"UNINSTALL"}, "ZELO File Server service is not installed\n"},
      {{"uninstall", "extra"}, "ZELO File Server service is not installed\n"},
      {{"RUN", "-s"}, "ZELO File Server service is not installed\n" + Usage()},
      {{"KILL", "extra"}, Usage()},
      {{}, Usage()},
  };
  for (const auto& c : cases) {
    ChildProcess p(Exe(), c.args);
    ASSERT_NE(p.Wait(10s), -1);
    EXPECT_EQ(p.Output(), c.output);
  }
}

}  // namespace
}  // namespace fsrv
