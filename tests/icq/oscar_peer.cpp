// The tests' OSCAR server as a program of its own, for runs that drive a
// whole server from outside (the soak run). Accounts come as UIN:PASSWORD
// arguments; it prints "READY <login port>" and then takes one command per
// line on its standard input, answering "ok" or "fail":
//   msg UIN FROM TEXT            a message to an online account
//   msgx UIN FROMHEX TEXTHEX     the same with any bytes, written in hex
//   offline UIN FROM YEAR TEXT   an offline message, given at the next login
//   drop UIN                     closes the account's session
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

// GCC 12 at -O3 sees a memcmp of unbounded length in the inlined compare of
// the server's cookie map keys (vectors of bytes), which cannot happen: a
// known false positive of that compiler, silenced for this program alone.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
#include "tests/icq/oscar_server.h"

static std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

int main(int argc, char** argv) {
  fsrv::test::OscarTestServer server;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto colon = a.find(':');
    if (colon == std::string::npos) {
      std::fprintf(stderr, "usage: oscar_peer UIN:PASSWORD...\n");
      return 2;
    }
    server.AddAccount(uint32_t(std::stoul(a.substr(0, colon))), a.substr(colon + 1));
  }
  std::printf("READY %d\n", server.LoginPort());
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string verb, from, text;
    uint32_t uin = 0;
    in >> verb >> uin;
    bool ok = false;
    try {
      if (verb == "msg") {
        in >> from;
        std::getline(in >> std::ws, text);
        ok = server.SendChannel1(uin, from, 0, std::vector<uint8_t>(text.begin(), text.end()));
      } else if (verb == "msgx") {
        in >> from >> text;
        from = FromHex(from);
        text = FromHex(text);
        ok = server.SendChannel1(uin, from, 0, std::vector<uint8_t>(text.begin(), text.end()));
      } else if (verb == "offline") {
        unsigned year = 0;
        in >> from >> year;
        std::getline(in >> std::ws, text);
        server.QueueOffline(uin, {uint32_t(std::stoul(from)), uint16_t(year), 1, 2, 3, 4, text});
        ok = true;
      } else if (verb == "drop") {
        server.Drop(uin);
        ok = true;
      } else if (verb == "quit") {
        break;
      }
    } catch (const std::exception&) {
      ok = false;
    }
    std::printf("%s\n", ok ? "ok" : "fail");
    std::fflush(stdout);
  }
  return 0;
}
