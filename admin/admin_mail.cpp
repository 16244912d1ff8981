// The administrator's mail worker: send-mail commands (type 4).
#include "admin/admin_log.h"
#include "admin/admin_manager.h"
#include "mail/mail_commands.h"

namespace fsrv {

using namespace admin;

void TAdminManager::MailTask(TTask& task, bool& stop) {
  if (task.Kind == tkStop) {
    stop = true;
    return;
  }
  try {
    if (task.Kind != tkAdminCommand || task.Data.empty()) return;
    TAdminSendMailCommand command(TMailLists{mail_, nullptr});
    TReceivedCommand received;
    received.Data = task.Data.data();
    received.Length = task.Data.size();
    // Through the manager, so that stopping lets the reply go out first.
    received.Send = [this, client = task.Client](const uint8_t* data, size_t length) {
      return SendReply(client, Bytes(data, data + length));
    };
    command.Execute(received);
  } catch (const std::exception& e) {
    Log(std::string("Error processing command ADMIN \"cmSendMail\": ") + e.what());
  } catch (...) {
    Log("Error processing command ADMIN \"cmSendMail\": неизвестная ошибка");
  }
  if (task.Kind == tkAdminCommand) DrainedControl(task.Client, task.Data.size());
}

}  // namespace fsrv
