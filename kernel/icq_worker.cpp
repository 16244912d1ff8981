// The kernels' ICQ worker: ICQ records (0x83), log in all, log off all.
#include "common/error.h"
#include "icq/uICQAgent.h"
#include "kernel/uCpuManager.h"
#include "log/uLog.h"

namespace fsrv {

void TCpuManager::ProcessICQTask(TTask& task, bool& stop) {
  try {
    // Null without an ICQ gateway: start and finish then do nothing, and a record is only logged,
    // provided it has the sub-command byte the log line prints.
    TICQAgentList* list = gateways_.icq;
    switch (task.Kind) {
      case tkStop: stop = true; break;
      case tkKernelRecord:
        if (list)
          list->ProcessCommand(task.Point, task.Client, task.Data.data(), task.Data.size());
        else if (task.Data.size() >= 2)
          LogWrite(Format("Команда подсистемы ICQ %Xh от KERN (%d) не выполнена: шлюз не подключен", task.Data[1],
                          task.Client));
        break;
      case tkStart:
        if (list) list->LoginAll();
        break;
      case tkFinish:
        if (list) list->LogoffAll();
        break;
      default: break;
    }
  } catch (const std::exception& e) {
    // An exception ends only the task at hand; it does not travel into the worker's loop.
    LogWrite(std::string("Ошибка при выполнении команды ICQ (TCpuManager.ProcessICQTask):") + e.what());
  }
}

}  // namespace fsrv
