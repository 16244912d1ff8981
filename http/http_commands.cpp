// The kernels' HTTP commands: the table (one handler per sub-command) and
// the HTTP step over it.
#include "http/http_commands.h"

#include "common/error.h"
#include "gateway/gateway_record.h"
#include "http/http_agent_lists.h"
#include "log/log.h"

namespace fsrv {

namespace {

const char kNotFound[] = "Message do not found (wrong UIDL or TIMEOUT on answer)";

// ---- the sub-commands ----

TCommandOutcome GetAliases(THTTPCall& c) {
  c.Reply.SetValue("UserData", c.Items.Value("UserData"));
  std::string list = c.Servers ? c.Servers->AliasNames() : std::string();
  const std::string more = c.Clients ? c.Clients->AliasNames() : std::string();
  // The comma goes in only between two non-empty lists: "a,b" and "c" give "a,b,c", while an empty
  // side leaves no stray comma.
  if (!list.empty() && !more.empty()) list += ',';
  c.Reply.SetValue("List", list + more);
  return grOk;
}

// A client alias answers later, from the site.
TCommandOutcome GetAliasInfo(THTTPCall& c) {
  const std::string alias = c.Items.Value("Alias");
  // Server aliases are looked up first, so a name present in both lists is answered by the server
  // agent.
  if (THTTPServerAgent* a = c.Servers ? c.Servers->Find(alias) : nullptr) {
    // Replaces the whole reply, so UserData has to be set after it.
    c.Reply = a->Information();
    c.Reply.SetValue("UserData", c.Items.Value("UserData"));
    return grOk;
  }
  // Once the task is queued there is no result to give yet; the agent's notification brings it
  // later, with the same UserData.
  if (c.Clients && c.Clients->QueueInformation(c.Items)) return std::nullopt;
  c.Reply.SetValue("UserData", c.Items.Value("UserData"));
  return grNoAlias;
}

TCommandOutcome Send(THTTPCall& c) {
  // Only client agents send. Without a client list, or with an alias it does not know, the kernel
  // gets grNoAlias at once.
  if (c.Clients && c.Clients->QueueSend(c.Items)) return std::nullopt;
  c.Reply.SetValue("UserData", c.Items.Value("UserData"));
  return grNoAlias;
}

TCommandOutcome CheckNewMsg(THTTPCall& c) {
  c.Reply.SetValue("UserData", c.Items.Value("UserData"));
  // A gateway without server agents answers with an empty list and still grOk.
  c.Reply.SetValue("List", c.Servers ? c.Servers->Holder().List() : std::string());
  return grOk;
}

TCommandOutcome GetMsgInfo(THTTPCall& c) {
  const std::string uidl = c.Items.Value("UIDL");
  // A missing server list, an empty UIDL and a message the holder has no text for all end as an
  // empty text, and so as grNoMessage.
  const std::string text = c.Servers && !uidl.empty() ? c.Servers->Holder().MessageText(uidl) : std::string();
  if (text.empty()) return grNoMessage;
  // The held message's own keys become the reply. UserData and UIDL are set afterwards, so they
  // come from this command and not from the message.
  c.Reply = TKeyValueList::FromText(text);
  c.Reply.SetValue("UserData", c.Items.Value("UserData"));
  c.Reply.SetValue("UIDL", uidl);
  return grOk;
}

// Accept and reject answer the held request; its caller gets the answer.
TCommandOutcome Answer(THTTPCall& c, THTTPOutcome outcome) {
  const std::string uidl = c.Items.Value("UIDL");
  // The whole command text goes to the holder as the answer. Only when the holder does not take it
  // does the kernel get a direct reply, which names the UIDL and alias it asked for.
  if (c.Servers && !uidl.empty() && c.Servers->Holder().Answer(uidl, outcome, c.Items.Text())) return std::nullopt;
  c.Reply.SetValue("UIDL", uidl);
  c.Reply.SetValue("Alias", c.Items.Value("Alias"));
  c.Reply.SetValue("ErrorDSC", kNotFound);
  return grNoMessage;
}
TCommandOutcome Accept(THTTPCall& c) { return Answer(c, hoAccepted); }
TCommandOutcome Reject(THTTPCall& c) { return Answer(c, hoRejected); }

const TGatewayCommand<THTTPCall> kTable[] = {
    {0, "get_aliases", nullptr, GetAliases},   {1, "get_alias_info", nullptr, GetAliasInfo},
    {2, "send", nullptr, Send},                {3, "check_new_msg", nullptr, CheckNewMsg},
    {4, "get_msg_info", nullptr, GetMsgInfo},  {5, "accept", nullptr, Accept},
    {6, "reject", nullptr, Reject},
};

// ---- the step ----

class THTTPStep : public TCommandStep<THTTPCall> {
 public:
  THTTPStep() : TCommandStep(kTable) {}

 protected:
  uint8_t Gateway() const override { return gcHTTP; }

  // Fills in only the sub-command's code and its items; the client number and the two lists are
  // already in the call. False means that the bytes are no gateway record.
  bool Parse(THTTPCall& c, const uint8_t* data, size_t length) const override {
    std::optional<TGatewayRecord> record = ParseGatewayRecord(data, length);
    if (!record) return false;
    c.Sub = record->Code;
    c.Items = std::move(record->Items);
    return true;
  }

  void Log(const THTTPCall&, const std::string& line) const override { LogWrite(line); }
  std::string Received(const THTTPCall& c) const override {
    return Format("HTTP %s command (KERN %d): ", Name(c).c_str(), c.Client) + JoinCommaText(c.Items.Lines());
  }
  std::string DecodeFailed(const THTTPCall&, const std::string& what) const override { return what; }

  TCommandOutcome Unknown(THTTPCall& c) const override {
    LogWrite(Format("Неизвестная команда подсистеме HTTP: %Xh", c.Sub));
    return grOk;
  }
  TCommandOutcome Failed(THTTPCall& c, const char* what) const override {
    // Logs the failure and passes grFailed on as the command's result.
    Crashed(c, what);
    return grFailed;
  }

  std::string CommandName(const THTTPCall& c) const override { return "HTTP \"" + Name(c) + "\""; }
  std::string FailureNames(const THTTPCall& c) const override {
    // For client 3 and alias "shop" this gives "KERN 3, Alias=shop"; the UIDL is added only when
    // the command has one.
    std::string names = Format("KERN %d, Alias=%s", c.Client, c.Items.Value("Alias").c_str());
    if (const std::string uidl = c.Items.Value("UIDL"); !uidl.empty()) names += ", UIDL=" + uidl;
    return names;
  }

  std::optional<std::string> Reply(THTTPCall& c, TGatewayResult result) const override {
    // Set last, so it replaces any Error the handler left in the reply, such as one from a held
    // message's text. The record carries the command's own code back.
    c.Reply.SetValue("Error", std::to_string(result));
    return BuildGatewayRecord(gcHTTP, c.Sub, c.Reply);
  }
  void Crashed(const THTTPCall& c, const char* what) const override {
    // `what` may be null; the line then names the command by its code in hexadecimal, 5 as "5h".
    LogWrite(what ? std::string(what) : Format("Ошибка при выполнении команды HTTP %Xh", c.Sub));
  }

 private:
  // Without a word the code stands in, with at least two hexadecimal digits: 10 gives "$0a".
  static std::string Name(const THTTPCall& c) { return c.Word.empty() ? Format("$%.2x", c.Sub) : c.Word; }
};

}  // namespace

// Either list may be null, and the handlers test for that before each use. All state of a command
// is in `call`, so every command starts with a fresh step and an empty slate.
std::optional<std::string> RunHTTPCommand(int32_t client, const uint8_t* data, size_t length,
                                          THTTPServerAgentList* servers, THTTPClientAgentList* clients) {
  THTTPCall call(servers, clients);
  call.Client = client;
  return THTTPStep().Run(call, data, length);
}

}  // namespace fsrv
