/*
 * Builds the admission rules of a listening point from its configuration section and supplies the
 * callback that logs refused clients. The callback passes each refusal through a throttle first.
 */
#include "transport/admission.h"

#include <memory>
#include <mutex>

#include "platform/ini.h"

namespace fsrv {

TTPKTServer::Admission ReadAdmission(const platform::TIniFile& ini, const std::string& section,
                                     const std::string& point, int32_t defaultMaxConnections,
                                     std::function<void(const std::string&)> log) {
  TTPKTServer::Admission a;
  std::string bad;
  if (!TAllowList::Parse(ini.ReadString(section, "Allow", ""), a.allow, bad))
    throw ETPKTServerError("Ошибка в параметре Allow секции [" + section + "]: \"" + bad + "\"");
  a.maxConnections = ini.ReadInteger(section, "MaxConnections", defaultMaxConnections);
  // A negative limit is treated as 0, which means no limit.
  if (a.maxConnections < 0) a.maxConnections = 0;
  struct Throttle {
    std::mutex lock;
    TRefusalThrottle throttle;
  };
  // std::function must be copyable and a mutex is not, so the state is shared: copies of the
  // callback use the same lock and throttle.
  auto t = std::make_shared<Throttle>();
  a.onRefused = [t, point, log = std::move(log)](const std::string& address, int32_t port, bool tooMany) {
    {
      // The throttle is not thread-safe. The lock covers the decision alone, so a slow `log` does
      // not hold up other refusals.
      std::lock_guard g(t->lock);
      if (!t->throttle.ShouldLog(address, TRefusalThrottle::Clock::now())) return;
    }
    log(point + "ClientRefused: " + address + ":" + std::to_string(port) +
        (tooMany ? " (too many connections)" : " (not in Allow)"));
  };
  return a;
}

}  // namespace fsrv
