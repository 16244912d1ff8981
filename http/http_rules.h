// The response rules of an HTTP client agent: conditions over the response
// status and the XML body, and the assignments they make into the result
// list. Pure code: the document and the log are handed in.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/keyvalue.h"

namespace pugi {
class xml_document;
}

namespace fsrv {

// Receives the lines the lookups log.
using TRuleLog = std::function<void(const std::string& line)>;

// A response body as an XML document. A body that does not parse leaves it
// empty. Bodies in another charset than UTF-8/16 are converted first.
class TResponseDocument {
 public:
  TResponseDocument();
  ~TResponseDocument();
  TResponseDocument(const TResponseDocument&) = delete;
  TResponseDocument& operator=(const TResponseDocument&) = delete;

  bool Load(const std::string& body);
  void Clear();
  bool Parsed() const { return parsed_; }
  // The value of a node path "root.child[attr]" converted to Windows-1251;
  // logs as the rule language does. `alias` names the agent in the log.
  std::string NodeValue(const std::string& path, const std::string& alias, const TRuleLog& log) const;

 private:
  std::unique_ptr<pugi::xml_document> doc_;
  bool parsed_ = false;
};

// The rule table: "n.Value", "n.Result", "n.Break", "n.else.Result" for each
// condition, then "else.Result".
class TResponseRules {
 public:
  TResponseRules() = default;
  explicit TResponseRules(TKeyValueList table) : table_(std::move(table)) {}
  const TKeyValueList& Table() const { return table_; }

  // Runs the rules for status `status` into `result`.
  void Evaluate(TKeyValueList& result, int status, const TResponseDocument& doc, const std::string& alias,
                const TRuleLog& log) const;

  // Whether condition text holds, and the value of an assignment source.
  static bool ConditionHolds(const std::string& condition, int status, const TResponseDocument& doc,
                             const std::string& alias, const TRuleLog& log);
  static void Apply(const std::string& assignments, TKeyValueList& result, int status, const TResponseDocument& doc,
                    const std::string& alias, const TRuleLog& log);

 private:
  TKeyValueList table_;
};

}  // namespace fsrv
