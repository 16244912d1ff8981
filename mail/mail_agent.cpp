#include "mail/mail_agent.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>

#include "common/error.h"
#include "common/keyvalue.h"
#include "gateway/curl_library.h"
#include "log/log.h"
#include "mail/mail_client.h"
#include "mail/mail_compose.h"
#include "mail/mail_commands.h"
#include "mail/mail_header.h"
#include "platform/code_page.h"
#include "platform/ini.h"
#include "platform/text.h"
#include "store/durable_file.h"
#include "store/file_manager.h"
#include "store/voice_lib.h"
#include "store/voice_result.h"

namespace fsrv {

namespace {

// A character the charset lacks comes back from the round trip as "?".
bool EncodesWhole(const std::string& charset, const std::string& text) {
  try {
    return platform::DecodeText(charset, platform::EncodeText(charset, text)) == text;
  } catch (const std::exception&) {
    return false;
  }
}

// The message as libcurl reads it.
struct TUpload {
  const char* data;
  size_t size;
  size_t pos = 0;
};

size_t ReadUpload(char* buffer, size_t size, size_t count, void* user) {
  auto* u = static_cast<TUpload*>(user);
  const size_t n = std::min(size * count, u->size - u->pos);
  std::memcpy(buffer, u->data + u->pos, n);
  u->pos += n;
  return n;
}

// The SMTP server's last refusal (a 4xx or 5xx line), which says why:
// libcurl's own error text gives only the code, and what follows a refusal
// (the answer to a QUIT) says nothing. Called by libcurl (no exceptions).
int KeepServerReply(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  if (type != CURLINFO_HEADER_IN) return 0;
  auto* last = static_cast<std::string*>(user);
  std::string line(data, size);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.empty() || (line[0] != '4' && line[0] != '5')) return 0;
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  if (line.size() > 300) line.resize(300);
  *last = std::move(line);
  return 0;
}

// The failure's text with the server's reason, when it refused something.
std::string WithServerReason(const std::string& error, const std::string& refusal) {
  return refusal.empty() ? error : error + " (server: " + refusal + ")";
}

// Fills the head of `wave`, whose sound follows it, as WriteWaveFile writes
// it, and pads the sound; false when the file would be too large for a RIFF
// size.
bool PutAlawWaveHead(std::string& wave) {
  const uint64_t sound = wave.size() - kAlawWaveHeadSize;
  if (kAlawWaveHeadSize - 8 + sound + (sound & 1) > UINT32_MAX) return false;
  const std::string head = AlawWaveHead(uint32_t(sound), WaveSampleCount(ALawFormat(), uint32_t(sound)));
  std::memcpy(wave.data(), head.data(), head.size());
  if (sound & 1) wave.push_back(0);
  return true;
}

// Each attachment as the mail carries it, made in memory: a TIFF file as
// stored, any other as the WAV file the store's writer makes of the stored
// A-law sound. No copy of a message is written to the disk: a file made and
// removed per mail costs an inode each time, which on a file system without
// a journal gets dearer with every inode freed in the last half minute.
void PrepareAttachment(const TAttachment& a, std::string& content) {
  bool opened = false;
  const bool tiff = a.FileType == "tiff" || a.FileType == "tif";
  if (!ReadWholeFileInto(a.StoredPath, content, tiff ? 0 : kAlawWaveHeadSize, opened))
    throw Exception((opened ? "Ошибка чтения файла " : "Ошибка открытия файла ") + a.StoredPath);
  if (!tiff && !PutAlawWaveHead(content))
    throw Exception(Format("Ошибка (%d) подготовки заголовка для WAV файла (FileID=%d).", int(vrCannotWrite), a.FSID));
}

}  // namespace

// The memory a send keeps for the next: a message of some minutes of sound.
constexpr size_t kKeptMemory = 8 << 20;

// One libcurl handle: libcurl keeps the connection open in it between mails.
struct TMailAgent::TSession {
  CURL* handle;
  TSession() : handle(curl_easy_init()) {
    if (!handle) throw Exception("Не удалось создать SMTP клиент");
  }
  // The cleanup also closes the connection kept in the handle, so resetting session_ is how an
  // agent disconnects.
  ~TSession() { curl_easy_cleanup(handle); }
  TSession(const TSession&) = delete;
  TSession& operator=(const TSession&) = delete;
};

TMailAgent::TMailAgent(TMailAgentSettings settings, TFileManager& files)
    : settings_(std::move(settings)), files_(files) {
  InitCurlLibrary();
}

// Defined here because unique_ptr needs the complete TSession to delete it, and the header only
// declares it.
TMailAgent::~TMailAgent() = default;

// Waits for lock_, so a call made during a send returns only after that send ends. A session alone
// is not enough: its handle may no longer have a live socket.
bool TMailAgent::Connected() const {
  std::lock_guard<std::mutex> g(lock_);
  if (!session_) return false;
  curl_socket_t s = CURL_SOCKET_BAD;
  return curl_easy_getinfo(session_->handle, CURLINFO_ACTIVESOCKET, &s) == CURLE_OK && s != CURL_SOCKET_BAD;
}

void TMailAgent::Send(TMailCommand& command, TSendMailMessage& reply) {
  std::lock_guard<std::mutex> g(lock_);
  struct TCount {
    TMailAgent& agent;
    const TSendMailMessage& reply;
    ~TCount() { (reply.Result == grOk ? agent.sent_ : agent.failed_).Add(); }
  } count{*this, reply};
  reply.AttachmentsSize = 0;
  // Every attachment is found before anything is connected or written.
  for (TAttachment& a : command.Attachments) {
    if (!IsPlainFileType(a.FileType)) {
      reply.Result = grBadCommand;
      command.NoteFailure("attachment type '" + a.FileType + "' is not allowed");
      return;
    }
    std::string path;
    if (!files_.FindMessageFile(uint32_t(a.FSID), false, path)) {
      reply.Result = grNoAttachment;
      command.NoteFailure(Format("attachment FSID=%d is not in the message store", a.FSID));
      return;
    }
    a.StoredPath = path;
  }
  reply.Result = grOk;
  std::string error;
  bool failed = false;
  try {
    Transmit(command, reply);
  } catch (const std::exception& e) {
    failed = true;
    error = e.what();
  } catch (...) {
    failed = true;
    error = "неизвестная ошибка";
  }
  if (failed || settings_.IsDynamicConnection) session_.reset();
  if (failed) {
    reply.Result = grSendFailed;
    reply.AttachmentsSize = 0;
    command.NoteFailure(error);
    LogWrite(Format("Ошибка при отсылке сообшения на почтовый сервер (E-Mail=%s, Alias=%s, Error=%d, MSG=\"%s\")",
                    EscapeValue(command.To).c_str(), settings_.AliasName.c_str(), int(grSendFailed), error.c_str()));
  }
}

void TMailAgent::Transmit(TMailCommand& command, TSendMailMessage& reply) {
  const std::string& cs = command.Charset;
  // A character the charset lacks goes out as "?": said once per mail, with
  // the fields it hit, so the operator knows why the reader sees it.
  std::string lossy;
  const auto encode = [&](const char* field, const std::string& text) {
    if (!EncodesWhole(cs, text)) lossy += (lossy.empty() ? "" : ", ") + std::string(field);
    return platform::EncodeText(cs, text);
  };
  TMailDraft draft;
  draft.Charset = cs;
  draft.From = ParseAddress(encode("From", command.From.empty() ? settings_.UserTitle : command.From));
  draft.To = ParseAddressList(encode("To", command.To));
  // Refused before connecting: without a recipient the SMTP dialogue has no
  // mail to carry.
  if (draft.To.empty()) throw EMailComposeError("Не указан адрес получателя");
  for (const TMailAddress& a : draft.To)
    if (a.Address.empty()) throw EMailComposeError("Пустой адрес получателя");
  draft.Subject = encode("Subject", command.Subject);
  draft.MessageId = MakeMessageId(draft.From.Address);
  draft.Body = encode("Body", UnescapeValue(command.Body));
  draft.MailAgentName = encode("MailAgentName", settings_.MailAgentName);
  if (!lossy.empty())
    LogWrite("Внимание: в кодировке '" + cs + "' нет части символов письма (Alias=" + settings_.AliasName +
             ", " + lossy + "), они заменены на '?'");
  // Each part is named after its own identifier: store file names repeat
  // (1000 and 2000 are both 000.fsf), and a receiver saving the parts would
  // rename or overwrite the second. An identifier attached again gets "-2".
  std::map<std::string, int> names;
  for (const TAttachment& a : command.Attachments) {
    std::string type;
    if (a.FileType.rfind("tif", 0) == 0) type = "image/tiff";
    else if (a.FileType == "wav") type = "audio/x-wav";
    const std::string id = std::to_string(uint32_t(a.FSID));
    const int seen = ++names[id + "." + a.FileType];
    const std::string name = id + (seen > 1 ? "-" + std::to_string(seen) : "") + "." + a.FileType;
    // The memory of the last mail's attachments is reused.
    if (parts_.size() < draft.Parts.size() + 1) parts_.resize(draft.Parts.size() + 1);
    draft.Parts.push_back({std::move(parts_[draft.Parts.size()]), name, type});
    PrepareAttachment(a, draft.Parts.back().Content);
  }
  draft.Date = std::time(nullptr);
  for (const TMailPart& p : draft.Parts) reply.AttachmentsSize += int64_t(p.Content.size());
  ComposeMessage(draft, text_);
  // What a long message needed is not kept for the next mail.
  for (size_t i = 0; i < draft.Parts.size(); ++i)
    if (draft.Parts[i].Content.capacity() <= kKeptMemory) parts_[i] = std::move(draft.Parts[i].Content);

  if (!session_) session_ = std::make_unique<TSession>();
  CURL* h = session_->handle;
  const TMailAgentSettings& s = settings_;
  const bool implicit = s.Tls == tlImplicit;
  const std::string host = s.Host.find(':') != std::string::npos ? "[" + s.Host + "]" : s.Host;
  const std::string url = std::string(implicit ? "smtps://" : "smtp://") + host + ":" + std::to_string(s.Port);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USE_SSL, CurlUseSsl(s.Tls, HasCredentials(s)));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, s.TlsVerify ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, s.TlsVerify ? 2L : 0L);
  if (!s.UserName.empty() || !s.Password.empty()) {
    curl_easy_setopt(h, CURLOPT_USERNAME, s.UserName.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, s.Password.c_str());
  }
  const long timeout = s.TimeOut > 0 ? long(s.TimeOut) : 60L;
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, timeout);
  curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, timeout);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, timeout);
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, draft.From.Address.c_str());
  curl_slist* rcpt = nullptr;
  for (const TMailAddress& a : draft.To) rcpt = curl_slist_append(rcpt, a.Address.c_str());
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> rcptGuard(rcpt, curl_slist_free_all);
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt);
  TUpload upload{text_.Data(), text_.Size()};
  curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadUpload);
  curl_easy_setopt(h, CURLOPT_READDATA, &upload);
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, curl_off_t(text_.Size()));
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  std::string refusal;
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, KeepServerReply);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, &refusal);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  const CURLcode rc = curl_easy_perform(h);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, nullptr);
  curl_easy_setopt(h, CURLOPT_READDATA, nullptr);
  if (text_.Size() > kKeptMemory) text_.Release();
  if (rc != CURLE_OK) throw Exception(WithServerReason(errorText[0] ? errorText : curl_easy_strerror(rc), refusal));
}

// ---- the list ----

TMailAgentList::TMailAgentList(const std::string& configPath, TFileManager& files) {
  platform::TIniFile ini(configPath);
  for (const TMailAliasSection& alias : ReadAliasSections(ini, {"MailAlias:"})) {
    const std::string& section = alias.Section;
    TMailAgentSettings s;
    static_cast<TMailLogin&>(s) = alias.Login;
    s.AliasName = alias.Alias;
    s.IsDynamicConnection = ini.ReadInteger(section, "IsDynamicConnection", 1) != 0;
    s.Host = ini.ReadString(section, "MailServerName", "");
    s.Port = ini.ReadInteger(section, "MailServerPort", 25);
    s.UserTitle = ini.ReadString(section, "UserTitle", "");
    s.MailAgentName = ini.ReadString(section, "MailAgentName", "");
    s.TimeOut = ini.ReadInteger(section, "TimeOut", 60);
    if (s.Tls == tlNone && HasCredentials(s))
      LogWrite("Внимание: алиас " + s.AliasName + " передаёт имя и пароль SMTP серверу открытым текстом (TLS=none)");
    agents_.push_back(std::make_unique<TMailAgent>(std::move(s), files));
  }
}

TMailAgentList::~TMailAgentList() = default;

TMailAgent* TMailAgentList::FindAgent(const std::string& name) const {
  for (const auto& a : agents_)
    if (platform::SameAscii(a->AliasName(), name)) return a.get();
  return nullptr;
}

void TMailAgentList::AddAliasNames(TCustomKernListMessage& reply) const {
  for (const auto& a : agents_) reply.Names.push_back(a->AliasName());
  reply.Result = grOk;
}

void TMailAgentList::GetServerInfo(const TMailCommand& command, TKernMailServerInfoMessage& reply) const {
  reply.Result = grNoAlias;
  const TMailAgent* agent = FindAgent(command.Alias());
  if (!agent) {
    LogWrite(Format("Ошибка при получении детальной информации о SMTP сервере (Alias=%s, Error=%d):"
                    "Алиас с указанным именем не существует",
                    command.Alias().c_str(), int(grNoAlias)));
    return;
  }
  const TMailAgentSettings& s = agent->Settings();
  reply.IsDynamicConnection = s.IsDynamicConnection ? "1" : "0";
  reply.Port = std::to_string(s.Port);
  reply.Host = s.Host;
  reply.UserName = s.UserName;
  reply.UserTitle = s.UserTitle;
  reply.MailAgentName = s.MailAgentName;
  reply.Result = grOk;
}

void TMailAgentList::SendMail(TMailCommand& command, TSendMailMessage& reply) const {
  reply.Result = grNoAlias;
  TMailAgent* agent = FindAgent(command.Alias());
  if (!agent) {
    LogWrite(Format("Ошибка при отсылке сообшения на почтовый сервер (Alias=%s, Error=%d):"
                    "Алиас с указанным именем не существует",
                    command.Alias().c_str(), int(grNoAlias)));
    return;
  }
  agent->Send(command, reply);
}

}  // namespace fsrv
