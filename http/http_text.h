// Pure text helpers of the HTTP gateway: comma text,
// request templates, the parameters of an incoming request and the message
// built from them. No I/O, no shared state; safe on any thread.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/keyvalue.h"

namespace fsrv {

// Ordered name=template lines, built from one CR LF separated text.
class TFSCustomTemplate {
 public:
  explicit TFSCustomTemplate(const std::string& text = "");
  int Count() const { return static_cast<int>(lines_.size()); }
  // Name of line i; "" out of range.
  std::string Name(int i) const;
  // Template of the first line with that name (case-blind); "" when none.
  std::string Template(const std::string& name) const;

 private:
  std::vector<std::string> lines_;
};

class TFSRequestTemplate : public TFSCustomTemplate {
 public:
  using TFSCustomTemplate::TFSCustomTemplate;
};

// Most bytes the filled templates of one request may come to: a server
// agent's message (all its templates together) or a client agent's request.
inline constexpr size_t kMaxFilledBytes = 1u << 20;

// Filling a template would pass `limit` bytes.
class EFilledTooLarge : public Exception {
 public:
  using Exception::Exception;
};

// The value for a placeholder name (exact, case-sensitive); null when the
// name is no parameter and the placeholder stays as written.
using TPlaceholderValue = std::function<const std::string*(std::string_view name)>;

// One pass over `templ`: every "%name%" whose name has a value is replaced.
// Inserted values are never scanned again, so a value cannot expand into
// further placeholders. Throws EFilledTooLarge past `limit` bytes.
std::string SubstitutePlaceholders(std::string_view templ, const TPlaceholderValue& value,
                                   size_t limit = kMaxFilledBytes);

// SubstitutePlaceholders over name=value parameters; when a name repeats,
// the first parameter counts.
std::string FillPlaceholders(const std::string& templ, const std::vector<std::string>& params,
                             size_t limit = kMaxFilledBytes);

// Percent escapes and '+' of a form or query text decoded; bad escapes stay.
// A path segment keeps its '+' (`plusIsSpace` false).
std::string UrlDecode(std::string_view text, bool plusIsSpace = true);
// "a=1&b=2" into decoded "name=value" lines (empty pieces dropped).
std::vector<std::string> DecodeFormParams(const std::string& text);
// Text split into lines at CR, LF or CR LF (no empty last line).
std::vector<std::string> TextLines(const std::string& text);

// The parameters of a request. `postLines`: the server's method setting is
// POST and the request is a POST, so the raw body (and "&" query) are lines;
// otherwise the query and, for a form body, the body are decoded.
std::vector<std::string> RequestParams(bool postLines, const std::string& query, const std::string& body,
                                       bool formBody);

// The message a server agent announces: Alias, then each template's result.
// Throws EFilledTooLarge when the results together pass kMaxFilledBytes.
TKeyValueList BuildServerMessage(const std::string& alias, const TFSRequestTemplate& templates,
                                 const std::vector<std::string>& params);

}  // namespace fsrv
