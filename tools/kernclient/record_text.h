// The kernel client's text form of gateway records: a command built from a
// gateway name, a sub-command and KEY=VALUE arguments typed in a UTF-8
// terminal, and every record printed as its name and KEY=VALUE lines.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fsrv::kern {

// The gateway code of "mail", "http" or "icq" (any case); nothing otherwise.
std::optional<uint8_t> GatewayOf(const std::string& name);

// A sub-command by its short name (aliases, alias-info, send, list, info,
// accept, reject), its shared command word (get_aliases ...) or its number
// 0-255; nothing otherwise.
std::optional<uint8_t> SubCommandOf(const std::string& name);

// The command record; the texts go to the server's code page. Throws
// std::invalid_argument for an argument without "=".
std::vector<uint8_t> BuildGatewayCommand(uint8_t gateway, uint8_t sub, const std::vector<std::string>& items);

// One record as text: a line naming it (with the bytes in hex first when
// asked), then for gateway records one "  KEY=VALUE" line per item, in
// UTF-8. Every line ends with a newline. `sent` reads a voice record as a
// kernel's command, else as the server's result.
std::string RecordText(const uint8_t* data, size_t length, bool hex, bool sent = false);

// A record that reports a failure: a gateway record whose Error is not 0,
// a play or record result whose status is not 0.
bool ReportsFailure(const uint8_t* data, size_t length);

}  // namespace fsrv::kern
