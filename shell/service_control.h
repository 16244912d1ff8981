// The service manager as the command line sees it. One interface serves the
// installed test and every service call, so a real service manager backend
// can replace the stand-in without touching the command dispatch.
#pragma once
#include <functional>
#include <memory>
#include <string>

namespace fsrv {

class IServiceControl {
 public:
  virtual ~IServiceControl() = default;
  virtual bool IsInstalled() = 0;
  // Each returns "" on success, else the system's text for the failure.
  virtual std::string Install() = 0;
  virtual std::string Uninstall() = 0;
  // RUN -S and KILL print their own outcome lines.
  virtual void StartInstalled() = 0;
  virtual void Stop() = 0;
  // Runs `serviceMain` as the service; false with `error` when the process
  // cannot connect to the service manager.
  virtual bool RunService(const std::function<void()>& serviceMain, std::string& error) = 0;
  // Status reports of the running service.
  virtual void ReportRunning() = 0;
  virtual void ReportStopPending() = 0;
  virtual void ReportStopped() = 0;
};

// The stand-in used until a service manager backend exists: nothing is
// installed and every service call fails with ENOSYS's text.
std::unique_ptr<IServiceControl> MakeServiceControl();

}  // namespace fsrv
