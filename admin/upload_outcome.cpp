#include "admin/upload_outcome.h"

#include <cstring>

#include "admin/admin_format.h"
#include "common/error.h"

namespace fsrv::admin {

TUploadVerdict VerdictOf(UploadOutcome outcome, const TUploadFacts& f) {
  switch (outcome) {
    case UploadOutcome::Stored:
      return {stOk, 201, "", ""};
    case UploadOutcome::Held:
      return {stCannotCreate, 409, "the message cannot be written now (another upload holds it?)", ""};
    case UploadOutcome::WrongId:
      return {stWrongId, 500, "internal error",
              Format("Полученный идентификатор в заголовке файла (%u) не соответсвует заданному в "
                     "сообщении msSaveMessage (%u)",
                     f.headId, f.id)};
    case UploadOutcome::TooShort:
      return {stNotWave, 415, "the body is not a WAV file that can become A-law",
              Format("Сообщение (ID=%u) не является Wav файлом (Размер сообщения меньше минимально "
                     "возможного)",
                     f.id)};
    case UploadOutcome::NotWave:
      return {stNotWave, 415, "the body is not a WAV file that can become A-law",
              Format("Сообщение (ID=%u) не является корректным Wav файлом.", f.id)};
    case UploadOutcome::ConvertFailed:
      return {stConvertFailed, 422, "the sound could not be converted",
              Format("Не удалось конвертировать сообщение (ID=%u) в A-law: %d", f.id, f.code)};
    case UploadOutcome::WriteFailed:
    case UploadOutcome::CommitFailed:
      return {stConvertFailed, outcome == UploadOutcome::WriteFailed ? 507u : 500u, "the message could not be written",
              Format("Ошибка записи сообщения (ID=%u) в файл %s: %s", f.id, f.path.c_str(), std::strerror(f.error))};
    case UploadOutcome::Unexpected:
      return {stUnexpected, 500, "the store cannot take the message",
              "Неизвестная ошибка при выполнении CatchForSaveOperate: " + f.what};
  }
  return {stUnexpected, 500, "internal error", ""};
}

UploadOutcome OutcomeOf(TWaveState state) {
  switch (state) {
    case TWaveState::Done: return UploadOutcome::Stored;
    case TWaveState::TooShort: return UploadOutcome::TooShort;
    case TWaveState::ConvertFailed: return UploadOutcome::ConvertFailed;
    case TWaveState::More:
    case TWaveState::NotWave: break;
  }
  return UploadOutcome::NotWave;
}

UploadOutcome OutcomeOf(UploadState state) {
  switch (state) {
    case UploadState::Done: return UploadOutcome::Stored;
    case UploadState::WrongId: return UploadOutcome::WrongId;
    case UploadState::TooShort: return UploadOutcome::TooShort;
    case UploadState::ConvertFailed: return UploadOutcome::ConvertFailed;
    case UploadState::More:
    case UploadState::NotWave: break;
  }
  return UploadOutcome::NotWave;
}

}  // namespace fsrv::admin
