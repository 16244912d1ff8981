/*
 * Turns the end of an upload into what gets reported about it. The OutcomeOf overloads reduce a
 * stream's final state to an outcome, and VerdictOf combines that outcome with the caller's facts
 * into both statuses, the console text and the log line. Nothing is kept between calls. The caller
 * must fill in the facts its outcome prints, because a field left at its default shows up in the
 * line as 0 or as empty text.
 */
#include "admin/upload_outcome.h"

#include <cstring>

#include "admin/admin_format.h"
#include "common/error.h"

namespace fsrv::admin {

TUploadVerdict VerdictOf(TUploadOutcome outcome, const TUploadFacts& f) {
  switch (outcome) {
    case TUploadOutcome::Stored:
      return {stOk, 201, "", ""};
    case TUploadOutcome::Held:
      return {stCannotCreate, 409, "the message cannot be written now (another upload holds it?)", ""};
    case TUploadOutcome::WrongId:
      return {stWrongId, 500, "internal error",
              Format("Полученный идентификатор в заголовке файла (%u) не соответсвует заданному в "
                     "сообщении msSaveMessage (%u)",
                     f.headId, f.id)};
    case TUploadOutcome::TooShort:
      return {stNotWave, 415, "the body is not a WAV file that can become A-law",
              Format("Сообщение (ID=%u) не является Wav файлом (Размер сообщения меньше минимально "
                     "возможного)",
                     f.id)};
    case TUploadOutcome::NotWave:
      return {stNotWave, 415, "the body is not a WAV file that can become A-law",
              Format("Сообщение (ID=%u) не является корректным Wav файлом.", f.id)};
    case TUploadOutcome::ConvertFailed:
      return {stConvertFailed, 422, "the sound could not be converted",
              Format("Не удалось конвертировать сообщение (ID=%u) в A-law: %d", f.id, f.code)};
    case TUploadOutcome::WriteFailed:
    case TUploadOutcome::CommitFailed:
      // Both failures share the point status and the line; only the console tells them apart, with
      // 507 while bytes arrive and 500 at the commit. The error must be an errno copied at the
      // failure, since later calls may change errno.
      return {stConvertFailed, outcome == TUploadOutcome::WriteFailed ? 507u : 500u, "the message could not be written",
              Format("Ошибка записи сообщения (ID=%u) в файл %s: %s", f.id, f.path.c_str(), std::strerror(f.error))};
    case TUploadOutcome::Unexpected:
      return {stUnexpected, 500, "the store cannot take the message",
              "Неизвестная ошибка при выполнении CatchForSaveOperate: " + f.what};
  }
  // Reached only by a value outside the enumeration, as each enumerator returns above.
  return {stUnexpected, 500, "internal error", ""};
}

TUploadOutcome OutcomeOf(TWaveState state) {
  switch (state) {
    case TWaveState::Done: return TUploadOutcome::Stored;
    case TWaveState::TooShort: return TUploadOutcome::TooShort;
    case TWaveState::ConvertFailed: return TUploadOutcome::ConvertFailed;
    // More is listed to keep the switch complete; passed by mistake, it would be reported as
    // NotWave.
    case TWaveState::More:
    case TWaveState::NotWave: break;
  }
  return TUploadOutcome::NotWave;
}

TUploadOutcome OutcomeOf(TUploadState state) {
  switch (state) {
    case TUploadState::Done: return TUploadOutcome::Stored;
    case TUploadState::WrongId: return TUploadOutcome::WrongId;
    case TUploadState::TooShort: return TUploadOutcome::TooShort;
    case TUploadState::ConvertFailed: return TUploadOutcome::ConvertFailed;
    case TUploadState::More:
    case TUploadState::NotWave: break;
  }
  return TUploadOutcome::NotWave;
}

}  // namespace fsrv::admin
