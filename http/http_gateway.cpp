/*
 * Takes a kernel's record through parsing, logging and HTTPCommandHandler, then packs the reply
 * under the same sub-command code. Start and Stop attach and detach the announcer of both alias
 * lists, through which the answers that come later go out as notifications.
 */
#include "http/http_gateway.h"

#include <exception>

#include "common/error.h"
#include "gateway/gateway_record.h"
#include "gateway/gateway_result.h"
#include "http/http_commands.h"
#include "http/http_agent_lists.h"
#include "log/log.h"

namespace fsrv {

uint8_t THTTPGateway::Code() const { return gcHTTP; }

std::optional<std::string> THTTPGateway::Handle(int32_t client, const uint8_t* data, size_t length) {
  const std::optional<TGatewayRecord> request = ParseGatewayRecord(data, length);
  if (!request) return std::nullopt;
  const std::string word = CommandWord(request->Code);
  const std::string name = word.empty() ? Format("$%.2x", request->Code) : word;
  LogWrite(Format("HTTP %s command (KERN %d): ", name.c_str(), client) + JoinCommaText(request->Items.Lines()));
  TKeyValueList reply;
  // Stays grFailed when the handler throws, so the kernel still gets a reply with an error code.
  std::optional<TGatewayResult> result = grFailed;
  try {
    result = HTTPCommandHandler(request->Code, request->Items, reply, servers_, clients_);
  } catch (const std::exception& e) {
    LogWrite(e.what());
  } catch (...) {
    LogWrite(Format("Ошибка при выполнении команды HTTP %Xh", request->Code));
  }
  if (!result) return std::nullopt;
  if (*result != grOk) {
    std::string names = Format("KERN %d, Alias=%s", client, request->Items.Value("Alias").c_str());
    if (const std::string uidl = request->Items.Value("UIDL"); !uidl.empty()) names += ", UIDL=" + uidl;
    LogWrite(GatewayFailureLine(gcHTTP, "HTTP \"" + name + "\"", names, *result));
  }
  // Set last, because the handler may replace the whole reply.
  reply.SetValue("Error", std::to_string(*result));
  return BuildGatewayRecord(gcHTTP, request->Code, reply);
}

bool THTTPGateway::Quick(const uint8_t* data, size_t length) const {
  // The length is checked before the second byte, the sub-command code, is read. Codes 3 to 6 use
  // only the server list's holder.
  return length >= 2 && data[1] >= 3 && data[1] <= 6;
}

void THTTPGateway::Start(TKernelAnnouncer& announcer) {
  if (servers_) servers_->Holder().Announcer().Attach(announcer);
  if (clients_) clients_->Announcer().Attach(announcer);
}

void THTTPGateway::Stop() {
  if (servers_) servers_->Holder().Announcer().Detach();
  if (clients_) clients_->Announcer().Detach();
}

}  // namespace fsrv
