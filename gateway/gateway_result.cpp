/*
 * Maps a numeric result code to its row in a constant table and builds the log line of a failed
 * gateway command from it. GatewayFailureLine takes its reason from the caller or, failing that,
 * from the row FindGatewayResult returns. The table is static and read-only, so the pointers
 * handed out stay valid for the whole run.
 */
#include "gateway/gateway_result.h"

#include <cstddef>
#include <iterator>

#include "gateway/gateway_record.h"

namespace fsrv {

namespace {

// The gateways share the numbers; what each one means by them differs where
// its commands differ.
constexpr TGatewayResultInfo kResults[] = {
    {grOk, "ok", "done", "done", "done"},
    {grNoAttachment, "no attachment", "an attachment FSID is not in the message store", nullptr, nullptr},
    {grSendFailed, "send failed", "the mail server refused or failed the send",
     "the site answered with a status other than ResponseCodeOK", "the message could not be sent"},
    {grBadCommand, "bad command", "the command cannot be decoded",
     "the exchange with the site failed (connection, time-out, TLS, request too large)",
     "the command cannot be decoded"},
    {grNoAlias, "no alias", "no alias of that name", "no alias of that name", "no alias of that name"},
    {grCheckFailed, "check failed", "checking the mail server failed", nullptr, "listing the held messages failed"},
    {grReadFailed, "read failed", "reading the mail failed", nullptr, "reading the held message failed"},
    {grNoMessage, "no message", "no mail with that UIDL", "no held request with that UIDL (or its time ran out)",
     "no held message with that UIDL"},
    {grAcceptFailed, "accept failed", "storing the mail failed", nullptr, "storing the message failed"},
    {grRejectFailed, "reject failed", "deleting the mail failed", nullptr, nullptr},
    {grFailed, "failed", nullptr, "the command failed while being handled", nullptr},
};

}  // namespace

const TGatewayResultInfo* GatewayResults(std::size_t& count) {
  count = std::size(kResults);
  return kResults;
}

const TGatewayResultInfo* FindGatewayResult(int code) {
  for (const auto& r : kResults)
    if (r.Code == code) return &r;
  return nullptr;
}

std::string GatewayFailureLine(uint8_t gateway, const std::string& command, const std::string& names, int code,
                               const std::string& why) {
  std::string reason = why;
  if (reason.empty()) {
    const TGatewayResultInfo* r = FindGatewayResult(code);
    // A gateway byte other than gcMail and gcICQ reads the HTTP column.
    const char* meaning = !r ? nullptr : gateway == gcMail ? r->Mail : gateway == gcICQ ? r->ICQ : r->HTTP;
    // Falls back from the gateway's meaning to the row's name, then to a fixed text: code 3 from
    // ICQ has a null meaning and gives "no attachment", code 5 has no row and gives "unknown
    // code".
    reason = meaning ? meaning : r ? r->Name : "unknown code";
  }
  std::string line = "Ошибка при выполнении команды " + command + " (";
  // With names "Alias=x" and code 10 the brackets hold "Alias=x, Error=10"; without names just
  // "Error=10".
  if (!names.empty()) line += names + ", ";
  return line + "Error=" + std::to_string(code) + "): " + reason;
}

}  // namespace fsrv
