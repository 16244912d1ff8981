// A replicated GlusterFS volume on this machine for the tests: glusterd as a
// process of the test, two bricks in one folder, two FUSE mounts of the
// volume, as two machines would mount it (each client with its own caches).
//
// Everything lives below one fixed folder, and a watchdog shell started with
// it unmounts the mounts, kills glusterd and the bricks and removes the
// folder when the volume object goes or the test process dies, so that a
// failed or crashed run leaves nothing mounted. One volume per machine at a
// time (glusterd's port 24007): CTest runs its tests under one resource lock,
// and a file lock beside the folder makes the test runs of other build
// folders wait (the constructor blocks until the volume before it is gone).
#pragma once
#include <string>

namespace fsrv::test {

class TGlusterVolume {
 public:
  // Sets the volume up; Skip() then says why it could not (no FUSE, no
  // right to mount, glusterd missing) and Error() what failed otherwise.
  TGlusterVolume();
  ~TGlusterVolume();
  TGlusterVolume(const TGlusterVolume&) = delete;
  TGlusterVolume& operator=(const TGlusterVolume&) = delete;

  bool Up() const { return skip_.empty() && error_.empty(); }
  const std::string& Skip() const { return skip_; }
  const std::string& Error() const { return error_; }

  // The folder where mount `n` (0 or 1) shows the volume, with a trailing '/'.
  std::string Mount(int n) const;
  // Kills brick `n`'s process (SIGKILL), or starts the bricks that are down.
  bool KillBrick(int n);
  bool StartBricks();
  // Files left in need of healing across both bricks (-1 when unknown).
  int PendingHeals();
  std::string Log() const;

 private:
  bool Run(const std::string& command, std::string* out = nullptr);
  std::string Cli(const std::string& args) const;

  std::string base_, volume_ = "fsrv", host_;
  std::string skip_, error_;
  int watchdog_ = -1;  // write end of the watchdog's pipe
  int watchdogPid_ = -1;
  int lock_ = -1;  // the machine's volume lock, held by the watchdog too
};

}  // namespace fsrv::test
