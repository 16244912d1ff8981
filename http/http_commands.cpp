#include "http/http_commands.h"

#include "common/error.h"
#include "http/uHTTPAgent.h"
#include "log/uLog.h"

namespace fsrv {

namespace {
const char kNotFound[] = "Message do not found (wrong UIDL or TIMEOUT on answer)";
}

int HTTPCommandHandler(uint8_t code, const TKeyValueList& request, TKeyValueList& reply,
                       THTTPServerAgentList* servers, THTTPClientAgentList* clients) {
  switch (code) {
    case 0: {  // get_aliases
      reply.SetValue("UserData", request.Value("UserData"));
      std::string list = servers ? servers->AliasNames() : std::string();
      const std::string more = clients ? clients->AliasNames() : std::string();
      if (!list.empty() && !more.empty()) list += ',';
      reply.SetValue("List", list + more);
      return 0;
    }
    case 1: {  // get_alias_info
      const std::string alias = request.Value("Alias");
      if (THTTPServerAgent* a = servers ? servers->Find(alias) : nullptr) {
        reply = a->Information();
        reply.SetValue("UserData", request.Value("UserData"));
        return 0;
      }
      if (clients && clients->QueueInformation(request) == 100) return 100;
      reply.SetValue("UserData", request.Value("UserData"));
      return 10;
    }
    case 2:  // send
      if (clients) return clients->QueueSend(request, reply);
      reply.SetValue("UserData", request.Value("UserData"));
      return 10;
    case 3:  // check_new_msg
      reply.SetValue("UserData", request.Value("UserData"));
      reply.SetValue("List", servers ? servers->Holder().List() : std::string());
      return 0;
    case 4: {  // get_msg_info
      const std::string uidl = request.Value("UIDL");
      const std::string text = servers && !uidl.empty() ? servers->Holder().MessageText(uidl) : std::string();
      if (text.empty()) return 13;
      reply = TKeyValueList::FromText(text);
      reply.SetValue("UserData", request.Value("UserData"));
      reply.SetValue("UIDL", uidl);
      return 0;
    }
    case 5:    // accept
    case 6: {  // reject
      const std::string uidl = request.Value("UIDL");
      if (servers && !uidl.empty() &&
          servers->Holder().Answer(uidl, code == 5 ? hoAccepted : hoRejected, request.Text()))
        return 100;
      reply.SetValue("UIDL", uidl);
      reply.SetValue("Alias", request.Value("Alias"));
      reply.SetValue("ErrorDSC", kNotFound);
      return 13;
    }
    default:
      LogWrite(Format("Неизвестная команда подсистеме HTTP: %Xh", code));
      return 0;
  }
}

}  // namespace fsrv
