// The service manager as the command line sees it. One interface serves the
// installed test and every service call, so the command dispatch does not
// depend on the service manager behind it.
#pragma once
#include <functional>
#include <memory>
#include <string>

namespace fsrv {

class TServiceControl {
 public:
  virtual ~TServiceControl() = default;
  virtual bool IsInstalled() = 0;
  // Each returns "" on success, else the system's text for the failure.
  virtual std::string Install() = 0;
  virtual std::string Uninstall() = 0;
  // RUN -S and KILL print their own outcome lines.
  virtual void StartInstalled() = 0;
  virtual void Stop() = 0;
  // Runs `serviceMain` as the service; the stop control of the service
  // manager calls `stopControl` from another thread. False with `error` when
  // the process cannot connect to the service manager.
  virtual bool RunService(const std::function<void()>& serviceMain, const std::function<void()>& stopControl,
                          std::string& error) = 0;
  // Status reports of the running service.
  virtual void ReportRunning() = 0;
  virtual void ReportStopPending() = 0;
  virtual void ReportStopped() = 0;
  // A line on what the running service is doing (refreshed every few seconds).
  virtual void ReportStatus(const std::string& status) = 0;
};

// The service File_Server under systemd, found through the settings in the
// environment (platform/systemd.h).
std::unique_ptr<TServiceControl> MakeServiceControl();

}  // namespace fsrv
