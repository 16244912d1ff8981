/*
 * Checks console passwords with libsodium and keeps the resulting sessions in memory. A log-in
 * that passes creates a session under a random identifier, and later requests look it up by that
 * identifier, each lookup restarting its idle time. The session map is touched only under the
 * lock, while the user map is constant after construction and is read without it.
 */
#include "console/console_auth.h"

#include <sodium.h>

#include <algorithm>

#include "common/error.h"

namespace fsrv {

namespace {

// Bounds what a flood of sessions may hold.
constexpr size_t kMaxSessions = 1024;

// Repeating this is harmless: sodium_init returns 1 when the library is already set up, and only a
// negative result is a failure. HashPassword is static and may run before any object exists, so it
// calls this itself.
void InitSodium() {
  if (sodium_init() < 0) throw Exception("Web console: the crypto library does not start");
}

std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  std::string hex(bytes * 2 + 1, '\0');
  // sodium_bin2hex also writes a terminating zero, hence the extra byte that pop_back removes: 32
  // random bytes give 64 characters.
  sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  hex.pop_back();
  return hex;
}

}  // namespace

TConsoleAuth::TConsoleAuth(std::map<std::string, std::string> users, std::chrono::seconds idle)
    : users_(std::move(users)), idle_(idle) {
  InitSodium();
}

std::optional<TConsoleAuth::TSession> TConsoleAuth::LogIn(const std::string& user, const std::string& password,
                                                          Clock::time_point now) {
  const auto it = users_.find(user);
  // An unknown user costs the same check as a known one, so the delay does
  // not tell which names exist.
  static const std::string dummy = HashPassword("not a password of anyone");
  const std::string& hash = it == users_.end() ? dummy : it->second;
  const bool good = crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
  if (!good || it == users_.end()) return std::nullopt;
  TSession s{RandomHex(32), user, RandomHex(32)};
  std::lock_guard<std::mutex> g(lock_);
  Expire(now);
  // Expired sessions are already gone here, so a live one, the longest unused, is dropped only
  // when 1024 remain.
  if (sessions_.size() >= kMaxSessions) {
    auto oldest = std::min_element(sessions_.begin(), sessions_.end(),
                                   [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
    sessions_.erase(oldest);
  }
  sessions_[s.id] = TLive{s, now};
  return s;
}

std::optional<TConsoleAuth::TSession> TConsoleAuth::Find(const std::string& id, Clock::time_point now) {
  std::lock_guard<std::mutex> g(lock_);
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  // A session idle for exactly idle_ still counts; Expire uses the same comparison.
  if (now - it->second.last > idle_) {
    sessions_.erase(it);
    return std::nullopt;
  }
  it->second.last = now;
  return it->second.session;
}

void TConsoleAuth::LogOut(const std::string& id) {
  std::lock_guard<std::mutex> g(lock_);
  sessions_.erase(id);
}

void TConsoleAuth::Expire(Clock::time_point now) {
  std::erase_if(sessions_, [&](const auto& s) { return now - s.second.last > idle_; });
}

std::string TConsoleAuth::HashPassword(const std::string& password) {
  InitSodium();
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    throw Exception("Web console: no memory for the password hash");
  return out;
}

}  // namespace fsrv
