// The session's file answers, streamed a chunk at a time.
#include "console/console_session.h"

#include "console/message_wave.h"

namespace fsrv::console_detail {

// The refusal comes back through `error`, filled in when no file does, so one of the two is
// answered and never both.
void TConsoleSession::SendWave(const std::string& idText) {
  TApiReply error;
  auto file = TFileSend::Wave(c_.api, idText, error);
  if (!file) return Reply(std::move(error));
  SendFile(std::move(*file));
}

void TConsoleSession::SendHeld(const std::string& kind, const std::string& key) {
  TApiReply error;
  auto file = TFileSend::Held(c_.api, kind, key, query_, error);
  if (!file) return Reply(std::move(error));
  SendFile(std::move(*file));
}

void TConsoleSession::SendFile(TFileSend file) {
  const uint64_t total = file.Total();
  const TByteRange range = ParseRange(range_, total);
  if (range.kind == TByteRange::Kind::Unsatisfiable) {
    contentRange_ = "bytes */" + std::to_string(total);
    return Reply(ApiError(416, "the range is outside the file"));
  }
  // An empty file has no last byte: total - 1 below would wrap round to the largest uint64_t, so
  // it is answered whole here.
  if (total == 0) return Reply({200, "", file.Type()});
  // Both ends are inclusive. With 1000 bytes and no range this gives 0 to 999 and a length of
  // 1000; a range of 100 to 199 gives a length of 100.
  const uint64_t from = range.kind == TByteRange::Kind::Part ? range.first : 0;
  const uint64_t last = range.kind == TByteRange::Kind::Part ? range.last : total - 1;
  file.Select(from, last);
  wres_ = {};
  wres_.version(version_);
  wres_.result(range.kind == TByteRange::Kind::Part ? http::status::partial_content : http::status::ok);
  wres_.set(http::field::content_type, file.Type());
  wres_.set(http::field::accept_ranges, "bytes");
  wres_.set(http::field::cache_control, "no-store");
  wres_.set("X-Content-Type-Options", "nosniff");
  wres_.set(http::field::content_disposition, file.Disposition());
  if (range.kind == TByteRange::Kind::Part)
    wres_.set(http::field::content_range,
              "bytes " + std::to_string(from) + "-" + std::to_string(last) + "/" + std::to_string(total));
  wres_.content_length(last - from + 1);
  wres_.keep_alive(keepAlive_ && !c_.listener.Stopping());
  wres_.body().data = nullptr;
  wres_.body().more = true;
  sending_.emplace(std::move(file));
  // The serializer refers to wres_ and does not copy it, so the answer has to stay in the member
  // while chunks are written.
  wsr_.emplace(wres_);
  writing_ = true;
  Lowest().expires_after(kIdle);
  // HEAD gets the same head as GET, its Content-Length included, but the file is dropped unread.
  if (method_ == http::verb::head) {
    return http::async_write_header(stream_, *wsr_, [self = this->shared_from_this()](const error_code& ec, size_t) {
      self->sending_.reset();
      self->Written(ec);
    });
  }
  http::async_write_header(stream_, *wsr_, [self = this->shared_from_this()](const error_code& ec, size_t) {
    if (ec) return self->Written(ec);
    self->NextChunk();
  });
}

void TConsoleSession::NextChunk() {
  // The serializer was told after each chunk that more follows, so it needs one last call with no
  // data to finish. A range of 150000 bytes goes out as 65536, 65536 and 18928, and the fourth
  // call ends it.
  if (sending_->Done()) {
    wres_.body().data = nullptr;
    wres_.body().more = false;
  } else {
    // The Content-Length has already gone out, so an error answer is no longer possible; closing
    // early is how the client learns that the body is incomplete.
    if (!sending_->Next(chunk_, kChunk)) {
      Log(Format("Web console: message file shrank while sent to host %s", peer_.c_str()));
      writing_ = false;
      return Close();
    }
    wres_.body().data = chunk_.data();
    wres_.body().size = chunk_.size();
    wres_.body().more = true;
  }
  Lowest().expires_after(kIdle);
  http::async_write(stream_, *wsr_, [self = this->shared_from_this()](error_code ec, size_t) {
    // need_buffer is the serializer asking for the next chunk, not a failure.
    if (ec == http::error::need_buffer) ec = {};
    if (ec || self->wsr_->is_done()) {
      // The file is closed before Written, which may go straight on to reading the next request.
      self->sending_.reset();
      self->wsr_.reset();
      return self->Written(ec);
    }
    self->NextChunk();
  });
}

}  // namespace fsrv::console_detail
