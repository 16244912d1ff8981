// The kernels' ICQ worker: ICQ records (0x83), log in all, log off all.
#include "common/error.h"
#include "kernel/uCpuManager.h"
#include "log/uLog.h"

namespace fsrv {

void TCpuManager::ProcessICQTask(TTask& task, bool& stop) {
  try {
    switch (task.Kind) {
      case tkStop: stop = true; break;
      case tkKernelRecord:
        if (task.Data.size() >= 2)
          LogWrite(Format("Команда подсистемы ICQ %Xh от KERN (%d) не выполнена: шлюз не подключен", task.Data[1],
                          task.Client));
        break;
      default: break;  // log in / log off all: no ICQ aliases yet
    }
  } catch (const std::exception& e) {
    LogWrite(std::string("Ошибка при выполнении команды ICQ (TCpuManager.ProcessICQTask):") + e.what());
  }
}

}  // namespace fsrv
