#include "shell/service_control.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace fsrv {

namespace {

class NoServiceControl final : public IServiceControl {
 public:
  bool IsInstalled() override { return false; }
  std::string Install() override { return Text(); }
  std::string Uninstall() override { return Text(); }
  void StartInstalled() override { std::printf("Run as service - FAIL \"%s\"\n", Text().c_str()); }
  void Stop() override { std::printf("Stop service - FAIL \"%s\"\n", Text().c_str()); }
  bool RunService(const std::function<void()>&, std::string& error) override {
    error = Text();
    return false;
  }
  void ReportRunning() override {}
  void ReportStopPending() override {}
  void ReportStopped() override {}

 private:
  static std::string Text() { return std::strerror(ENOSYS); }
};

}  // namespace

std::unique_ptr<IServiceControl> MakeServiceControl() { return std::make_unique<NoServiceControl>(); }

}  // namespace fsrv
