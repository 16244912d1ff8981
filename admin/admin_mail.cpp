// The administrator's mail worker: send-mail commands (type 4).
#include "admin/admin_log.h"
#include "admin/uFSAdmin.h"

namespace fsrv {

using namespace admin;

void TAdminManager::MailTask(TTask& task, bool& stop) {
  if (task.Kind == tkStop) {
    stop = true;
    return;
  }
  try {
    if (task.Kind != tkAdminCommand || task.Data.empty()) return;
    // The mail gateway is not part of this build: answer the command as failed.
    Log("ADMIN \"cmSendMail\": почтовый шлюз недоступен, команда не выполнена");
    Bytes reply = MakeSendMailReply(task.Data.data(), task.Data.size(), stUnexpected, 0);
    SendReply(task.Client, reply);
  } catch (const std::exception& e) {
    Log(std::string("Error processing command ADMIN \"cmSendMail\": ") + e.what());
  }
}

}  // namespace fsrv
