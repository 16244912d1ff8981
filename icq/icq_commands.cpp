// The kernels' ICQ commands: the table and the ICQ step over it.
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

class TICQStep : public TCommandStep<TICQCall> {
 public:
  // `find`: the agent of an alias, null when none.
  TICQStep(std::span<const TRow> table, std::function<TICQAgent*(const std::string&)> find)
      : TCommandStep(table), find_(std::move(find)) {}

 protected:
  uint8_t Gateway() const override { return gcICQ; }

  bool Parse(TICQCall& c, const uint8_t* data, size_t length) const override {
    std::optional<TICQCommand> command = ParseIcqCommand(data, length);
    if (!command) return false;
    c.Sub = command->Sub;
    c.Items = std::move(command->Keys);
    c.Reply.SetValue("UserData", c.Items.Value("UserData"));
    c.Reply.SetValue("Alias", c.Items.Value("Alias"));
    return true;
  }
  std::optional<std::string> Unparsed(TICQCall& c) const override {
    LogWrite("Ошибка при декодировании команды ICQ :запись короче двух байт");
    return AsString(BuildIcqReply(0, std::move(c.Reply), grBadCommand));
  }

  void Log(const TICQCall&, const std::string& line) const override { LogWrite(line); }
  std::string Received(const TICQCall& c) const override {
    return "ICQ " + IcqCommandName(c.Sub) + " command: " + JoinCommaText(c.Items.Lines());
  }
  std::string DecodeFailed(const TICQCall& c, const std::string& what) const override {
    return "Ошибка при выполнении команды " + CommandName(c) + ": " + what;
  }

  // Every command but get_aliases is for one account.
  TCommandOutcome Dispatch(const TRow* row, TICQCall& c) const override {
    if (c.Sub != kIcqGetAliases.Sub && !(c.Agent = find_(c.Items.Value("Alias")))) {
      LogWrite("Ошибка при выполнении команды " + CommandName(c) +
               Format(" (Alias=%s, Error=%d):", c.Items.Value("Alias").c_str(), int(grNoAlias)) +
               "Алиас с указанным именем не существует");
      c.FailureLogged = true;
      return grNoAlias;
    }
    return TCommandStep::Dispatch(row, c);
  }
  TCommandOutcome Unknown(TICQCall& c) const override {
    LogWrite(Format("Неизвестная команда подсистемы ICQ: $%.2x", c.Sub));
    return grOk;
  }
  TCommandOutcome Failed(TICQCall& c, const char* what) const override {
    LogWrite("Ошибка при выполнении команды " + CommandName(c) + ": " + (what ? what : "неизвестная ошибка"));
    c.FailureLogged = true;
    return grFailed;
  }

  std::string CommandName(const TICQCall& c) const override { return "ICQ \"" + IcqCommandName(c.Sub) + "\""; }
  std::string FailureNames(const TICQCall& c) const override {
    std::string names = "Alias=" + c.Items.Value("Alias");
    if (const std::string uidl = c.Items.Value("UIDL"); !uidl.empty()) names += ", UIDL=" + uidl;
    return names;
  }

  std::optional<std::string> Reply(TICQCall& c, TGatewayResult result) const override {
    return AsString(BuildIcqReply(c.Sub, std::move(c.Reply), result));
  }
  void Crashed(const TICQCall&, const char* what) const override {
    LogWrite(std::string("Ошибка при выполнении команды ICQ (TCpuManager.ProcessICQTask):") +
             (what ? what : "неизвестная ошибка"));
  }

 private:
  static std::string AsString(const std::vector<uint8_t>& record) { return std::string(record.begin(), record.end()); }

  const std::function<TICQAgent*(const std::string&)> find_;
};

}  // namespace

std::vector<uint8_t> TICQAgentList::HandleCommand(const uint8_t* data, size_t length) {
  static const TGatewayCommand<TICQCall> kTable[] = {kIcqGetAliases, kIcqGetAliasInfo, kIcqSend,  kIcqCheckNewMsg,
                                                     kIcqGetMsgInfo, kIcqAccept,       kIcqReject};
  std::vector<std::string> aliases;
  for (const auto& a : agents_) aliases.push_back(a->Alias());
  TICQCall call(files_, std::move(aliases));
  const std::optional<std::string> reply =
      TICQStep(kTable, [this](const std::string& alias) { return Find(alias); }).Run(call, data, length);
  return reply ? std::vector<uint8_t>(reply->begin(), reply->end()) : std::vector<uint8_t>();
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
