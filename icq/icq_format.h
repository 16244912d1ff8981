// The ICQ gateway's texts and records, pure: a kernel's command decoded, the
// reply and the new-message notification built, and the held message file.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/keyvalue.h"
#include "gateway/gateway_result.h"

namespace fsrv {

struct TICQAgentConfig;

constexpr uint8_t kIcqNewMessage = 4;  // the notification's code

// A kernel's ICQ command: its sub-command and keys.
struct TICQCommand {
  uint8_t Sub = 0;
  TKeyValueList Keys;
};

// The command in a record; nothing when it is shorter than its two code
// bytes (the sub-command then counts as 0).
std::optional<TICQCommand> ParseIcqCommand(const uint8_t* data, size_t length);
// The sub-command's word for the log, "$xx" outside the seven.
std::string IcqCommandName(uint8_t sub);

// The reply record: `keys` (UserData and Alias of the command first, as the
// handler left them) followed by Error=<result>.
std::vector<uint8_t> BuildIcqReply(uint8_t sub, TKeyValueList keys, TGatewayResult result);
// The keys an alias's description replies with (no password).
void PutAliasSettings(const TICQAgentConfig& config, TKeyValueList& reply);

// A received message: the sender (control characters folded, so it stays
// one line of the held file), the text escaped, the time it arrived.
struct TICQReceived {
  std::string From;
  std::string Msg;
  std::string Time;
};
TICQReceived MakeReceived(const std::string& from, const std::string& text,
                          std::chrono::system_clock::time_point at);
// "YYYYMMDDHHNNSS.ZZZ" in local time.
std::string IcqTimeText(std::chrono::system_clock::time_point at);
// The held file's text: UIN=, Msg=, Time= lines.
std::string HeldMessageText(const TICQReceived& m);
// The notification of a message held under `uidl`.
std::vector<uint8_t> BuildNewMessageNotice(const std::string& alias, const TICQReceived& m, const std::string& uidl);

}  // namespace fsrv
