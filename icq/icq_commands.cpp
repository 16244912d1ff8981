// The kernels' ICQ commands: decoded, their alias found, handed to the
// sub-command's own file.
#include "icq/icq_commands.h"

#include "common/error.h"
#include "gateway/gateway_record.h"
#include "gateway/gateway_result.h"
#include "icq/icq_format.h"
#include "icq/icq_agent.h"
#include "log/log.h"
#include "platform/text.h"

namespace fsrv {

// The header declares it extern, which gives this const array external linkage; get_msg_info and
// reject, in files of their own, share the one definition.
const char kIcqNoMessageText[] = "Нет сообщения с таким идентификатором";

namespace {

using THandler = TGatewayResult (*)(const TIcqRequest&);

// Maps sub-commands 1 to 6 to their functions. 0 has no entry because the alias list needs no
// agent and has another signature, so HandleCommand answers it before any alias lookup; from 7 up
// the result is null and the caller must test it.
THandler HandlerOf(uint8_t sub) {
  switch (sub) {
    case 1: return IcqGetAliasInfo;
    case 2: return IcqSend;
    case 3: return IcqCheckNewMsg;
    case 4: return IcqGetMsgInfo;
    case 5: return IcqAccept;
    case 6: return IcqReject;
    default: return nullptr;
  }
}

}  // namespace

// Decodes the record, finds the alias's agent, runs the handler and packs the reply. Handlers
// write into `reply` by reference, so keys set before an exception still go out with the error.
std::vector<uint8_t> TICQAgentList::HandleCommand(const uint8_t* data, size_t length) {
  const std::optional<TIcqCommand> command = ParseIcqCommand(data, length);
  const uint8_t sub = command ? command->Sub : 0;
  const std::string name = IcqCommandName(sub);
  TKeyValueList reply;
  if (!command) {
    LogWrite("Ошибка при декодировании команды ICQ :запись короче двух байт");
    // Nothing could be decoded, so this reply goes out under code 0 with Error as its only key.
    return BuildIcqReply(sub, std::move(reply), grBadCommand);
  }
  const TKeyValueList& keys = command->Keys;
  LogWrite("ICQ " + name + " command: " + JoinCommaText(keys.Lines()));
  // Set ahead of the dispatch, so that failed commands carry them back as well.
  reply.SetValue("UserData", keys.Value("UserData"));
  reply.SetValue("Alias", keys.Value("Alias"));

  TGatewayResult result = grOk;
  try {
    // Answered without Find: a kernel asking for the aliases need not name one.
    if (sub == 0) {
      std::vector<std::string> aliases;
      for (const auto& a : agents_) aliases.push_back(a->Alias());
      result = IcqGetAliases(aliases, reply);
    } else if (TICQAgent* agent = Find(keys.Value("Alias"))) {
      if (const THandler handler = HandlerOf(sub))
        result = handler({keys, reply, *agent, files_});
      else
        LogWrite(Format("Неизвестная команда подсистемы ICQ: $%.2x", sub));
    } else {
      result = grNoAlias;
      LogWrite("Ошибка при выполнении команды ICQ \"" + name + "\"" +
               Format(" (Alias=%s, Error=%d):", keys.Value("Alias").c_str(), int(result)) +
               "Алиас с указанным именем не существует");
    }
  } catch (const std::exception& e) {
    result = grFailed;
    LogWrite("Ошибка при выполнении команды ICQ \"" + name + "\": " + e.what());
  }
  // Those two have their line above; every other non-zero answer gets one here.
  if (result != grOk && result != grNoAlias && result != grFailed) {
    std::string names = "Alias=" + keys.Value("Alias");
    // UIDL is added only when the command names one, so a failed send logs just its alias.
    if (const std::string uidl = keys.Value("UIDL"); !uidl.empty()) names += ", UIDL=" + uidl;
    LogWrite(GatewayFailureLine(gcICQ, "ICQ \"" + name + "\"", names, result));
  }
  return BuildIcqReply(sub, std::move(reply), result);
}

// Returns a pointer the list still owns, or null when no account matches. Trim serves the blank
// test alone; a non-blank name is compared as given.
TICQAgent* TICQAgentList::Find(const std::string& alias) const {
  // A blank alias names the "default" account.
  const std::string wanted = platform::Trim(alias).empty() ? std::string("default") : alias;
  for (const auto& a : agents_)
    if (platform::SameText(a->Alias(), wanted)) return a.get();
  return nullptr;
}

}  // namespace fsrv
