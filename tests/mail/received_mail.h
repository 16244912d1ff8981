// A mail as an SMTP server received it, taken apart for checks: the raw
// top-level headers (unfolded, not decoded) and every leaf part with its
// content type, file name and decoded bytes.
#pragma once
#include <gmime/gmime.h>

#include <string>
#include <vector>

#include "mail/gmime_library.h"

namespace fsrv::test {

// Filled by ReceivedMail::Collect with copies, so a part stays valid after the GMime objects are
// released. A missing charset, name or content leaves the field empty.
struct ReceivedPart {
  std::string ContentType;  // "type/subtype; params" as GMime formats it
  std::string MimeType;     // "type/subtype"
  std::string Charset;
  std::string FileName;
  std::string Bytes;  // transfer encoding undone
};

// Reads the same bytes twice. Its own splitter keeps the top-level headers exactly as sent,
// encoded words included, while GMime is used for the part tree and for undoing the transfer
// encoding.
class ReceivedMail {
 public:
  explicit ReceivedMail(const std::string& raw) : raw_(raw) {
    InitGMime();
    // Without a blank line the search gives npos and the whole text is taken as headers. Empty
    // input gives no headers.
    const size_t end = raw.find("\r\n\r\n");
    const std::string head = raw.substr(0, end);
    size_t pos = 0;
    while (pos < head.size()) {
      size_t eol = head.find("\r\n", pos);
      // The head is cut before the blank line, so its last header has no CR LF. The end of the
      // head then stands in for it, and pos moves past the end and stops the loop.
      if (eol == std::string::npos) eol = head.size();
      std::string line = head.substr(pos, eol - pos);
      pos = eol + 2;
      // A continuation needs a header to join. An indented first line is stored as a header of its
      // own, because back() on an empty list is undefined.
      if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !headers_.empty()) {
        headers_.back().second += line;  // unfolded: the CR LF goes, the blank stays
        continue;
      }
      // A line without a colon is kept whole as the name with an empty value. Only one blank after
      // the colon is dropped, so further blanks remain visible to the checks.
      const size_t colon = line.find(':');
      std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
      if (!value.empty() && value[0] == ' ') value.erase(0, 1);
      headers_.push_back({line.substr(0, colon), value});
    }
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    g_object_unref(parser);
    g_object_unref(stream);
    // If GMime builds no message, Parts() stays empty but the headers split above can still be
    // checked.
    if (message) {
      Collect(g_mime_message_get_mime_part(message));
      g_object_unref(message);
    }
  }

  // The first header of that name (case-blind), unfolded; "" when none.
  std::string Header(const std::string& name) const {
    for (const auto& h : headers_)
      if (g_ascii_strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
    return {};
  }
  size_t HeaderCount(const std::string& name) const {
    size_t n = 0;
    for (const auto& h : headers_) n += g_ascii_strcasecmp(h.first.c_str(), name.c_str()) == 0;
    return n;
  }
  const std::vector<std::pair<std::string, std::string>>& Headers() const { return headers_; }
  const std::vector<ReceivedPart>& Parts() const { return parts_; }
  const std::string& Raw() const { return raw_; }

 private:
  // Walks depth first, so parts_ follows the order of the mail. An attached message is neither a
  // multipart nor a GMimePart and is left out.
  void Collect(GMimeObject* object) {
    if (!object) return;
    if (GMIME_IS_MULTIPART(object)) {
      GMimeMultipart* m = GMIME_MULTIPART(object);
      for (int i = 0; i < g_mime_multipart_get_count(m); ++i) Collect(g_mime_multipart_get_part(m, i));
      return;
    }
    if (!GMIME_IS_PART(object)) return;
    ReceivedPart p;
    GMimeContentType* type = g_mime_object_get_content_type(object);
    char* mime = g_mime_content_type_get_mime_type(type);
    p.MimeType = mime;
    // The type string is allocated for the caller and must be freed, while the charset and file
    // name pointers below belong to GMime and are only copied.
    g_free(mime);
    const char* charset = g_mime_content_type_get_parameter(type, "charset");
    p.Charset = charset ? charset : "";
    p.ContentType = g_mime_object_get_header(object, "Content-Type") ? g_mime_object_get_header(object, "Content-Type") : "";
    const char* name = g_mime_part_get_filename(GMIME_PART(object));
    p.FileName = name ? name : "";
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object));
    if (content) {
      GMimeStream* out = g_mime_stream_mem_new();
      g_mime_data_wrapper_write_to_stream(content, out);
      GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
      // The byte array belongs to the memory stream, so it is copied before the stream is
      // released.
      p.Bytes.assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
      g_object_unref(out);
    }
    parts_.push_back(std::move(p));
  }

  std::string raw_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::vector<ReceivedPart> parts_;
};

}  // namespace fsrv::test
