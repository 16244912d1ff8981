// The service manager on Linux: systemd, driven through its systemctl program,
// and the notify protocol the running service reports its state with.
//
// Nothing here prints or logs; each call returns "" on success or the text of
// the failure (systemctl's own message, or strerror). Objects are used from
// one thread, except TServiceNotifier::Notify, which any thread may call.
#pragma once
#include <string>
#include <vector>

namespace fsrv {
// The unit file template, built in (platform/File_Server.service.in).
std::string ServiceUnitTemplate();
}  // namespace fsrv

namespace fsrv::platform {

// Where the layer finds systemd. Tests point both at a stand-in.
struct TSystemdSettings {
  std::string systemctl = "/bin/systemctl";
  std::string unitDir = "/etc/systemd/system";
  // The defaults, each overridden by FILESERVER_SYSTEMCTL / FILESERVER_UNIT_DIR.
  static TSystemdSettings FromEnvironment();
};

// What the unit lets the server be and do beyond the template's hardening.
struct TUnitAccess {
  std::string user;           // runs as this user and its group; "" = root
  bool bindLowPorts = false;  // keeps CAP_NET_BIND_SERVICE for a port below 1024
  std::vector<std::string> writable;  // absolute folders beside the program folder it writes (when they exist)
};

// The unit file text for the executable at `exePath`: `templ` with @FS_EXEC@
// and @FS_DIR@ replaced by the quoted executable path and its folder (and
// the `writable` folders, each ignored by systemd while it does not exist),
// @FS_USER@, @FS_CAPS@ and @FS_PROTECT_HOME@ from `access` (the User= and
// Group= lines go when the user is root). Fails for a path a unit file
// cannot hold.
std::string MakeUnitText(const std::string& templ, const std::string& exePath, std::string& text,
                         const TUnitAccess& access = {});

class TSystemdUnit {
 public:
  TSystemdUnit(TSystemdSettings settings, std::string unitName);

  // `systemctl show --property=NAME --value UNIT`.
  std::string Property(const std::string& name, std::string& value) const;
  // Runs systemctl with `args` followed by the unit name.
  std::string Control(const std::vector<std::string>& args) const;
  // Runs systemctl with `args` alone.
  std::string Manager(const std::vector<std::string>& args) const;
  // Writes the unit file into the unit folder (replacing it atomically).
  std::string WriteUnitFile(const std::string& text) const;
  // Removes the unit file from the unit folder; a missing file is no error.
  std::string RemoveUnitFile() const;

  const std::string& Name() const { return name_; }
  std::string UnitPath() const { return settings_.unitDir + "/" + name_; }

 private:
  std::string Run(const std::vector<std::string>& args, std::string* out) const;

  TSystemdSettings settings_;
  std::string name_;
};

// The state numbers the stop command reports, from systemd's ActiveState:
// 1 stopped, 2 start pending, 3 stop pending, 4 running.
unsigned ServiceStateCode(const std::string& activeState);

// sd_notify: the status reports of a service started by systemd.
class TServiceNotifier {
 public:
  // Sends the first status. Fails (with the reason) when the process was not
  // started by systemd or its notify socket cannot be reached.
  std::string Connect(const std::string& status);
  // "READY=1", "STOPPING=1", "STATUS=..." lines; errors are ignored.
  void Notify(const std::string& state);
};

}  // namespace fsrv::platform
