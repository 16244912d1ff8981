/*
 * Finds and opens the file behind an answer and hands out its bytes by position. Wave and Held
 * turn a request into an open file or a refusal; the caller then takes Total, sets the range with
 * Select and calls Next until Done. Positions run over the head, the file's data and a possible
 * pad byte as if they were one file, so a range may begin or end in any of them.
 */
#include "console/file_send.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/error.h"
#include "console/message_list.h"
#include "console/message_wave.h"
#include "store/file_manager.h"

namespace fsrv {

namespace {

// A held item's key inside a quoted file name.
std::string FileNamePart(std::string key) {
  // A quote would end the quoted name early and a backslash would escape what follows: a"b becomes
  // a_b.
  for (char& c : key)
    if (c == '"' || c == '\\') c = '_';
  return key;
}

}  // namespace

std::optional<TFileSend> TFileSend::Wave(const TConsoleApi& api, const std::string& idText, TApiReply& error) {
  const auto id = ParseMessageId(idText);
  // The comma expression fills `error` and then yields nullopt, here and in the refusals below.
  if (!id) return error = ApiError(400, "bad message identifier"), std::nullopt;
  std::string path;
  if (!api.Files().FindMessageFile(*id, false, path)) return error = ApiError(404, "no such message"), std::nullopt;
  // A mail's attachment or a gateway's record in a WAV head would play as noise.
  TMessageEntry entry;
  if (!DescribeMessage(*id, path, entry)) return error = ApiError(404, "no such message"), std::nullopt;
  if (entry.kind != MessageKind::Voice)
    return error = ApiError(415, Format("message %u is not voice but %s", *id, KindName(entry.kind))), std::nullopt;
  platform::TFileHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  // The size is taken from the open descriptor, so it belongs to the file that is sent even if the
  // path is replaced meanwhile.
  if (!fd || ::fstat(fd.Get(), &st) != 0) return error = ApiError(404, "no such message"), std::nullopt;
  // WAV keeps its sizes in 32 bits; this bound also makes the cast below and the one in Total
  // lossless.
  if (static_cast<uint64_t>(st.st_size) > UINT32_MAX - 64)
    return error = ApiError(500, "the message is too large for WAV"), std::nullopt;
  const uint32_t size = static_cast<uint32_t>(st.st_size);
  return TFileSend(std::move(fd), AlawWaveHead(size), size, "audio/wav", Format("inline; filename=\"%u.wav\"", *id));
}

std::optional<TFileSend> TFileSend::Held(const TConsoleApi& api, const std::string& kind, const std::string& key,
                                         const TQuery& query, TApiReply& error) {
  const auto path = api.HeldPath(kind, key, query, error);
  if (!path) return std::nullopt;
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, and the
  // S_ISREG test turns away directories and devices.
  platform::TFileHandle fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))
    return error = ApiError(404, "no such held item"), std::nullopt;
  // The empty head is what tells Total that there is no WAV framing to count.
  return TFileSend(std::move(fd), "", static_cast<uint64_t>(st.st_size),
                   kind == "mail" ? "message/rfc822" : "application/octet-stream",
                   "attachment; filename=\"" + FileNamePart(key) + (kind == "mail" ? ".eml\"" : ".txt\""));
}

uint64_t TFileSend::Total() const {
  return head_.empty() ? data_ : AlawWaveSize(static_cast<uint32_t>(data_));
}

// Each turn of the loop picks its source by position. With a head of 50 bytes and 101 of data, 0
// to 49 come from the head, 50 to 150 from the file, and 151 is the pad.
bool TFileSend::Next(std::vector<uint8_t>& chunk, size_t most) {
  // last_ is inclusive, hence the 1. A range of 0 to 99999 read by 65536 gives 65536 bytes and
  // then 34464.
  const uint64_t want = std::min<uint64_t>(most, last_ - from_ + 1);
  chunk.resize(want);
  size_t n = 0;
  while (n < want) {
    const uint64_t at = from_ + n;
    if (at < head_.size()) {
      const size_t k = std::min<size_t>(head_.size() - at, want - n);
      std::memcpy(chunk.data() + n, head_.data() + at, k);
      n += k;
    } else if (at < head_.size() + data_) {
      const uint64_t fileAt = at - head_.size();
      const size_t k = static_cast<size_t>(std::min<uint64_t>(data_ - fileAt, want - n));
      // pread may return fewer bytes than asked for; the loop then goes on from where it stopped.
      const ssize_t r = ::pread(file_.Get(), chunk.data() + n, k, static_cast<off_t>(fileAt));
      // 0 is the end of the file before the size measured at opening, a negative value a read
      // error; from_ has not moved in either case.
      if (r <= 0) return false;
      n += static_cast<size_t>(r);
    } else {
      chunk[n++] = 0;  // the pad byte of an odd data chunk
    }
  }
  chunk.resize(n);
  from_ += n;
  return true;
}

}  // namespace fsrv
