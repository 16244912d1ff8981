/*
 * Takes one uploaded message into the store. Begin opens the target and creates the stream, and
 * Feed then passes body bytes through it and writes what comes out, until the stream reports its
 * end and the target is committed. A set stream_ marks the upload as under way: BreakOff and
 * Abandon do nothing without it, so an upload that is over is neither logged again nor emptied.
 * Feed may be called only after a Begin that asked for more.
 */
#include "console/console_upload.h"

#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "admin/admin_log.h"
#include "common/error.h"
#include "log/log.h"
#include "store/file_manager.h"

namespace fsrv {

using admin::TUploadOutcome;

// No exception may leave a destructor. The two blocks are separate so that Abandon still runs when
// writing the log line throws; otherwise BreakOff has done it already and the second call does
// nothing.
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
    opened = id ? save_.Open(files_, *id, true, path_) : save_.OpenNew(files_);
  } catch (const std::exception& e) {
    return Fail(TUploadOutcome::Unexpected, admin::ErrorFacts(e.what()));
  }
  // Taken before the result is looked at, because the failure's facts carry the identifier too.
  id_ = save_.Id();
  path_ = save_.Path();
  if (!opened) return Fail(TUploadOutcome::Held, admin::StreamFacts(id_));
  length_ = length;
  stream_.emplace(wave, length);
  return Step(nullptr, 0);  // an empty message is whole at once
}

TConsoleUpload::TStep TConsoleUpload::Feed(const uint8_t* data, size_t length) {
  // Counted before the bytes are processed, so a later BreakOff line includes them.
  arrived_ += length;
  return Step(data, length);
}

TConsoleUpload::TStep TConsoleUpload::Step(const uint8_t* data, size_t length) {
  converted_.clear();
  const TWaveStep step = stream_->Feed(data, length, converted_);
  // Output is written before the state is examined, as the last bytes may come together with Done.
  if (!converted_.empty() && !save_.Write(converted_.data(), converted_.size()))
    return Fail(TUploadOutcome::WriteFailed, admin::WriteFacts(id_, path_, errno));
  // A default step has `more` set, which asks for further bytes.
  if (step.State == TWaveState::More) return {};
  if (step.State != TWaveState::Done) return Fail(admin::OutcomeOf(step.State), admin::StreamFacts(id_, 0, step.Code));
  if (!save_.Commit(false)) return Fail(TUploadOutcome::CommitFailed, admin::WriteFacts(id_, path_, errno));
  // Read again because the commit may have moved a new message on to another identifier.
  id_ = save_.Id();
  path_ = save_.Path();
  save_.Close();
  // From here the destructor finds no upload under way and leaves the stored message alone.
  stream_.reset();
  struct stat st {};
  // The size on disk can differ from the body's length after conversion; a failed stat reports 0
  // and does not undo the upload.
  const uint64_t size = ::stat(path_.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  admin::Log(Format("Сообщение (ID=%u) записано через консоль (%llu байт): %s", id_,
                    static_cast<unsigned long long>(size), user_.c_str()));
  return {false, {admin::VerdictOf(TUploadOutcome::Stored, admin::TUploadFacts()).httpStatus, nlohmann::json{{"id", id_}, {"size", size}}.dump()},
          false};
}

TConsoleUpload::TStep TConsoleUpload::Fail(TUploadOutcome outcome, const admin::TUploadFacts& facts) {
  const admin::TUploadVerdict v = admin::VerdictOf(outcome, facts);
  if (!v.line.empty()) admin::Log(v.line + " (" + user_ + ")");
  Abandon();
  // Abandon does nothing when Begin failed before creating the stream, so the target is closed
  // here as well.
  save_.Close();
  // Only the commit comes after the whole body was read.
  return {false, ApiError(v.httpStatus, v.httpText), outcome != TUploadOutcome::CommitFailed};
}

void TConsoleUpload::BreakOff(const std::string& why) {
  if (!stream_) return;
  admin::Log(Format("Загрузка сообщения (ID=%u) через консоль прервана: %s, получено %llu из %llu байт (%s, host %s)",
                    id_, why.c_str(), static_cast<unsigned long long>(arrived_),
                    static_cast<unsigned long long>(length_), user_.c_str(), peer_.c_str()));
  Abandon();
}

// An upload that did not complete leaves the earlier message, and a new one
// none: its temporary goes.
void TConsoleUpload::Abandon() {
  // Keeps a committed message from being emptied, and makes a repeated call harmless.
  if (!stream_) return;
  stream_.reset();
  save_.Empty();
  save_.Close();
}

}  // namespace fsrv
