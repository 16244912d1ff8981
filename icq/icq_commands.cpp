// The kernels' ICQ commands: list, describe, send, and the held messages.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/error.h"
#include "common/keyvalue.h"
#include "gateway/gateway_record.h"
#include "icq/icq_payload.h"
#include "icq/uICQAgent.h"
#include "transport/uTPKTServer.h"
#include "log/uLog.h"
#include "platform/ini.h"
#include "store/uFileManager.h"

namespace fsrv {

namespace fs = std::filesystem;

namespace {

enum : int {
  kDone = 0,
  kSendFailed = 8,
  kDecodeFailed = 9,
  kNoAlias = 10,
  kListFailed = 11,
  kReadFailed = 12,
  kNoMessage = 13,
  kAcceptFailed = 14,
};

// A failure that carries its result code.
struct CodedError : Exception {
  CodedError(int code, const std::string& text) : Exception(text), code(code) {}
  int code;
};

const char kNoMessageText[] = "Нет сообщения с таким идентификатором";

// A UIDL names a held message only as a plain file name.
bool PlainName(const std::string& name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || c < ' ') return false;
  return true;
}

// The held file of `uidl`; throws code 13 when there is none. Nothing on the
// disk is touched for a UIDL that is not a plain name.
std::string HeldFile(const TICQAgent& agent, const std::string& uidl) {
  if (!PlainName(uidl)) throw CodedError(kNoMessage, kNoMessageText);
  const std::string path = agent.Folder() + uidl;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw CodedError(kNoMessage, kNoMessageText);
  return path;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Exception("Не удалось открыть файл " + path + ": " + std::strerror(errno));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw Exception("Не удалось прочитать файл " + path);
  return text;
}

// A new store identifier and its ".icq" file name.
uint32_t AllocateIcq(TFileManager& files, std::string& name) {
  const uint32_t id = files.AllocateMessageId(name);
  name = fs::path(name).replace_extension(".icq").string();
  return id;
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.flush();
  if (!out) throw Exception("Не удалось записать файл " + path + ": " + std::strerror(errno));
}

}  // namespace

void TICQAgentList::ProcessCommand(TTPKTServer* point, int32_t client, const uint8_t* data, size_t length) {
  const std::vector<uint8_t> reply = HandleCommand(data, length);
  if (point) point->SendToClient(client, reply.data(), static_cast<int32_t>(reply.size()));
}

std::vector<uint8_t> TICQAgentList::HandleCommand(const uint8_t* data, size_t length) {
  const uint8_t sub = length >= 2 ? data[1] : 0;
  const std::string word = CommandWord(sub);
  const std::string name = word.empty() ? Format("$%.2x", sub) : word;
  TKeyValueList command;
  TKeyValueList reply;
  int code = kDone;
  bool decoded = false;
  try {
    if (length < 2) throw Exception("запись короче двух байт");
    command = TKeyValueList(UnpackTexts(data + 2, static_cast<int64_t>(length - 2)));
    LogWrite("ICQ " + name + " command: " + JoinCommaText(command.Lines()));
    decoded = true;
  } catch (const std::exception& e) {
    LogWrite(std::string("Ошибка при декодировании команды ICQ :") + e.what());
    code = kDecodeFailed;
  }
  reply.SetValue("UserData", command.Value("UserData"));
  reply.SetValue("Alias", command.Value("Alias"));

  if (decoded && sub == 0) {
    std::vector<std::string> aliases;
    for (const auto& a : agents_) aliases.push_back(a->Alias());
    reply.SetValue("Count", std::to_string(aliases.size()));
    reply.SetValue("List", JoinCommaText(aliases));
  } else if (decoded) {
    const std::string alias = command.Value("Alias");
    const bool blank = platform::Trim(alias).empty();
    TICQAgent* agent = nullptr;
    for (const auto& a : agents_)
      if (platform::SameText(a->Alias(), blank ? std::string("default") : alias)) {
        agent = a.get();
        break;
      }
    if (!agent) {
      code = kNoAlias;
      LogWrite("Ошибка при выполнении команды ICQ \"" + name + "\"" +
               Format(" (Alias=%s, Error=%d):", alias.c_str(), code) + "Алиас с указанным именем не существует");
    } else {
      const TICQAgentConfig& c = agent->Config();
      const std::string uidl = command.Value("UIDL");
      const bool save = command.Value("DoNotSave") != "1";
      switch (sub) {
        case 1:
          reply.SetValue("Alias", c.alias);
          reply.SetValue("ProxyType", c.proxyType);
          reply.SetValue("ICQServer", c.server);
          reply.SetValue("ICQPort", std::to_string(c.port));
          reply.SetValue("UIN", std::to_string(c.uin));
          if (c.HasProxy()) {
            reply.SetValue("ProxyHost", c.proxyHost);
            reply.SetValue("ProxyPort", std::to_string(c.proxyPort));
            reply.SetValue("ProxyUserID", c.proxyUser);
          }
          break;
        case 2:
          try {
            if (!agent->LoggedIn()) throw Exception("Отсутствует подключение к ICQ серверу");
            const std::string toText = command.Value("To");
            const int32_t to = platform::StrToIntDef(toText, 0);
            if (to <= 0) throw Exception("Задан неверный UIN: " + toText);
            agent->SendText(std::to_string(to), UnescapeValue(command.Value("Msg")));
            if (save) {
              std::string file;
              const uint32_t id = AllocateIcq(files_, file);
              WriteText(file, command.Text());
              reply.SetValue("FSID", std::to_string(id));
            }
          } catch (const std::exception& e) {
            code = kSendFailed;
            LogWrite(Format("Ошибка при отсылке ICQ сообшения (Alias=%s, Error=%d):", c.alias.c_str(), code) + e.what());
          }
          break;
        case 3:
          try {
            std::vector<std::string> names;
            for (const auto& e : fs::directory_iterator(agent->Folder()))
              if (!e.is_directory()) names.push_back(e.path().filename().string());
            reply.SetValue("Count", std::to_string(names.size()));
            reply.SetValue("List", [&] {
              std::string list;
              for (size_t i = 0; i < names.size(); ++i) list += (i ? "," : "") + names[i];
              return list;
            }());
          } catch (const std::exception& e) {
            code = kListFailed;
            LogWrite(Format("Ошибка при получении детальной информации о сообщении (AliasName=%s, UIDL=%s, Error=%d):",
                            c.alias.c_str(), uidl.c_str(), code) + e.what());
          }
          break;
        case 4:
          reply.SetValue("UIDL", uidl);
          try {
            const TKeyValueList held = TKeyValueList::FromText(ReadText(HeldFile(*agent, uidl)));
            reply.SetValue("From", held.Value("UIN"));
            reply.SetValue("Msg", held.Value("Msg"));
          } catch (const std::exception& e) {
            const auto* coded = dynamic_cast<const CodedError*>(&e);
            code = coded ? coded->code : kReadFailed;
            LogWrite(Format("Ошибка при получении детальной информации о сообщении (AliasName=%s, UIDL=%s, Error=%d):",
                            c.alias.c_str(), uidl.c_str(), code) + e.what());
          }
          break;
        case 5: {
          reply.SetValue("UIDL", uidl);
          std::string held;
          try {
            held = HeldFile(*agent, uidl);
            if (save) {
              std::string file;
              const uint32_t id = AllocateIcq(files_, file);
              fs::copy_file(held, file, fs::copy_options::overwrite_existing);
              reply.SetValue("FSID", std::to_string(id));
            }
          } catch (const std::exception& e) {
            const auto* coded = dynamic_cast<const CodedError*>(&e);
            code = coded ? coded->code : kAcceptFailed;
            LogWrite(Format("Ошибка при сохранении сообщения (AliasName=%s, UIDL=%s, Error=%d):", c.alias.c_str(),
                            uidl.c_str(), code) + e.what());
            break;
          }
          if (::unlink(held.c_str()) != 0)
            LogWrite(std::string("Ошибка при сохранении сообщения - не удалось удалить исходное: ") + std::strerror(errno));
          break;
        }
        case 6:
          reply.SetValue("UIDL", uidl);
          try {
            const std::string held = HeldFile(*agent, uidl);
            if (::unlink(held.c_str()) != 0) throw Exception(std::strerror(errno));
          } catch (const std::exception& e) {
            const auto* coded = dynamic_cast<const CodedError*>(&e);
            code = coded ? coded->code : kAcceptFailed;
            LogWrite(Format("Ошибка при удалении сообщения (AliasName=%s, UIDL=%s, Error=%d):", c.alias.c_str(),
                            uidl.c_str(), code) + e.what());
          }
          break;
        default: LogWrite(Format("Неизвестная команда подсистемы ICQ: $%.2x", sub)); break;
      }
    }
  }
  reply.SetValue("Error", std::to_string(code));
  return ICQRecord(sub, reply);
}

}  // namespace fsrv
