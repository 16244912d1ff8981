/*
 * Connects the kernel link to the mail lists: commands are run with a callback that sends replies
 * through the announcer slot, and the idle pass turns newly downloaded mail into announcements.
 * Start fills the slot and Stop empties it, while the mailbox list may be absent.
 */
#include "mail/mail_gateway.h"

#include <exception>

#include "common/error.h"
#include "gateway/gateway_record.h"
#include "log/log.h"
#include "mail/mail_box.h"

namespace fsrv {

uint8_t TMailGateway::Code() const { return gcMail; }

void TMailGateway::Start(TKernelAnnouncer& announcer) {
  if (lists_.boxes) lists_.boxes->ResumeChecks();
  announcer_.Attach(announcer);
}

void TMailGateway::Stop() {
  if (lists_.boxes) lists_.boxes->StopChecks();
  announcer_.Detach();
}

std::optional<std::string> TMailGateway::Handle(int32_t client, const uint8_t* data, size_t length) {
  TReceivedCommand received;
  received.Data = data;
  received.Length = length;
  // Binds the reply to the client that sent the command, so the command code needs no knowledge of
  // the link.
  received.Send = [this, client](const uint8_t* bytes, size_t size) {
    return announcer_.SendTo(client, std::string(reinterpret_cast<const char*>(bytes), size));
  };
  RunKernMailCommand(lists_, received);
  return std::nullopt;
}

// Each new mail a due mailbox downloaded is announced to every connected
// kernel; with none connected it shows only in later check_new_msg replies.
void TMailGateway::Idle() {
  if (!lists_.boxes) return;
  // Nothing thrown by a pass leaves this method; the failure is logged and the next idle call
  // tries again.
  try {
    lists_.boxes->TimerPass([this](const TMailBox& box, const TMailInfo& info) {
      TKernMailInfoMessage message;
      message.Alias = box.AliasName();
      FillMailInfoReply(info, message);
      announcer_.SendToAll(message.Build());
    });
  } catch (const std::exception& e) {
    LogWrite(std::string("Error processing command MAIL: ") + e.what());
  } catch (...) {
    LogWrite("Error processing command MAIL: неизвестная ошибка");
  }
}

}  // namespace fsrv
