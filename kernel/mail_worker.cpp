// The kernels' mail worker: MAIL records (0x80) and the mailbox timer pass.
#include "common/error.h"
#include "kernel/uCpuManager.h"
#include "log/uLog.h"

namespace fsrv {

// Until the mail gateway is wired in, its records are logged and dropped.
void TCpuManager::MailTask(TTask& task, bool& stop) {
  if (task.Kind == tkStop) {
    stop = true;
    return;
  }
  if (task.Kind != tkKernelRecord || task.Data.size() < 2) return;
  const uint8_t sub = task.Data[1];
  if (sub > 6)
    LogWrite(Format("Неизвестная команда подсистемы MAIL: %Xh", sub));
  else
    LogWrite(Format("Команда подсистемы MAIL %Xh от KERN (%d) не выполнена: шлюз не подключен", sub, task.Client));
}

}  // namespace fsrv
