/*
 * Turns an HTTP response into assignments in a result list. Load parses the body, converting it to
 * UTF-8 first when its declaration names a charset the parser is not given directly. Evaluate then
 * walks the numbered conditions and hands Apply the assignments of the branch each one selects.
 * Conditions and assignments both resolve their sources through ValueOf, which reads a document
 * node or the status. A document that failed to load gives empty node values, so the rules can
 * still work on the status.
 */
#include "http/http_rules.h"

#include <pugixml.hpp>

#include <cstring>

#include "common/error.h"
#include "http/http_text.h"
#include "platform/code_page.h"
#include "platform/text.h"

namespace fsrv {

namespace {

// The charset named by the XML declaration; "" when none.
std::string DeclaredEncoding(const std::string& body) {
  // A body that opens with a byte order mark or a blank counts as undeclared too, and its encoding
  // is left to the parser to detect.
  if (body.compare(0, 5, "<?xml") != 0) return {};
  const size_t end = body.find("?>");
  const std::string decl = body.substr(0, end);
  size_t p = decl.find("encoding");
  if (p == std::string::npos) return {};
  p = decl.find_first_of("\"'", p);
  if (p == std::string::npos) return {};
  // Looks for the same quote character that opened the value, so single and double quotes both
  // work.
  const size_t q = decl.find(decl[p], p + 1);
  if (q == std::string::npos) return {};
  return decl.substr(p + 1, q - p - 1);
}

// An empty name counts as native, so an undeclared body reaches the parser unconverted. UTF-16 is
// matched as a prefix to take in UTF-16LE and UTF-16BE.
bool NativeEncoding(const std::string& enc) {
  const std::string u = platform::UpperCase1251(enc);
  return u.empty() || u == "UTF-8" || u == "UTF8" || u.rfind("UTF-16", 0) == 0 || u == "US-ASCII" ||
         u == "ASCII";
}

std::string LocalName(const char* name) {
  const char* colon = std::strchr(name, ':');
  return colon ? colon + 1 : name;
}

// Text of an element holding no element children.
std::string NodeText(const pugi::xml_node& node) {
  if (node.type() != pugi::node_element) return node.value();
  std::string text;
  for (auto child : node.children()) {
    // NodeValue catches this, logs it and returns an empty value.
    if (child.type() == pugi::node_element) throw Exception("Element does not contain a single text node");
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
  }
  return text;
}

// An unresolved source comes back as its own text with known set to false. ConditionHolds treats
// that as a failed condition, while Apply stores the text as a literal: OK->State puts OK under
// State.
std::string ValueOf(const std::string& source, int status, const TResponseDocument& doc, const std::string& alias,
                    const TRuleLog& log, bool& known) {
  known = true;
  if (source.rfind("xml.", 0) == 0) return doc.NodeValue(source.substr(4), alias, log);
  if (source.find("rsp.code") != std::string::npos) return std::to_string(status);
  known = false;
  return source;
}

}  // namespace

// The constructor and destructor are defined here because unique_ptr needs the complete
// xml_document, which the header only declares.
TResponseDocument::TResponseDocument() : doc_(std::make_unique<pugi::xml_document>()) {}
TResponseDocument::~TResponseDocument() = default;

bool TResponseDocument::Load(const std::string& body) {
  Clear();
  const std::string enc = DeclaredEncoding(body);
  pugi::xml_parse_result r;
  if (NativeEncoding(enc)) {
    r = doc_->load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_auto);
  } else {
    std::string utf8;
    if (!platform::CharsetToUtf8(body, enc, utf8)) return false;
    // The bytes are UTF-8 by now, whatever the declaration in them says, so the encoding is fixed
    // instead of detected.
    r = doc_->load_buffer(utf8.data(), utf8.size(), pugi::parse_default, pugi::encoding_utf8);
  }
  parsed_ = r && doc_->document_element();
  // A failed parse can leave a partial tree behind, so it is dropped.
  if (!parsed_) doc_->reset();
  return parsed_;
}

void TResponseDocument::Clear() {
  doc_->reset();
  parsed_ = false;
}

std::string TResponseDocument::NodeValue(const std::string& written, const std::string& alias,
                                         const TRuleLog& log) const {
  if (!parsed_) return {};
  std::string path = written, attr;
  bool hasAttr = false;
  const size_t lb = written.find('[');
  // root.item[id] becomes the path root.item and the attribute id; without a closing bracket the
  // attribute runs to the end of the text.
  if (lb != std::string::npos) {
    const size_t rb = written.find(']', lb + 1);
    attr = written.substr(lb + 1, rb == std::string::npos ? std::string::npos : rb - lb - 1);
    path = written.substr(0, lb);
    hasAttr = true;
  }
  std::vector<std::string> segments;
  for (size_t p = 0;;) {
    const size_t dot = path.find('.', p);
    segments.push_back(path.substr(p, dot == std::string::npos ? std::string::npos : dot - p));
    if (dot == std::string::npos) break;
    p = dot + 1;
  }
  std::string value;
  pugi::xml_node node = doc_->document_element();
  // Only the root is compared without its namespace prefix. The steps below it must match the full
  // element name, prefix included.
  if (LocalName(node.name()) != segments[0]) node = pugi::xml_node();
  for (size_t i = 1; node && i < segments.size(); ++i) node = node.child(segments[i].c_str());
  if (node) {
    try {
      value = platform::Utf8ToWin1251(hasAttr ? node.attribute(attr.c_str()).value() : NodeText(node));
    } catch (const std::exception& e) {
      value.clear();
      if (hasAttr)
        log(Format("Fail to get node \"%s\" attribute \"%s\" value [Alias=%s,Msg=\"%s\"]", path.c_str(), attr.c_str(),
                   alias.c_str(), e.what()));
      else
        log(Format("Fail to get node \"%s\" value [Alias=%s,Msg=\"%s\"]", path.c_str(), alias.c_str(), e.what()));
    }
  }
  // A missing node gets here as well and is logged with an empty value.
  log(Format("Get node \"%s\" = \"%s\"", written.c_str(), value.c_str()));
  return value;
}

bool TResponseRules::ConditionHolds(const std::string& condition, int status, const TResponseDocument& doc,
                                    const std::string& alias, const TRuleLog& log) {
  const size_t in = condition.find("in");
  if (in == std::string::npos) return false;
  const std::string subject = platform::Trim(condition.substr(0, in));
  std::string list = platform::Trim(condition.substr(in + 2));
  // Drops the enclosing brackets: for "rsp.code in (200,201)" the list becomes 200,201, and a
  // status of 201 matches its second item.
  list = list.size() >= 2 ? list.substr(1, list.size() - 2) : std::string();
  bool known;
  const std::string value = ValueOf(subject, status, doc, alias, log, known);
  if (!known) return false;
  for (const auto& item : SplitCommaText(list))
    if (item == value) return true;
  return false;
}

void TResponseRules::Apply(const std::string& assignments, TKeyValueList& result, int status,
                           const TResponseDocument& doc, const std::string& alias, const TRuleLog& log) {
  for (const auto& item : SplitCommaText(assignments)) {
    const size_t arrow = item.find("->");
    if (arrow == std::string::npos) continue;
    const std::string source = platform::Trim(item.substr(0, arrow));
    const std::string key = platform::Trim(item.substr(arrow + 2));
    if (key.empty()) continue;
    bool known;
    result.SetValue(key, ValueOf(source, status, doc, alias, log, known));
  }
}

// The first number without a Value ends the table, so a rule 3 is not reached when 2.Value is
// absent. else.Result then runs even if earlier conditions held; only a held condition whose Break
// is 1 skips it.
void TResponseRules::Evaluate(TKeyValueList& result, int status, const TResponseDocument& doc,
                              const std::string& alias, const TRuleLog& log) const {
  for (int n = 1;; ++n) {
    const std::string prefix = std::to_string(n) + ".";
    const std::string condition = table_.Value(prefix + "Value");
    if (condition.empty()) {
      Apply(table_.Value("else.Result"), result, status, doc, alias, log);
      return;
    }
    if (ConditionHolds(condition, status, doc, alias, log)) {
      Apply(table_.Value(prefix + "Result"), result, status, doc, alias, log);
      if (table_.Value(prefix + "Break") == "1") return;
    } else {
      Apply(table_.Value(prefix + "else.Result"), result, status, doc, alias, log);
    }
  }
}

}  // namespace fsrv
