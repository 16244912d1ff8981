// TConsoleUpload: one message taken in through the console (POST
// /api/messages, PUT /api/messages/N): the store's target opened, the body's
// bytes fed through the store's WAV stream (the checks and conversion every
// front end shares), the message put in place at the end, and its end
// answered and logged as the data point's table says (admin/upload_outcome.h).
// An upload that does not end so leaves the earlier message (or none for a
// new one), and one that breaks off (the connection closed or stalled, the
// body cut short) is logged with what had arrived. A new message's
// identifier is told only in the answer, so one found taken at the end is
// passed over for the next.
//
// One object per upload, used from the console's I/O thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "admin/upload_outcome.h"
#include "console/console_api.h"
#include "store/save_target.h"
#include "store/wave_stream.h"

namespace fsrv {

class TFileManager;

class TConsoleUpload {
 public:
  // Where the upload has got to after some bytes.
  struct TStep {
    bool more = true;  // waiting for more bytes; otherwise `reply` ends it
    TApiReply reply;
    bool refuse = false;  // an answer before the whole body was read
  };

  // `user` and `peer` name the uploader in the log lines.
  TConsoleUpload(TFileManager& files, std::string user, std::string peer) : files_(files), user_(std::move(user)),
                                                                            peer_(std::move(peer)) {}
  ~TConsoleUpload();
  TConsoleUpload(const TConsoleUpload&) = delete;
  TConsoleUpload& operator=(const TConsoleUpload&) = delete;

  // Opens the target of `id` (a new identifier when none) for `length` bytes
  // of body, as WAV to convert (`wave`) or as sent. A step that is over when
  // it cannot start.
  TStep Begin(std::optional<uint32_t> id, bool wave, uint64_t length);
  // Feeds bytes of the body.
  TStep Feed(const uint8_t* data, size_t length);
  // The connection ended before the body did: logged with `why`, and the
  // upload is dropped. Nothing once the upload is over.
  void BreakOff(const std::string& why);

  bool Open() const { return stream_.has_value(); }

 private:
  TStep Step(const uint8_t* data, size_t length);
  // An upload that ended otherwise than stored: logged, dropped, answered.
  TStep Fail(admin::TUploadOutcome outcome, const admin::TUploadFacts& facts);
  void Abandon();

  TFileManager& files_;
  const std::string user_, peer_;
  std::optional<TWaveStream> stream_;
  TSaveTarget save_;
  uint32_t id_ = 0;
  std::string path_;
  uint64_t length_ = 0, arrived_ = 0;
  std::vector<uint8_t> converted_;
};

}  // namespace fsrv
