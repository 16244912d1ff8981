// kernclient: a command-line kernel. Connects to a kernel control point,
// sends one command and prints every record received until it goes quiet.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "kernel/kern_records.h"
#include "tools/kernclient/kern_client.h"
#include "tools/kernclient/record_text.h"
#include "tools/net/socket.h"

using namespace fsrv;
using namespace fsrv::kern;

namespace {

// Exit codes.
constexpr int kDone = 0;
constexpr int kRefused = 1;  // a reply reported a failure, or the command could not be sent
constexpr int kUsage = 2;    // bad arguments, or no connection to the server

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: kernclient [-w MS] [--hex] HOST PORT COMMAND [ARG...]\n"
               "voice commands:\n"
               "  resources [node]          list the resources\n"
               "  play node mode id...      play messages on a channel until they end\n"
               "  stop node                 stop playing\n"
               "  record node [id]          record into a new or given message until it ends\n"
               "  stoprec node              stop recording\n"
               "  delete node id...         delete messages\n"
               "gateway commands: GATEWAY SUBCOMMAND [KEY=VALUE...]\n"
               "  GATEWAY is mail, http or icq; SUBCOMMAND is one of\n"
               "    aliases      list the aliases              (get_aliases, 0)\n"
               "    alias-info   an alias's settings           (get_alias_info, 1)\n"
               "    send         send a mail, ICQ message or HTTP request (send, 2)\n"
               "    list         list the held items           (check_new_msg, 3)\n"
               "    info         a held item                   (get_msg_info, 4)\n"
               "    accept       accept a held item            (accept, 5)\n"
               "    reject       reject a held item            (reject, 6)\n"
               "  or a command word or number as in the brackets. For example:\n"
               "    kernclient 127.0.0.1 25000 mail send Alias=office To=bob@example.org Subject=Hi Body=Hello\n"
               "    kernclient 127.0.0.1 25000 mail accept Alias=inbox UIDL=3f2a\n"
               "    kernclient 127.0.0.1 25000 http accept UIDL=141226101500123-0A1F Msg=OK\n"
               "    kernclient 127.0.0.1 25000 icq send Alias=Default To=3001 Msg=Hello\n"
               "other commands:\n"
               "  hex XX XX ...             send any record\n"
               "  listen                    only print what arrives (the gateways' announcements)\n"
               "  help                      this text (also -h, --help)\n"
               "Every record is printed decoded, a gateway record as its name and KEY=VALUE lines\n"
               "(values in UTF-8; arguments are sent in the server's code page); --hex adds the bytes.\n"
               "Records are printed until nothing arrives for -w ms (default 2000); announcements of\n"
               "other kinds than the command's are printed but do not extend the wait. play and record\n"
               "wait for their result however long it takes, unless -w is given; Ctrl+C stops what\n"
               "they started (a stop only their own connection may give) and prints the result and the\n"
               "message's identifier.\n"
               "exit codes: 0 done, 1 a reply reported a failure (Error or Status not 0) or the\n"
               "command could not be sent, 2 usage or connection error\n");
}

// Thrown for bad arguments; main answers it with the usage text and exit code 2.
struct TUsageError {};

// Set by Ctrl+C (or SIGTERM) while a play or recording runs.
volatile std::sig_atomic_t gInterrupted = 0;
// Only sets the flag, as stdio must not be used inside a signal handler; the loop in Run sees it
// and sends the stop.
extern "C" void OnInterrupt(int) { gInterrupted = 1; }

// Base 0 lets strtoul pick the base from the prefix: 16, 0x10 and 020 all give 16.
uint32_t Num(const std::string& s) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(s.c_str(), &end, 0);
  // strtoul would accept a minus sign and wrap the value, so -1 is refused here. *end catches
  // trailing text such as 12x.
  if (s.empty() || *end || s[0] == '-') throw TUsageError{};
  return static_cast<uint32_t>(v);
}

std::vector<uint32_t> Ids(const std::vector<std::string>& args, size_t from) {
  std::vector<uint32_t> ids;
  for (size_t i = from; i < args.size(); ++i) ids.push_back(Num(args[i]));
  return ids;
}

// The record of a voice or gateway command; nothing for listen. Sets
// `gateway` to the code of a gateway command.
std::optional<Bytes> BuildCommand(const std::string& cmd, const std::vector<std::string>& args, int& gateway) {
  // A missing argument counts as 0, so resources without a node asks for node 0. The commands that
  // need arguments check n first.
  auto arg = [&](size_t i) { return i < args.size() ? Num(args[i]) : 0u; };
  const size_t n = args.size();
  if (cmd == "resources") return BuildGetResources(uint16_t(arg(0)));
  // With too few arguments a command matches none of these lines and falls through to the throw at
  // the end.
  if (cmd == "play" && n >= 3) return BuildPlay(uint16_t(arg(0)), uint8_t(arg(1)), Ids(args, 2));
  if (cmd == "stop" && n >= 1) return BuildStopPlay(uint16_t(arg(0)));
  // Without an id the builder gets nullopt rather than 0, which keeps a new message distinct from
  // message 0.
  if (cmd == "record" && n >= 1) return BuildRecord(uint16_t(arg(0)), n >= 2 ? std::optional<uint32_t>(arg(1)) : std::nullopt);
  if (cmd == "stoprec" && n >= 1) return BuildStopRecord(uint16_t(arg(0)));
  if (cmd == "delete" && n >= 2) return BuildDelete(uint16_t(arg(0)), Ids(args, 1));
  if (cmd == "hex") {
    Bytes record;
    for (const std::string& a : args) {
      char* end = nullptr;
      // Base 16 reads 1F and 0x1F alike as 31; 100 is 256 and does not fit a byte, so it is
      // refused.
      const unsigned long b = std::strtoul(a.c_str(), &end, 16);
      if (a.empty() || *end || b > 255) throw TUsageError{};
      record.push_back(uint8_t(b));
    }
    return record;
  }
  if (cmd == "listen") return std::nullopt;
  if (const auto code = GatewayOf(cmd); code && n >= 1) {
    const auto sub = SubCommandOf(args[0]);
    if (!sub) {
      std::fprintf(stderr, "kernclient: unknown %s sub-command '%s'\n", cmd.c_str(), args[0].c_str());
      throw TUsageError{};
    }
    // Set only once the sub-command is known; for every other command the caller's -1 stays and
    // marks it as not a gateway's.
    gateway = *code;
    // The builder's complaint is printed here because TUsageError carries no text.
    try {
      return BuildGatewayCommand(*code, *sub, std::vector<std::string>(args.begin() + 1, args.end()));
    } catch (const std::invalid_argument& e) {
      std::fprintf(stderr, "kernclient: %s\n", e.what());
      throw TUsageError{};
    }
  }
  // A known word with too few arguments, such as play 3, gets only the usage text; the message is
  // for words that match nothing.
  if (!GatewayOf(cmd) && cmd != "play" && cmd != "stop" && cmd != "record" && cmd != "stoprec" && cmd != "delete")
    std::fprintf(stderr, "kernclient: unknown command '%s'\n", cmd.c_str());
  throw TUsageError{};
}

// play and record: the end result of the node's play or recording, which
// comes when it ends, however long that takes.
bool EndsCommand(const std::string& cmd, uint16_t node, const Bytes& r, uint8_t operation) {
  const auto result = DecodeResult(r.data(), r.size());
  // Run asks with opPlay or opRecord for the command's own end, and with opStop for the end its
  // stop brought about.
  if (!result || result->node != node || result->operation != operation) return false;
  return cmd == "play" ? result->kind == TResult::PlayResult : result->kind == TResult::RecordResult;
}

// The line after a play's or recording's result: how it ended and, for a
// recording, which message holds it.
void PrintOutcome(const std::string& cmd, const Bytes& r) {
  const auto result = DecodeResult(r.data(), r.size());
  if (!result) return;
  if (cmd == "record" && result->msgId)
    std::printf("recording ended with status %u, message %u\n", unsigned(result->status), unsigned(*result->msgId));
  else
    std::printf("%s ended with status %u\n", cmd == "play" ? "play" : "recording", unsigned(result->status));
}

int Run(int argc, char** argv) {
  int wait = 2000;
  bool waitGiven = false;
  bool hex = false;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Once host, port and command are gathered, everything goes to the command unread, so an
    // argument that starts with a dash is not taken for an option.
    if (rest.size() >= 3) rest.push_back(a);  // options come before the command
    else if (a == "-h" || a == "--help" || a == "help") {
      Usage(stdout);
      return kDone;
    } else if (a == "-w" && i + 1 < argc) {
      wait = int(Num(argv[++i]));
      waitGiven = true;
    }
    else if (a == "--hex") hex = true;
    else if (a[0] == '-') throw TUsageError{};
    else rest.push_back(a);
  }
  if (rest.size() >= 3 && rest[2] == "help") {
    Usage(stdout);
    return kDone;
  }
  if (rest.size() < 3) throw TUsageError{};
  const std::string host = rest[0], cmd = rest[2];
  const uint16_t port = tools::ParsePort(rest[1]);
  int gateway = -1;
  // Built before connecting, so a mistyped command ends with the usage text and never reaches the
  // server. An empty optional means listen: nothing is sent.
  const std::optional<Bytes> record = BuildCommand(cmd, std::vector<std::string>(rest.begin() + 3, rest.end()), gateway);

  // The optional lets the constructor run inside the try while the connection lives on to the end
  // of Run.
  std::optional<TKernClient> connection;
  try {
    connection.emplace(host, port);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kernclient: %s\n", e.what());
    return kUsage;
  }
  TKernClient& client = *connection;
  if (!record) {
    std::printf("connected to %s:%u, listening\n", host.c_str(), unsigned(port));
    std::fflush(stdout);
  }
  if (record) {
    std::printf("-> %s", RecordText(record->data(), record->size(), hex, true).c_str());
    std::fflush(stdout);
    if (!client.Send(*record)) {
      std::fprintf(stderr, "kernclient: send failed\n");
      return kRefused;
    }
  }
  // A busy gateway announces to every kernel all the time: only records of
  // the command's own kind restart the quiet time it waits for.
  auto ownKind = [&](const Bytes& r) {
    // Without a command, or with a raw hex record, there is no kind to compare with, so every
    // record counts.
    if (!record || cmd == "hex") return true;
    if (r.empty()) return false;
    // The first byte tells the kinds apart: a gateway command accepts only its own code, a voice
    // command anything below 0x80. So a record starting with 0x85 does not prolong the wait of a
    // play.
    return gateway >= 0 ? r[0] == gateway : r[0] < 0x80;
  };
  // Goes one way: a later good reply does not undo a reported failure.
  int rc = kDone;
  if (record && (cmd == "play" || cmd == "record")) {
    // rest[3] exists, as BuildCommand has already refused a play or record without a node.
    const uint16_t node = uint16_t(Num(rest[3]));
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sa.sa_flags = SA_RESETHAND;  // a second Ctrl+C ends the tool at once
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    bool stopping = false;
    // max() means no limit until a stop has been sent.
    auto stopUntil = std::chrono::steady_clock::time_point::max();
    // With -w, as for the other commands: leave once nothing of ours came for that long.
    const auto quiet = [&] {
      return waitGiven ? std::chrono::steady_clock::now() + std::chrono::milliseconds(wait)
                       : std::chrono::steady_clock::time_point::max();
    };
    auto quietUntil = quiet();
    for (;;) {
      // Once a stop is under way this limit no longer applies and stopUntil decides.
      if (!stopping && std::chrono::steady_clock::now() >= quietUntil) {
        std::printf("no result within %d ms: leaving (the server gives the channel back)\n", wait);
        break;
      }
      // stopping keeps the stop from being sent again on each later round, since gInterrupted
      // stays set.
      if (gInterrupted && !stopping) {
        stopping = true;
        // A stop of a play still running waits for its end: the kernel's
        // release gives the channel back at once, and the resource list
        // asked after it is answered once the release has been handled.
        std::vector<Bytes> stop;
        if (cmd == "play") stop = {BuildReleaseKernel(0), BuildGetResources(node)};
        else stop = {BuildStopRecord(node)};
        for (const Bytes& s : stop) {
          std::printf("-> %s", RecordText(s.data(), s.size(), hex, true).c_str());
          if (!client.Send(s)) break;
        }
        std::fflush(stdout);
        // Allows at least 10 seconds for the answer: -w 500 still waits 10000 ms, -w 15000 waits
        // 15000.
        stopUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(wait, 10000));
      }
      if (client.Closed() || std::chrono::steady_clock::now() >= stopUntil) break;
      // Waits in slices of 100 ms, so an interrupt or a passed limit is noticed soon even when
      // nothing arrives.
      auto got = client.Next(std::chrono::milliseconds(100));
      if (!got) continue;
      std::printf("<- %s", RecordText(got->data(), got->size(), hex).c_str());
      if (!ownKind(*got)) {
        std::fflush(stdout);
        continue;
      }
      // Only records that ownKind accepts get here, so other traffic cannot hold off the -w limit.
      quietUntil = quiet();
      if (ReportsFailure(got->data(), got->size())) rc = kRefused;
      const bool ended = EndsCommand(cmd, node, *got, cmd == "play" ? opPlay : opRecord);
      const bool stopped = stopping && EndsCommand(cmd, node, *got, opStop);
      if (ended || stopped) PrintOutcome(cmd, *got);
      const auto listed = DecodeResult(got->data(), got->size());
      // After a play was stopped, the last entry of the node's resource list also ends the wait,
      // so the loop can finish without a play result.
      const bool released = stopping && cmd == "play" && !ended && listed && listed->kind == TResult::ResourceInfo &&
                            listed->node == node && listed->last;
      if (released) std::printf("play stopped before its end\n");
      std::fflush(stdout);
      if (ended || stopped || released) break;
    }
    if (client.Closed()) std::printf("connection closed\n");
    return rc;
  }
  auto quietUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
  for (;;) {
    // Worked out anew each round from quietUntil: with a wait of 2000 ms, a foreign record after
    // 500 ms leaves 1500, not 2000.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(quietUntil - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto got = client.Next(left);
    // Next also gives nullopt when the connection has closed and its queue is empty, so a server
    // that hangs up ends the wait early.
    if (!got) break;
    std::printf("<- %s", RecordText(got->data(), got->size(), hex).c_str());
    std::fflush(stdout);
    if (!ownKind(*got)) continue;
    // A hex record or a plain listen has no known reply to judge, so failures reported there leave
    // rc at 0.
    if (record && cmd != "hex" && ReportsFailure(got->data(), got->size())) rc = kRefused;
    quietUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
  }
  if (client.Closed()) std::printf("connection closed\n");
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  // TUsageError is not a std::exception, so it needs its own handler. The second one covers the
  // other errors Run lets through and gives the same exit code, with the cause instead of the
  // usage text.
  try {
    return Run(argc, argv);
  } catch (const TUsageError&) {
    Usage(stderr);
    return kUsage;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kernclient: %s\n", e.what());
    return kUsage;
  }
}
