/*
 * Runs one sub-command of a kernel's record and fills its reply. THTTPGateway::Handle calls it: a
 * returned code becomes the reply's Error key, and nullopt means that no reply is built now.
 * Server aliases and held requests are answered on the spot from the server list, while work for a
 * client alias is queued. A null list behaves like one without aliases or held requests.
 */
#include "http/http_commands.h"

#include "common/error.h"
#include "http/http_agent_lists.h"
#include "log/log.h"

namespace fsrv {

namespace {
const char kNotFound[] = "Message do not found (wrong UIDL or TIMEOUT on answer)";
}

std::optional<TGatewayResult> HTTPCommandHandler(uint8_t code, const TKeyValueList& request, TKeyValueList& reply,
                                                 THTTPServerAgentList* servers, THTTPClientAgentList* clients) {
  switch (code) {
    case 0: {  // get_aliases
      reply.SetValue("UserData", request.Value("UserData"));
      std::string list = servers ? servers->AliasNames() : std::string();
      const std::string more = clients ? clients->AliasNames() : std::string();
      // The comma goes in only when both sides have names: "a" and "b" give "a,b", and an empty
      // side leaves no stray comma.
      if (!list.empty() && !more.empty()) list += ',';
      reply.SetValue("List", list + more);
      return grOk;
    }
    case 1: {  // get_alias_info
      const std::string alias = request.Value("Alias");
      // Servers are searched first, so an alias present in both lists is described by its server.
      if (THTTPServerAgent* a = servers ? servers->Find(alias) : nullptr) {
        reply = a->Information();
        reply.SetValue("UserData", request.Value("UserData"));
        return grOk;
      }
      if (clients && clients->QueueInformation(request)) return std::nullopt;
      reply.SetValue("UserData", request.Value("UserData"));
      return grNoAlias;
    }
    case 2:  // send
      if (clients && clients->QueueSend(request)) return std::nullopt;
      reply.SetValue("UserData", request.Value("UserData"));
      return grNoAlias;
    case 3:  // check_new_msg
      reply.SetValue("UserData", request.Value("UserData"));
      reply.SetValue("List", servers ? servers->Holder().List() : std::string());
      return grOk;
    case 4: {  // get_msg_info
      const std::string uidl = request.Value("UIDL");
      const std::string text = servers && !uidl.empty() ? servers->Holder().MessageText(uidl) : std::string();
      if (text.empty()) return grNoMessage;
      // This assignment replaces the whole reply, so UserData and UIDL have to be set after it.
      reply = TKeyValueList::FromText(text);
      reply.SetValue("UserData", request.Value("UserData"));
      reply.SetValue("UIDL", uidl);
      return grOk;
    }
    case 5:    // accept
    case 6: {  // reject
      const std::string uidl = request.Value("UIDL");
      if (servers && !uidl.empty() &&
          servers->Holder().Answer(uidl, code == 5 ? hoAccepted : hoRejected, request.Text()))
        return std::nullopt;
      reply.SetValue("UIDL", uidl);
      reply.SetValue("Alias", request.Value("Alias"));
      reply.SetValue("ErrorDSC", kNotFound);
      return grNoMessage;
    }
    default:
      LogWrite(Format("Неизвестная команда подсистеме HTTP: %Xh", code));
      return grOk;
  }
}

}  // namespace fsrv
