// The kernels' HTTP worker: HTTP records (0x84).
#include "common/error.h"
#include "kernel/uCpuManager.h"
#include "log/uLog.h"

namespace fsrv {

// Until the HTTP gateway is wired in, its records are logged and dropped.
void TCpuManager::HTTPTask(TTask& task, bool& stop) {
  if (task.Kind == tkStop) {
    stop = true;
    return;
  }
  if (task.Kind != tkKernelRecord || task.Data.size() < 2) return;
  LogWrite(Format("Команда подсистемы HTTP %Xh от KERN (%d) не выполнена: шлюз не подключен", task.Data[1],
                  task.Client));
}

}  // namespace fsrv
