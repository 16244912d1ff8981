#include "console/console_upload.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "admin/admin_format.h"
#include "admin/admin_log.h"
#include "common/byte_order.h"
#include "common/error.h"
#include "log/log.h"
#include "store/file_manager.h"

namespace fsrv {

TConsoleUpload::~TConsoleUpload() {
  try {
    BreakOff("the connection closed");
  } catch (const std::exception&) {
    // The line could not be written; the upload is still dropped.
  }
  try {
    Abandon();
  } catch (const std::exception&) {
  }
}

TConsoleUpload::TStep TConsoleUpload::Begin(std::optional<uint32_t> id, bool wave, uint64_t length) {
  bool opened = false;
  try {
    id_ = id ? *id : files_.AllocateMessageId(path_);
    opened = save_.Open(files_, id_, id.has_value(), path_);
  } catch (const std::exception& e) {
    admin::Log(Format("Неизвестная ошибка при выполнении CatchForSaveOperate: %s (%s)", e.what(), user_.c_str()));
    return {false, ApiError(500, "the store cannot take the message"), true};
  }
  if (!opened) {
    save_.Close();
    return {false, ApiError(409, "the message cannot be written now (another upload holds it?)"), true};
  }
  fresh_ = !save_.Replacing();
  length_ = length;
  stream_.emplace(wave, id_);
  // The data point's head (identifier and count) goes first, so the bytes
  // take the data point's own path to the store.
  uint8_t head[admin::kFileHeadSize];
  le::Put32(head, id_);
  le::Put32(head + 4, static_cast<uint32_t>(length));
  return Step(head, sizeof head);
}

TConsoleUpload::TStep TConsoleUpload::Feed(const uint8_t* data, size_t length) {
  arrived_ += length;
  return Step(data, length);
}

TConsoleUpload::TStep TConsoleUpload::Step(const uint8_t* data, size_t length) {
  converted_.clear();
  const admin::TUploadStep step = stream_->Feed(data, length, converted_);
  if (!converted_.empty() && !save_.Write(converted_.data(), converted_.size())) {
    admin::Log(Format("Ошибка записи сообщения (ID=%u) в файл %s: %s (%s)", id_, path_.c_str(), std::strerror(errno),
                      user_.c_str()));
    Abandon();
    return {false, ApiError(507, "the message could not be written"), true};
  }
  switch (step.State) {
    case admin::UploadState::More:
      return {};
    case admin::UploadState::Done: {
      if (!save_.Commit()) {
        admin::Log(Format("Ошибка записи сообщения (ID=%u) в файл %s: %s (%s)", id_, path_.c_str(),
                          std::strerror(errno), user_.c_str()));
        Abandon();
        return {false, ApiError(500, "the message could not be written"), false};
      }
      save_.Close();
      stream_.reset();
      struct stat st {};
      const uint64_t size = ::stat(path_.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
      admin::Log(Format("Сообщение (ID=%u) записано через консоль (%llu байт): %s", id_,
                        static_cast<unsigned long long>(size), user_.c_str()));
      return {false, {201, nlohmann::json{{"id", id_}, {"size", size}}.dump()}, false};
    }
    case admin::UploadState::WrongId:
      break;  // the head is ours
    case admin::UploadState::TooShort:
    case admin::UploadState::NotWave:
      admin::Log(Format("Сообщение (ID=%u) не является корректным Wav файлом. (%s)", id_, user_.c_str()));
      Abandon();
      return {false, ApiError(415, "the body is not a WAV file that can become A-law"), true};
    case admin::UploadState::ConvertFailed:
      admin::Log(Format("Не удалось конвертировать сообщение (ID=%u) в A-law: %d (%s)", id_, step.Code, user_.c_str()));
      Abandon();
      return {false, ApiError(422, "the sound could not be converted"), true};
  }
  Abandon();
  return {false, ApiError(500, "internal error"), true};
}

void TConsoleUpload::BreakOff(const std::string& why) {
  if (!stream_) return;
  admin::Log(Format("Загрузка сообщения (ID=%u) через консоль прервана: %s, получено %llu из %llu байт (%s, host %s)",
                    id_, why.c_str(), static_cast<unsigned long long>(arrived_),
                    static_cast<unsigned long long>(length_), user_.c_str(), peer_.c_str()));
  Abandon();
}

// An upload that did not complete: the earlier message stays, a new one goes.
void TConsoleUpload::Abandon() {
  if (!stream_) return;
  stream_.reset();
  save_.Empty();
  save_.Close();
  if (fresh_) {
    try {
      files_.DeleteMessage(id_);
    } catch (const std::exception& e) {
      LogWriteTagged(std::string("Web console: an abandoned upload stays: ") + e.what(), "Console");
    }
  }
}

}  // namespace fsrv
