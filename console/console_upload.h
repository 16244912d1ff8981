// TConsoleUpload: one message taken in through the console (POST
// /api/messages, PUT /api/messages/N): the store's target opened, the body's
// bytes fed through the data point's upload stream (the same head, checks
// and conversion), the message put in place at the end. An upload that does
// not end so leaves the earlier message (or none for a new one), and one
// that breaks off (the connection closed or stalled, the body cut short) is
// logged with what had arrived.
//
// One object per upload, used from the console's I/O thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "admin/save_target.h"
#include "admin/upload_stream.h"
#include "console/console_api.h"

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
  void Abandon();

  TFileManager& files_;
  const std::string user_, peer_;
  std::optional<admin::TUploadStream> stream_;
  TSaveTarget save_;
  uint32_t id_ = 0;
  std::string path_;
  bool fresh_ = false;  // no earlier message to keep
  uint64_t length_ = 0, arrived_ = 0;
  std::vector<uint8_t> converted_;
};

}  // namespace fsrv
