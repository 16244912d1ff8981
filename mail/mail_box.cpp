#include "mail/mail_box.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>

#include "common/error.h"
#include "common/keyvalue.h"
#include "log/log.h"
#include "mail/mail_reader.h"
#include "platform/code_page.h"
#include "platform/ini.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/tick.h"
#include "store/alias_lease.h"
#include "store/file_manager.h"
#include "store/wave_stream.h"

namespace fsrv {

namespace {

constexpr char kNoMail[] = "Нет сообщения с таким идентификатором";
// A hostile or broken server that refuses one message after another ends
// the check after this many in a row.
constexpr int kMaxFailuresInARow = 5;

// Writes an accepted mail's description as `description`, or under the next
// free identifier when that one is found taken, and names it in `accepted`.
void StoreDescription(TFileManager& files, TFileManager::TNewMessage& description,
                      const std::vector<std::string>& lines, TAcceptedMail& accepted) {
  const std::string text = TKeyValueList(lines).Text();
  files.StoreReservedMessage(description, [&](uint32_t) { return text; });
  accepted.FSID = description.Id;
}

}  // namespace

// --- TMailBox ---------------------------------------------------------------

TMailBox::TMailBox(std::string aliasName, uint8_t kind, int32_t checkPeriod, const std::string& programDir,
                   TMailServer server, TFileManager& files)
    : aliasName_(std::move(aliasName)),
      boxKind_(kind),
      checkPeriod_(checkPeriod),
      lastCheck_(platform::GetTickCount()),
      shared_(files.Cluster().SharedStore && !files.RootDir().empty()),
      holding_(shared_ ? AliasHoldingFolder(files.RootDir(), "mail", aliasName_, true)
                       : programDir + "TEMP_FOR_MAIL/" + aliasName_ + "_MailBox/",
               nullptr, shared_),
      server_(std::move(server)),
      files_(files),
      leasePeriod_(checkPeriod > 0 ? checkPeriod : files.Cluster().LeaseCheck * 1000) {
  // Aliases are looked up case-blind (ASCII), so their leases are too.
  if (!files.RootDir().empty())
    lease_ = std::make_unique<TAliasLease>(files.RootDir(), "mail", aliasName_, true, files.Cluster().ServerName);
}

// Defined here, where TAliasLease is a complete type: the header only declares it, and unique_ptr
// needs the full type to delete it.
TMailBox::~TMailBox() = default;

// The time is noted before the attempt, so a failed one also waits out leasePeriod_ in TimerTick.
// A mailbox without a lease object may always download.
bool TMailBox::CheckLease() {
  leaseTried_ = true;
  leaseAt_ = platform::GetTickCount();
  return !lease_ || lease_->Check();
}

bool TMailBox::LeaseHeld() const { return !lease_ || lease_->Held(); }

std::string TMailBox::LeaseHolder() const { return lease_ ? lease_->Holder() : files_.Cluster().ServerName; }

void TMailBox::LogFetchError(const std::string& text) const {
  LogWrite(Format("Ошибка при получении списка сообшений с почтового сервера (Alias=%s, Error=%d):",
                  aliasName_.c_str(), grCheckFailed) + text);
}

size_t TMailBox::DeleteWhenDurable(const std::vector<int32_t>& held, const std::function<void(int32_t)>& markDeleted,
                                   std::exception_ptr& failure) {
  // Nothing is marked before its held mail is on the disk, so neither a
  // crash nor a power loss can remove a mail on the server that is not held.
  size_t durable = 0;
  try {
    if (!held.empty()) holding_.Sync(&durable);
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  try {
    for (size_t i = 0; i < durable && i < held.size(); ++i) markDeleted(held[i]);
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  return durable;
}

// With MaxMailsPerCheck at 100, a count of 250 gives 100, a count of 30 gives 30 and a negative
// count gives 0. A setting of zero or less works as 1, so a check can still make progress.
int32_t TMailBox::TakenPerCheck(int32_t count) const {
  // The server's count is its word only: a hostile one announcing two
  // billion messages gets the first few of them, the rest wait for the next check.
  const int32_t most = std::max<int32_t>(1, server_.MaxMailsPerCheck);
  if (count <= most) return std::max<int32_t>(0, count);
  LogWrite(Format("Почтовый ящик <%s>: сервер сообщает о %d сообщениях, за одну проверку забирается %d",
                  aliasName_.c_str(), count, most));
  return most;
}

// The caller resets the counter after each message it reads, so only an unbroken run counts: the
// fifth refusal in a row throws. Fetch catches that exception itself and still marks the mails it
// already holds.
void TMailBox::CountFailure(int& failures) const {
  if (++failures < kMaxFailuresInARow) return;
  throw Exception(Format("проверка прервана после %d ошибок чтения подряд", failures));
}

// The three values are stored separately with relaxed order, so a thread calling Stats may see the
// new result beside the time of the previous check.
uint8_t TMailBox::CountedFetch(std::vector<std::string>* newUidls) {
  const uint8_t result = Fetch(newUidls);
  checks_.Add();
  lastResult_.store(result, std::memory_order_relaxed);
  lastCheckAt_.store(std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count(),
                     std::memory_order_relaxed);
  return result;
}

// A holding folder that cannot be listed leaves `held` at 0 instead of failing the status request.
TMailBox::TStats TMailBox::Stats() const {
  TStats s;
  s.checks = checks_.Get();
  s.lastResult = lastResult_.load(std::memory_order_relaxed);
  s.lastCheckAt = lastCheckAt_.load(std::memory_order_relaxed);
  try {
    s.held = holding_.List().size();
  } catch (const std::exception&) {
  }
  return s;
}

uint8_t TMailBox::CheckNewMail(std::vector<std::string>& names) {
  // Another server serving the mailbox downloads its mails; this one offers
  // what it holds already.
  const bool leased = CheckLease();
  const uint8_t result = leased ? CountedFetch(nullptr) : uint8_t(grOk);
  try {
    // Held in the store, they are the holder's to offer.
    names = leased || !shared_ ? holding_.List() : std::vector<std::string>{};
  } catch (const std::exception&) {
    names.clear();  // a folder that cannot be read holds nothing to offer
  }
  return result;
}

void TMailBox::AnnounceHeld(const TAnnounce& announce) const {
  std::vector<std::string> names;
  try {
    names = holding_.List();
  } catch (const std::exception& e) {
    LogFetchError(e.what());
    return;
  }
  for (const auto& uidl : names) {
    TMailInfo info;
    if (GetMailInfo(uidl, info) == grOk) announce(*this, info);
  }
}

void TMailBox::TimerTick(const TAnnounce& announce) {
  const uint32_t now = platform::GetTickCount();
  // A lease taken over finds the mails the last holder took and no kernel
  // accepted: this server's kernels hear of them now.
  const bool had = LeaseHeld() && leaseTried_;
  const auto takenOver = [&] {
    if (shared_ && !had) AnnounceHeld(announce);
  };
  if (checkPeriod_ <= 0 || static_cast<int32_t>(now - lastCheck_) < checkPeriod_) {
    // Between checks the lease is only tried: at the first pass, so that the
    // first server up serves the mailbox, and for a mailbox without checks
    // every lease period, so that check_new_msg finds it held.
    if ((!leaseTried_ || static_cast<int32_t>(now - leaseAt_) >= leasePeriod_) && CheckLease()) takenOver();
    return;
  }
  lastCheck_ = now;
  if (!CheckLease()) return;
  takenOver();
  std::vector<std::string> uidls;
  CountedFetch(&uidls);
  // From the end: a check that outlasts its period (a server that answers
  // slowly) is not due again at once, between every two kernel commands.
  lastCheck_ = platform::GetTickCount();
  for (const auto& uidl : uidls) {
    TMailInfo info;
    if (GetMailInfo(uidl, info) == grOk) announce(*this, info);
  }
}

// Reads the held copy anew on each call. The UIDL is filled in before the checks, so the caller
// gets it back on failure as well.
uint8_t TMailBox::GetMailInfo(const std::string& uidl, TMailInfo& info) const {
  info = TMailInfo{};
  info.UIDL = uidl;
  const auto failed = [&](uint8_t result, const std::string& why) {
    LogWrite(Format("Ошибка при получении детальной информации о сообщении (AliasName=%s, UIDL=%s, Error=%d):",
                    aliasName_.c_str(), uidl.c_str(), result) + why);
    return result;
  };
  if (!holding_.Holds(uidl)) return failed(grNoMessage, kNoMail);
  try {
    ReadMailInfo(holding_.Read(uidl), info);
    return grOk;
  } catch (const std::exception& e) {
    return failed(grReadFailed, e.what());
  }
}

uint8_t TMailBox::AcceptMail(const std::string& uidl, TAcceptedMail& accepted) {
  accepted = TAcceptedMail{};
  accepted.UIDL = uidl;
  const auto failed = [&](uint8_t result, const std::string& why) {
    LogWrite(Format("Ошибка при сохранении сообщения (AliasName=%s, UIDL=%s, Error=%d):", aliasName_.c_str(),
                    uidl.c_str(), result) + why);
    return result;
  };
  if (!holding_.Holds(uidl)) return failed(grNoMessage, kNoMail);
  TFileManager::TNewMessage description;
  std::vector<std::string> lines;
  bool building = false;
  try {
    // One pass down: the identifier, the mail read and decoded, then the store.
    description = files_.ReserveMessage(".mail");
    accepted.FSID = description.Id;
    const TDecodedMail mail = ReadDecodedMail(holding_.Read(uidl));
    building = true;
    lines.push_back("----------Message Description----------");
    lines.push_back("From=" + mail.From);
    lines.push_back("To=" + mail.To);
    lines.push_back("Cc=" + mail.Cc);
    lines.push_back("Subject=" + mail.Subject);
    lines.push_back("ContentType=" + mail.ContentType);
    lines.push_back("Date=" + mail.Date);
    lines.push_back("-------------Message Body-------------");
    lines.insert(lines.end(), mail.BodyLines.begin(), mail.BodyLines.end());
    lines.push_back("--------------------------------------");
    for (const auto& part : mail.Parts) {
      if (part.Kind == pkText) {
        lines.push_back("-------------Text Part-------------");
        lines.push_back("ContentType=" + part.ContentType);
        lines.push_back("ContentDescription=" + part.Description);
        lines.push_back("---------Text Part Body---------");
        lines.insert(lines.end(), part.Lines.begin(), part.Lines.end());
        lines.push_back("-----------------------------------");
      } else if (part.Kind == pkAttachment) {
        lines.push_back("----------Attachment File----------");
        lines.push_back("ContentType=" + part.ContentType);
        lines.push_back("ContentDescription=" + part.Description);
        // A WAV attachment is stored as A-law, as an upload is; any other as it came.
        const std::optional<std::string> alaw = ALawOfWave(part.Content);
        const uint32_t id = files_.StoreNewMessage(".fsf", alaw ? *alaw : part.Content).Id;
        accepted.Attachments.push_back({part.FileName, id});
        lines.push_back(Format("ZELO File Server ID=%u", id));
        lines.push_back("Origin file name=" + part.FileName);
        lines.push_back("-----------------------------------");
      } else {
        lines.push_back("----------Attachment File----------");
        lines.push_back("-----------------------------------");
      }
    }
    building = false;
    StoreDescription(files_, description, lines, accepted);
    if (!holding_.Remove(uidl))
      LogWrite(std::string("Ошибка при сохранении сообщения - не удалось удалить исходное: ") + std::strerror(errno));
    return grOk;
  } catch (const std::exception& e) {
    if (building) {
      // What was built so far still describes the files already stored.
      try {
        StoreDescription(files_, description, lines, accepted);
      } catch (const std::exception& w) {
        LogWrite(std::string("Ошибка при сохранении сообщения: ") + w.what());
      }
    }
    return failed(grAcceptFailed, e.what());
  }
}

// Deletes the held copy only; the message on the server was dealt with by the Fetch that
// downloaded it.
uint8_t TMailBox::RejectMail(const std::string& uidl) {
  const auto failed = [&](uint8_t result, const std::string& why) {
    LogWrite(Format("Ошибка при удалении сообщения (AliasName=%s, UIDL=%s, Error=%d):", aliasName_.c_str(),
                    uidl.c_str(), result) + why);
    return result;
  };
  if (!holding_.Holds(uidl)) return failed(grNoMessage, kNoMail);
  if (!holding_.Remove(uidl)) return failed(grRejectFailed, std::strerror(errno));
  return grOk;
}

// --- POP3 -------------------------------------------------------------------

TPOP3MailBox::TPOP3MailBox(std::string aliasName, int32_t checkPeriod, const std::string& programDir,
                           TMailServer server, TFileManager& files)
    : TMailBox(std::move(aliasName), 0, checkPeriod, programDir, std::move(server), files) {}

uint8_t TPOP3MailBox::Fetch(std::vector<std::string>* newUidls) {
  try {
    std::exception_ptr failure;
    {
      TPop3Session session(server_);  // its end sends QUIT, which applies the DELE marks
      const int32_t count = TakenPerCheck(session.Stat());
      if (newUidls) newUidls->clear();
      std::vector<int32_t> held;
      try {
        std::string mail;
        int failures = 0;
        for (int32_t n = 1; n <= count; ++n) {
          try {
            session.Retrieve(n, mail);
          } catch (const EMailRefused&) {
            LogWrite(Format("Не удалось прочитать сообщение №%d (UIDL=%s) с подключения <%s>", n,
                            NewUidl().c_str(), aliasName_.c_str()));
            CountFailure(failures);
            continue;
          }
          failures = 0;
          const std::string uidl = holding_.Hold(mail);
          held.push_back(n);
          if (newUidls) newUidls->push_back(uidl);
        }
      } catch (...) {
        failure = std::current_exception();
      }
      const size_t durable = DeleteWhenDurable(held, [&](int32_t n) { session.MarkDeleted(n); }, failure);
      if (newUidls && newUidls->size() > durable) newUidls->resize(durable);  // a failed write's and later ones are not held
    }
    if (failure) std::rethrow_exception(failure);
    return grOk;
  } catch (const std::exception& e) {
    LogFetchError(e.what());
    return grCheckFailed;
  }
}

void TMailBox::GetBoxInfo(TMailBoxInfo& info) const {
  info = TMailBoxInfo{};
  info.Port = std::to_string(server_.Port);
  info.Host = server_.Host;
  info.UserName = server_.UserName;
  // Whole seconds again, as in the configuration: a period of 90000 ms is shown as "90", and a
  // mailbox without automatic checks as "0".
  info.CheckTimeOut = std::to_string(checkPeriod_ / 1000);
}

void TPOP3MailBox::GetBoxInfo(TMailBoxInfo& info) const {
  TMailBox::GetBoxInfo(info);
  info.BoxType = "POP3";
}

// --- IMAP4 ------------------------------------------------------------------

TIMAP4MailBox::TIMAP4MailBox(std::string aliasName, int32_t checkPeriod, const std::string& programDir,
                             TMailServer server, std::string mailBoxName, TFileManager& files)
    : TMailBox(std::move(aliasName), 1, checkPeriod, programDir, std::move(server), files),
      mailBoxName_(std::move(mailBoxName)) {}

uint8_t TIMAP4MailBox::Fetch(std::vector<std::string>* newUidls) {
  try {
    TImapSession session(server_);  // its end logs out
    session.Login();
    int32_t count = 0;
    try {
      count = session.Select(platform::EncodeImapMailboxName(mailBoxName_));
    } catch (const EMailRefused&) {
      throw Exception("Ошибка при выборе почтового ящика " + mailBoxName_);
    }
    count = TakenPerCheck(count);
    if (newUidls) newUidls->clear();
    const std::vector<bool> deleted = session.DeletedFlags(count);
    std::vector<int32_t> held;
    std::exception_ptr failure;
    try {
      std::string mail;
      int failures = 0;
      for (int32_t i = 0; i < count; ++i) {
        if (deleted[static_cast<size_t>(i)]) continue;
        try {
          session.Retrieve(i + 1, mail);
        } catch (const EMailRefused&) {
          LogWrite(Format("Не удалось прочитать сообщение №%d (UIDL=%s)", i, NewUidl().c_str()));
          CountFailure(failures);
          continue;
        }
        failures = 0;
        const std::string uidl = holding_.Hold(mail);
        if (newUidls) newUidls->push_back(uidl);
        held.push_back(i + 1);
      }
    } catch (...) {
      failure = std::current_exception();
    }
    const size_t durable = DeleteWhenDurable(held, [&](int32_t n) { session.MarkDeleted(n); }, failure);
    if (newUidls && newUidls->size() > durable) newUidls->resize(durable);
    if (failure) std::rethrow_exception(failure);
    session.Expunge();
    return grOk;
  } catch (const std::exception& e) {
    LogFetchError(e.what());
    return grCheckFailed;
  }
}

void TIMAP4MailBox::GetBoxInfo(TMailBoxInfo& info) const {
  TMailBox::GetBoxInfo(info);
  info.BoxType = "IMAP";
  info.MailBoxName = mailBoxName_;
}

// --- TMailBoxList -----------------------------------------------------------

TMailBoxList::TMailBoxList(const std::string& configPath, TFileManager& files, const std::string& programDir) {
  const std::string dir = programDir.empty() ? platform::ExeDir() : programDir;
  const platform::TIniFile ini(configPath);
  for (const TMailAliasSection& box : ReadAliasSections(ini, {"BoxAlias:", "MailBox:"})) {
    const std::string& section = box.Section;
    const std::string& alias = box.Alias;
    const bool pop3 = platform::SameText(ini.ReadString(section, "BoxType", "POP3"), "POP3");
    TMailServer server;
    static_cast<TMailLogin&>(server) = box.Login;
    server.Host = ini.ReadString(section, "BoxServerName", "");
    server.Port = ini.ReadInteger(section, "BoxServerPort", pop3 ? 110 : 143);
    server.MaxMailsPerCheck = ini.ReadInteger(section, "MaxMailsPerCheck", server.MaxMailsPerCheck);
    server.Stop = &stop_;
    if (server.Tls == tlNone && HasCredentials(server))
      LogWrite("Внимание: почтовый ящик " + alias + " передаёт имя и пароль серверу открытым текстом (TLS=none)");
    // Seconds to milliseconds, kept inside 32 bits.
    const int32_t seconds = ini.ReadInteger(section, "CheckTimeOut", 0);
    const int32_t period = seconds > INT32_MAX / 1000 ? INT32_MAX / 1000 * 1000 : seconds * 1000;
    if (pop3)
      boxes_.push_back(std::make_unique<TPOP3MailBox>(alias, seconds > 0 ? period : 0, dir, server, files));
    else
      boxes_.push_back(std::make_unique<TIMAP4MailBox>(alias, seconds > 0 ? period : 0, dir, server,
                                                       ini.ReadString(section, "MailBoxName", "INBOX"), files));
  }
}

TMailBoxList::~TMailBoxList() = default;

// The first match in list order wins. The list keeps ownership, so the pointer is valid only as
// long as the list.
TMailBox* TMailBoxList::FindBox(const std::string& name) const {
  for (const auto& box : boxes_)
    if (platform::SameAscii(box->AliasName(), name)) return box.get();
  return nullptr;
}

// Each mailbox has its own handlers, so an exception, for example from `announce`, does not keep
// the later ones from their turn. The mailboxes run one after another, so a slow server delays
// those behind it.
void TMailBoxList::TimerPass(const TMailBox::TAnnounce& announce) {
  for (const auto& box : boxes_) {
    try {
      box->TimerTick(announce);
    } catch (const std::exception& e) {
      LogWrite("Ошибка автоматической проверки почтового ящика " + box->AliasName() + ": " + e.what());
    } catch (...) {
      LogWrite("Ошибка автоматической проверки почтового ящика " + box->AliasName());
    }
  }
}

void TMailBoxList::StopChecks() { stop_.Stop(); }

void TMailBoxList::ResumeChecks() { stop_.Resume(); }

uint8_t TMailBoxList::GetBoxInfo(const std::string& alias, TMailBoxInfo& info) const {
  if (TMailBox* box = FindBox(alias)) {
    box->GetBoxInfo(info);
    return grOk;
  }
  LogWrite(Format("Ошибка при получении детальной информации о почтовом ящике (Alias=%s, Error=%d):Алиас с "
                  "указанным именем не существует",
                  alias.c_str(), grNoAlias));
  return grNoAlias;
}

// With an unknown alias `names` is left as the caller passed it, whereas a known mailbox replaces
// its content.
uint8_t TMailBoxList::CheckNewMail(const std::string& alias, std::vector<std::string>& names) const {
  if (TMailBox* box = FindBox(alias)) return box->CheckNewMail(names);
  LogWrite(Format("Ошибка при чтении списка сообшений с почтового сервера (Alias=%s, Error=%d):Алиас с указанным "
                  "именем не существует",
                  alias.c_str(), grNoAlias));
  return grNoAlias;
}

uint8_t TMailBoxList::GetMailInfo(const std::string& alias, const std::string& uidl, TMailInfo& info) const {
  if (TMailBox* box = FindBox(alias)) return box->GetMailInfo(uidl, info);
  LogWrite(Format("Ошибка при получении детальной информации о сообщении (Alias=%s, Error=%d):Алиас с указанным "
                  "именем не существует",
                  alias.c_str(), grNoAlias));
  return grNoAlias;
}

uint8_t TMailBoxList::AcceptMail(const std::string& alias, const std::string& uidl, TAcceptedMail& accepted) const {
  if (TMailBox* box = FindBox(alias)) return box->AcceptMail(uidl, accepted);
  LogWrite(Format("Ошибка при сохранении сообщения (Alias=%s, Error=%d):Алиас с указанным именем не существует",
                  alias.c_str(), grNoAlias));
  return grNoAlias;
}

uint8_t TMailBoxList::RejectMail(const std::string& alias, const std::string& uidl) const {
  if (TMailBox* box = FindBox(alias)) return box->RejectMail(uidl);
  LogWrite(Format("Ошибка при удалении сообщения (Alias=%s, Error=%d):Алиас с указанным именем не существует",
                  alias.c_str(), grNoAlias));
  return grNoAlias;
}

// Appends without clearing, so the caller can collect names from several sources in one list.
void TMailBoxList::AddAliasNames(std::vector<std::string>& names) const {
  for (const auto& box : boxes_) names.push_back(box->AliasName());
}

}  // namespace fsrv
