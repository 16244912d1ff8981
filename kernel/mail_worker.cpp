// The kernels' mail worker: MAIL records (0x80), one at a time, and the
// mailbox timer pass between them.
#include "common/error.h"
#include "kernel/uCpuManager.h"
#include "log/uLog.h"
#include "mail/uMailBox.h"
#include "mail/uMailTypes.h"

namespace fsrv {

void TCpuManager::MailTask(TTask& task, bool& stop) {
  if (task.Kind == tkStop) {
    stop = true;
    return;
  }
  if (task.Kind != tkKernelRecord || task.Data.size() < 2) return;
  try {
    std::shared_ptr<const std::function<void()>> hook;
    {
      std::lock_guard<std::mutex> t(throttleLock_);
      hook = mailHook_;
    }
    if (hook) (*hook)();
    const uint8_t sub = task.Data[1];
    std::unique_ptr<TMailCommand> command = MakeKernMailCommand(sub, gateways_);
    if (!command) {
      LogWrite(Format("Неизвестная команда подсистемы MAIL: %Xh", sub));
      return;
    }
    TReceivedCommand received;
    received.Point = task.Point ? task.Point : point_.get();
    received.Client = task.Client;
    received.Data = task.Data.data();
    received.Length = task.Data.size();
    command->Execute(received);
  } catch (const std::exception& e) {
    LogWrite(std::string("Error processing command MAIL: ") + e.what());
  } catch (...) {
    LogWrite("Error processing command MAIL: неизвестная ошибка");
  }
}

// Runs on the mail worker after every pass of its loop, so mailbox checks
// never overlap a mail command. Each new mail a due mailbox downloaded is
// announced to every connected kernel; with none connected it shows only in
// later check_new_msg replies.
void TCpuManager::MailIdle() {
  if (!gateways_.boxes) return;
  try {
    gateways_.boxes->TimerPass([this](const TMailBox& box, const TMailInfo& info) {
      TKernMailInfoMessage message;
      message.Alias = box.AliasName();
      FillMailInfoReply(info, message);
      const std::string& payload = message.Build();
      SendToAll(payload.data(), int32_t(payload.size()));
    });
  } catch (const std::exception& e) {
    LogWrite(std::string("Error processing command MAIL: ") + e.what());
  } catch (...) {
    LogWrite("Error processing command MAIL: неизвестная ошибка");
  }
}

}  // namespace fsrv
