// The session's answers: whole ones and refusals.
#include "console/console_session.h"

namespace fsrv::console_detail {

// Builds the answer in res_, which has to live until the write completes, and sends it; Written
// then decides what the connection does next.
void TConsoleSession::Reply(TApiReply r) {
  if (closed_) return;
  res_ = {};
  res_.version(version_);
  res_.result(r.status);
  res_.set(http::field::content_type, r.type);
  res_.set(http::field::cache_control, "no-store");
  res_.set("X-Content-Type-Options", "nosniff");
  res_.set("Content-Security-Policy", "default-src 'self'; media-src 'self' blob:; frame-ancestors 'none'");
  // The cookie, the content range and the retry time belong to one answer: each is cleared once
  // used, or the next answer on a kept connection would repeat it.
  if (!cookie_.empty()) res_.set(http::field::set_cookie, cookie_);
  cookie_.clear();
  if (!contentRange_.empty()) res_.set(http::field::content_range, contentRange_);
  contentRange_.clear();
  if (!retryAfter_.empty()) res_.set(http::field::retry_after, retryAfter_);
  retryAfter_.clear();
  res_.keep_alive(keepAlive_ && !c_.listener.Stopping());
  const bool head = method_ == http::verb::head;
  res_.body() = std::move(r.body);
  res_.prepare_payload();
  // Cleared only after prepare_payload has taken the Content-Length from the body, so HEAD
  // announces the length GET would have.
  if (head) res_.body().clear();
  writing_ = true;
  Lowest().expires_after(kIdle);
  if (head) {
    // The completion handler holds the serializer, which must outlive this call.
    auto sr = std::make_shared<http::response_serializer<http::string_body>>(res_);
    return http::async_write_header(
        stream_, *sr, [sr, self = this->shared_from_this()](const error_code& ec, size_t) { self->Written(ec); });
  }
  http::async_write(stream_, res_,
                    [self = this->shared_from_this()](const error_code& ec, size_t) { self->Written(ec); });
}

void TConsoleSession::Written(const error_code& ec) {
  writing_ = false;
  // Lingering is looked at before keepAlive_: a refusal has set that to false, and would otherwise
  // be closed at once without its linger.
  if (!ec && Lingering()) return Linger(shared_from_this(), Lowest().socket(), timer_, [this] { Close(); });
  if (ec || !keepAlive_ || c_.listener.Stopping()) return Close();
  // A parser serves one message, so all three go before the next head is read.
  small_.reset();
  big_.reset();
  head_.reset();
  ReadHeader();
}

void TConsoleSession::Refuse(TApiReply r) {
  TListenerConnection::Refuse([&] {
    keepAlive_ = false;
    Reply(std::move(r));
  });
}

}  // namespace fsrv::console_detail
