/*
 * Runs small response-rule tables and node paths against XML bodies and checks both the key=value
 * lines that come out and the log lines written on the way. Evaluate joins the pieces for the rule
 * tests: it loads a body into a document, applies a table to it with a status, and hands back
 * result and log together. The lookup test skips the rules and asks the document directly, while
 * the last test feeds bodies that need conversion or cannot be read.
 */
#include <gtest/gtest.h>

#include "http/http_rules.h"

namespace fsrv {
namespace {

using Lines = std::vector<std::string>;

// The name is "При" in UTF-8, so a rule that copies it shows whether the text was converted. The
// data element holds only a child element and no text of its own, which makes it the node whose
// value cannot be read.
const char kBody[] =
    "<?xml version=\"1.0\"?>\n"
    "<answer code=\"7\"><status>ok</status><note>two words</note><data><id>42</id></data>"
    "<name>\xD0\x9F\xD1\x80\xD0\xB8</name></answer>";

struct Run {
  Lines result;
  Lines log;
};

// What Load returns is ignored on purpose of the checks: a body that is not XML must still go
// through the rules, because status conditions work without a document.
Run Evaluate(const Lines& table, int status, const std::string& body) {
  TResponseDocument doc;
  doc.Load(body);
  Run r;
  TKeyValueList result;
  TResponseRules(TKeyValueList(table)).Evaluate(result, status, doc, "site",
                                                [&](const std::string& l) { r.log.push_back(l); });
  r.result = result.Lines();
  return r;
}

// A Result item reads source->key. With status 200 and Break=0, condition 1 writes Error=0, then
// the final else runs as well and overwrites it, leaving Error=1. With Break=1 neither condition 2
// nor the final else is reached, so Error=0 stays.
TEST(HttpRules, ConditionsBreaksAndElse) {
  struct Case {
    const char* what;
    Lines table;
    int status;
    // Compared as a whole, so the order of the keys counts too. An empty list means that no rule
    // wrote anything or that a later empty value took the key out again.
    Lines result;
  } cases[] = {
      {"status in a list", {"1.Value=rsp.code in (200,201)", "1.Result=0->Error", "else.Result=\"Desc->ErrorDSC\""},
       201, {"Error=0", "ErrorDSC=Desc"}},
      {"status not in the list", {"1.Value=rsp.code in (200)", "1.Result=0->Error", "1.else.Result=1->Error"}, 500,
       {"Error=1"}},
      {"break skips the rest",
       {"1.Value=rsp.code in (200)", "1.Result=0->Error", "1.Break=1", "2.Value=rsp.code in (200)",
        "2.Result=x->Two", "else.Result=1->Error"},
       200, {"Error=0"}},
      {"no else on 1, no condition 2: the final else only",
       {"1.Value=rsp.code in (404)", "1.Result=0->Error", "else.Result=5->Error"}, 200, {"Error=5"}},
      {"without a break the final else wins",
       {"1.Value=rsp.code in (200)", "1.Result=0->Error", "1.Break=0", "else.Result=1->Error"}, 200, {"Error=1"}},
      {"a gap ends the conditions",
       {"1.Value=rsp.code in (1)", "3.Value=rsp.code in (200)", "3.Result=0->Error"}, 200, {}},
      {"node value in a list with a quoted item",
       {"1.Value=xml.answer.note in (ok,\"two words\")", "1.Result=\"xml.answer.data.id->Id\",0->Error"}, 200,
       {"Id=42", "Error=0"}},
      {"'in' inside a word splits the subject",
       {"1.Value=xml.answer.info in (ok)", "1.Result=0->Error", "1.else.Result=9->Error"}, 200, {"Error=9"}},
      {"a subject neither xml nor status never holds",
       {"1.Value=answer in (answer)", "1.Result=0->Error"}, 200, {}},
      {"no 'in' never holds", {"1.Value=rsp.code (200)", "1.Result=0->Error"}, 200, {}},
      {"attribute, status and literal sources",
       {"1.Value=xml.answer.status in (ok)", "1.Result=xml.answer[code]->Code, rsp.code->Status,\"a b->C\", noarrow"},
       200, {"Code=7", "Status=200", "C=a b"}},
      {"an empty value removes a key",
       {"1.Value=rsp.code in (200)", "1.Result=1->Error,xml.answer.none->Error"}, 200, {}},
      {"text converted to the code page", {"1.Value=rsp.code in (200)", "1.Result=xml.answer.name->Name"}, 200,
       {"Name=\xCF\xF0\xE8"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Evaluate(c.table, c.status, kBody).result, c.result) << c.what;
}

TEST(HttpRules, NodeLookupsLogWhatTheyRead) {
  struct Case {
    const char* path;
    const char* value;
    Lines log;
  } cases[] = {
      {"answer.status", "ok", {"Get node \"answer.status\" = \"ok\""}},
      {"other.status", "", {"Get node \"other.status\" = \"\""}},
      {"answer.nothing.deeper", "", {"Get node \"answer.nothing.deeper\" = \"\""}},
      {"answer[code]", "7", {"Get node \"answer[code]\" = \"7\""}},
      {"answer.status[none]", "", {"Get node \"answer.status[none]\" = \"\""}},
      {"answer.data",
       "",
       {"Fail to get node \"answer.data\" value [Alias=site,Msg=\"Element does not contain a single text node\"]",
        "Get node \"answer.data\" = \"\""}},
  };
  TResponseDocument doc;
  ASSERT_TRUE(doc.Load(kBody));
  for (const auto& c : cases) {
    // A fresh log for each row, so a row that logs one line too many fails by itself and does not
    // spoil the next.
    Lines log;
    EXPECT_EQ(doc.NodeValue(c.path, "site", [&](const std::string& l) { log.push_back(l); }), c.value) << c.path;
    EXPECT_EQ(log, c.log) << c.path;
  }
}

TEST(HttpRules, BodiesThatAreNotUtf8XmlOrNotXmlAtAll) {
  // One rule reads the document and one does not. When the document cannot be read, V has an empty
  // source and is left out, and Error=0 alone proves that the condition on the status still held.
  const Lines table{"1.Value=rsp.code in (200)", "1.Result=xml.r.v->V,0->Error"};
  // Not XML: no document, node values empty and unlogged, status rules still work.
  auto plain = Evaluate(table, 200, "this is not xml");
  EXPECT_EQ(plain.result, (Lines{"Error=0"}));
  EXPECT_TRUE(plain.log.empty());
  // A windows-1251 body is converted before parsing.
  auto cp = Evaluate(table, 200, "<?xml version=\"1.0\" encoding=\"windows-1251\"?><r><v>\xCF\xF0\xE8</v></r>");
  // The letters make a round trip: windows-1251 in the body, converted for the parser, and back in
  // the code page in the result.
  EXPECT_EQ(cp.result, (Lines{"V=\xCF\xF0\xE8", "Error=0"}));
  auto bad = Evaluate(table, 200, "<?xml version=\"1.0\" encoding=\"x-unknown\"?><r><v>1</v></r>");
  EXPECT_EQ(bad.result, (Lines{"Error=0"}));
}

}  // namespace
}  // namespace fsrv
