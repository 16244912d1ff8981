// The kernels' HTTP worker: HTTP records (0x84).
#include <exception>

#include "common/error.h"
#include "http/http_commands.h"
#include "http/uHTTPHolder.h"
#include "kernel/uCpuManager.h"
#include "log/uLog.h"

namespace fsrv {

void TCpuManager::HTTPTask(TTask& task, bool& stop) {
  if (task.Kind == tkStop) {
    stop = true;
    return;
  }
  // Byte 1 is the sub-command and the texts follow it; a shorter record has none and gets no
  // reply.
  if (task.Kind != tkKernelRecord || task.Data.size() < 2) return;
  const uint8_t code = task.Data[1];
  const TKeyValueList request(UnpackTexts(task.Data.data() + 2, task.Length() - 2));
  TKeyValueList reply;
  // Stays 255 when the handler throws, so the kernel still gets an answer carrying an error.
  int result = 255;
  try {
    result = HTTPCommandHandler(code, request, reply, gateways_.httpServers, gateways_.httpClients);
  } catch (const std::exception& e) {
    LogWrite(e.what());
  } catch (...) {
    LogWrite(Format("Ошибка при выполнении команды HTTP %Xh", code));
  }
  // With 100 nothing is sent; any other result goes out as Error.
  if (result == 100) return;
  reply.SetValue("Error", std::to_string(result));
  const std::string payload = HTTPPayload(code, reply);
  // The reply takes the task's own link if it names one, otherwise point_.
  TTPKTServer* point = task.Point ? task.Point : point_.get();
  point->SendToClient(task.Client, payload.data(), static_cast<int32_t>(payload.size()));
}

}  // namespace fsrv
