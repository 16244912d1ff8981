// Both tools: help, bad arguments and failed connections, each with the
// exit code the usage states and a message that names the cause.
#include <gtest/gtest.h>

#include "tests/support/net.h"
#include "tests/tools/tool_run.h"

namespace fsrv {
namespace {

// Runs each command line of the table to its end and compares the exit code and a part of the
// printed text. The code tells scripts what happened, the text tells a person why, so a row has to
// match in both.
TEST(ToolUsage, ExitCodesAndMessagesNameTheCause) {
  // Serves two kinds of rows. Some expect the refused connection itself. Others give a bad command
  // or item together with this port and expect the complaint about the argument, which fixes that
  // arguments are checked before connecting.
  const std::string closed = std::to_string(test::FreePort());  // nothing listens there
  // says is looked for anywhere in the output, so a row quotes just the telling part. The host
  // nosuch.invalid cannot resolve, as .invalid is a reserved domain.
  struct Case {
    const char* tool;
    std::vector<std::string> args;
    int exit;
    std::string says;
  } cases[] = {
      {"fsadmin", {"-h"}, 0, "exit codes: 0 done, 1 refused"},
      {"fsadmin", {"--help"}, 0, "download [--out DIR] [--wav [--pcm] | --raw] ID..."},
      {"fsadmin", {"help"}, 0, "info ID..."},
      {"fsadmin", {}, 2, "usage: fsadmin"},
      {"fsadmin", {"frobnicate"}, 2, "unknown command frobnicate"},
      {"fsadmin", {"--control-port", "70000", "reserve"}, 2, "bad control port 70000 (a port is 1-65535)"},
      {"fsadmin", {"--data-port", "0", "info", "1"}, 2, "bad data port 0"},
      {"fsadmin", {"--control-port", "-1", "reserve"}, 2, "bad control port -1"},
      {"fsadmin", {"--control-port", closed, "reserve"}, 2,
       "cannot connect to 127.0.0.1:" + closed + ": connection refused"},
      {"fsadmin", {"--host", "nosuch.invalid", "reserve"}, 2, "cannot connect to nosuch.invalid:25001: unknown host"},
      {"fsadmin", {"delete", "12x"}, 2, "bad identifier: 12x"},
      {"kernclient", {"-h"}, 0, "exit codes: 0 done, 1 a reply reported a failure"},
      {"kernclient", {"--help"}, 0, "GATEWAY is mail, http or icq"},
      {"kernclient", {"help"}, 0, "listen"},
      {"kernclient", {}, 2, "usage: kernclient"},
      {"kernclient", {"127.0.0.1", "70000", "listen"}, 2, "bad port 70000 (a port is 1-65535)"},
      {"kernclient", {"127.0.0.1", closed, "listen"}, 2, "cannot connect to 127.0.0.1:" + closed + ": connection refused"},
      {"kernclient", {"nosuch.invalid", "25000", "listen"}, 2, "cannot connect to nosuch.invalid:25000: unknown host"},
      {"kernclient", {"127.0.0.1", closed, "mail", "send", "To"}, 2, "not KEY=VALUE: To"},
      {"kernclient", {"127.0.0.1", closed, "fax", "send"}, 2, "usage: kernclient"},
      {"kernclient", {"127.0.0.1", closed, "mail", "forward"}, 2, "unknown mail sub-command 'forward'"},
      {"kernclient", {"127.0.0.1", closed, "http", "frobnicate"}, 2, "unknown http sub-command 'frobnicate'"},
      {"kernclient", {"127.0.0.1", closed, "frobnicate"}, 2, "unknown command 'frobnicate'"},
  };
  for (const Case& c : cases) {
    // The whole command line goes into the trace, since many rows share a tool and an exit code.
    std::string line = c.tool;
    for (const auto& a : c.args) line += " " + a;
    SCOPED_TRACE(line);
    const test::TToolRun run = test::RunTool(c.tool, c.args);
    // RunTool gives -1 for a tool that crashed or hung, which equals none of the codes in the
    // table.
    EXPECT_EQ(run.Exit, c.exit) << run.Output;
    EXPECT_NE(run.Output.find(c.says), std::string::npos) << run.Output;
  }
}

}  // namespace
}  // namespace fsrv
