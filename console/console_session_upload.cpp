// The session's upload: the body read a chunk at a time into the store.
#include "console/console_session.h"


namespace fsrv::console_detail {

// Everything that the head alone can decide is checked before a byte of the body is read, so these
// failures go through Refuse and not Reply.
void TConsoleSession::StartUpload(const std::vector<std::string>& seg) {
  // Comes first, as the next check reads the session's token.
  if (!session_) return Refuse(401, "not logged in");
  if (!SameText(token_, session_->token)) return Refuse(403, "the X-Console-Token header is missing or wrong");
  std::optional<uint32_t> id;
  // A third path segment is the identifier to write to; without one `id` stays empty and the store
  // picks a new one.
  if (seg.size() == 3 && !(id = ParseMessageId(seg[2]))) return Refuse(400, "bad message identifier");
  if (id && *id == 0) return Refuse(400, "identifier 0 is not for messages (a failed reply carries it)");
  if (head_->chunked() || !head_->content_length()) return Refuse(411, "a Content-Length is needed");
  const uint64_t length = *head_->content_length();
  if (length > c_.cfg.maxUpload)
    return Refuse(413,
                  Format("the body is larger than %llu bytes", static_cast<unsigned long long>(c_.cfg.maxUpload)));
  const auto raw = query_.find("raw");
  // The body counts as WAV unless `raw` is given with a value other than "0": no `raw` and raw=0
  // mean convert, raw=1 means store as sent.
  const bool wave = raw == query_.end() || raw->second == "0";
  if (wave && length < kMinWaveBytes) return Refuse(415, "the body is not a WAV file");
  upload_.emplace(c_.api.Files(), "console user " + Logged(session_->user), peer_);
  // Begin can already end the upload, for instance when the target cannot be opened; Went has then
  // answered, and no body is read.
  if (!Went(upload_->Begin(id, wave, length))) return;
  // The new parser takes over the head already read, and head_ is left empty.
  big_.emplace(std::move(*head_));
  big_->body_limit(c_.cfg.maxUpload);
  head_.reset();
  Continue([self = this->shared_from_this()] { self->ReadBody(); });
}

void TConsoleSession::ReadBody() {
  if (big_->is_done()) return;  // the upload has ended
  // SendFile uses the same buffer and may have left it shorter, so it is brought back to full
  // size.
  chunk_.resize(kChunk);
  big_->get().body().data = chunk_.data();
  big_->get().body().size = chunk_.size();
  Lowest().expires_after(kIdle);
  http::async_read_some(stream_, buffer_, *big_, [self = this->shared_from_this()](error_code ec, size_t) {
    // need_buffer only says that the chunk is full; its bytes are fed below as usual.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      if (self->upload_)
        self->upload_->BreakOff(ec == beast::error::timeout ? "no byte came for " + std::to_string(kIdle.count()) + " s"
                                                            : ec.message());
      self->upload_.reset();
      return self->Close();
    }
    // The parser lowers `size` to the room left over: 61440 left of 65536 means that 4096 bytes
    // came.
    const size_t n = self->chunk_.size() - self->big_->get().body().size;
    // On false, upload_ is gone and the answer is under way, so nothing after this may touch
    // either.
    if (!self->Went(self->upload_->Feed(self->chunk_.data(), n))) return;
    if (self->big_->is_done()) {
      // Every byte arrived but the stream did not end: cannot happen with
      // the head announcing the length; kept as a guard.
      self->upload_->BreakOff("the body ended before the message");
      self->upload_.reset();
      return self->Reply(ApiError(500, "the upload ended early"));
    }
    self->ReadBody();
  });
}

// The step is held by value, so its reply outlives the upload reset here. `refuse` tells whether
// body bytes may still be unread, which rules out reading a next request from the connection.
bool TConsoleSession::Went(TConsoleUpload::TStep step) {
  if (step.more) return true;
  upload_.reset();
  if (step.refuse) Refuse(std::move(step.reply));
  else Reply(std::move(step.reply));
  return false;
}

}  // namespace fsrv::console_detail
