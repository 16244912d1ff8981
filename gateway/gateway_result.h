// The result codes of the gateways: the decimal "Error" item of a reply or
// notification (mail also puts it in the second byte of the administrator's
// send-mail reply). Handlers return them as values; no code is carried by an
// exception. A handler that fails with an exception counts as grFailed.
#pragma once
#include <cstdint>
#include <string>

namespace fsrv {

enum TGatewayResult : uint8_t {
  grOk = 0,
  grNoAttachment = 3,  // mail send: an attachment FSID is not in the store
  grSendFailed = 8,    // sending failed (HTTP client: the site answered another status)
  grBadCommand = 9,    // the command does not decode (HTTP client: the exchange failed)
  grNoAlias = 10,
  grCheckFailed = 11,  // listing the held or remote messages failed
  grReadFailed = 12,   // reading a held message failed
  grNoMessage = 13,    // no held message with that UIDL
  grAcceptFailed = 14,
  grRejectFailed = 15,
  grFailed = 255,      // the handler failed while running
};

// One row of the table below.
struct TGatewayResultInfo {
  TGatewayResult Code;
  const char* Name;
  // What the code means in each gateway; null where that gateway never uses it.
  const char* Mail;
  const char* HTTP;
  const char* ICQ;
};

// Every code with its meaning per gateway, in ascending order.
const TGatewayResultInfo* GatewayResults(std::size_t& count);
// The row of `code`; null for a code outside the table.
const TGatewayResultInfo* FindGatewayResult(int code);

// The log line of a command answered with a non-zero code: the gateway
// (0x80, 0x83, 0x84), the command as logged (MAIL "send"), what names the
// object ("Alias=x, UIDL=y"), the code and `why` (empty: what the code means
// to that gateway).
std::string GatewayFailureLine(uint8_t gateway, const std::string& command, const std::string& names, int code,
                               const std::string& why = {});

}  // namespace fsrv
