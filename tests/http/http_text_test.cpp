/*
 * Checks the HTTP text functions against tables of inputs and exact results. A caller's query and
 * body become parameters, which fill templates into a server message; in the other direction a
 * command fills the configured URL and body of a client request. In both, inserted text is not
 * filled again and the result is limited by kMaxFilledBytes. Rows of a table are independent, but
 * the client request test goes on changing one cfg, so its later checks depend on their order.
 */
#include <gtest/gtest.h>

#include "http/http_text.h"
#include "http/http_client_agent.h"

namespace fsrv {
namespace {

using Lines = std::vector<std::string>;

// With postLines the body's lines are taken undecoded and the query comes last, marked with '&' if
// the body gave lines. Otherwise form pairs come before query pairs and both are decoded: %41%2b+b
// gives "A+ b", so a decoded plus does not turn into a blank.
TEST(HttpParams, PostLinesOrDecodedPairs) {
  struct Case {
    bool postLines;
    const char* query;
    const char* body;
    bool form;
    Lines params;
  } cases[] = {
      {true, "", "Msg=Hi", false, {"Msg=Hi"}},
      {true, "", "a=1&b=2", false, {"a=1&b=2"}},  // one parameter, named a
      {true, "q=1", "x=2\r\ny=3\nz=4\r", false, {"x=2", "y=3", "z=4", "&q=1"}},
      {true, "q=1", "", false, {"q=1"}},
      {false, "", "Msg=Hi", false, {}},  // a body that is not a form is not decoded
      {false, "", "Msg=Hi", true, {"Msg=Hi"}},
      {false, "a=%41%2b+b&c", "", false, {"a=A+ b", "c"}},
      {false, "k=%zz%4", "", false, {"k=%zz%4"}},
      {false, "q=2", "f=1", true, {"f=1", "q=2"}},
      {false, "a%3Db=c%3Dd", "", false, {"a=b=c=d"}},
      {false, "&&x=&", "", false, {"x="}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RequestParams(c.postLines, c.query, c.body, c.form), c.params) << c.query << " | " << c.body;
}

// Alias leads even without templates. A filled Msg gets a Windows-1251 copy as AnsiMsg, while msg
// in small letters does not. Lines with an empty name or result are dropped, and the first of a
// repeated name wins.
TEST(HttpTemplates, MessageFromTemplatesAndParameters) {
  struct Case {
    const char* templates;
    Lines params;
    Lines message;
  } cases[] = {
      {"", {"Msg=Hi"}, {"Alias=web"}},
      {"Msg=%Msg%\r\nFrom=%from%", {"Msg=Hi", "from=me"}, {"Alias=web", "Msg=Hi", "AnsiMsg=Hi", "From=me"}},
      {"Msg=[%text%]", {}, {"Alias=web", "Msg=[%text%]", "AnsiMsg=[%text%]"}},
      {"Msg=%a%", {"a=%b%", "b=x"}, {"Alias=web", "Msg=%b%", "AnsiMsg=%b%"}},  // inserted text stays
      {"Body=%t%", {"t=1\r\n2\t3"}, {"Alias=web", "Body=1\\0x0D\\0x0A2\\0x093"}},
      {"Msg=%M%", {"M=\xD0\x9F\xD1\x80\xD0\xB8"}, {"Alias=web", "Msg=\xD0\x9F\xD1\x80\xD0\xB8", "AnsiMsg=\xCF\xF0\xE8"}},
      {"Msg=%M%", {"M=\xFF\xFE"}, {"Alias=web", "Msg=\xFF\xFE", "AnsiMsg=??"}},  // not UTF-8: '?' per bad byte
      {"Empty=%none%\r\nX=%v%", {"none=", "v="}, {"Alias=web"}},
      {"DoNotSave=1\r\n=skipped\r\nmsg=%m%", {"m=lower"}, {"Alias=web", "DoNotSave=1", "msg=lower"}},
      {"A=%x%\r\nA=second", {"x=1"}, {"Alias=web", "A=1"}},
  };
  for (const auto& c : cases) {
    const TFSRequestTemplate t(c.templates);
    EXPECT_EQ(BuildServerMessage("web", t, c.params).Lines(), c.message) << c.templates;
  }
}

// A '%' that starts no known name is copied alone and the scan goes on behind it. In "100%% %a%%"
// the first two therefore stay, %a% becomes 1 and the last has no partner.
TEST(HttpTemplates, PlaceholdersFilledInOnePass) {
  struct Case {
    const char* templ;
    Lines params;
    const char* result;
  } cases[] = {
      {"%a%-%a%", {"a=1"}, "1-1"},
      {"%a%", {"a=%a%%a%"}, "%a%%a%"},          // a value is not filled again
      {"%a%%b%", {"a=%", "b=x"}, "%x"},          // nor joined with what follows
      {"%a%", {"a=1", "a=2"}, "1"},              // the first of a repeated name
      {"%A%", {"a=1"}, "%A%"},                   // names are case-sensitive
      {"%x%a%", {"a=1"}, "%x1"},                 // an unknown name's '%' may close nothing
      {"100%% %a%%", {"a=1"}, "100%% 1%"},
      {"%%", {"=empty"}, "empty"},
      {"%a", {"a=1"}, "%a"},
      {"", {"a=1"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FillPlaceholders(c.templ, c.params), c.result) << c.templ;

  // The limit is inclusive: two values of ten bytes fit in 20 but not in 19.
  EXPECT_EQ(FillPlaceholders("%a%%a%", {"a=" + std::string(10, 'x')}, 20), std::string(20, 'x'));
  EXPECT_THROW(FillPlaceholders("%a%%a%", {"a=" + std::string(10, 'x')}, 19), EFilledTooLarge);
  EXPECT_THROW(FillPlaceholders(std::string(21, 'y'), {}, 20), EFilledTooLarge);
  // A message's templates share one budget.
  const std::string half(kMaxFilledBytes / 2 + 1, 'h');
  EXPECT_NO_THROW(BuildServerMessage("web", TFSRequestTemplate("A=%a%"), {"a=" + half}));
  EXPECT_THROW(BuildServerMessage("web", TFSRequestTemplate("A=%a%\r\nB=%a%"), {"a=" + half}), EFilledTooLarge);
}

// Lookup ignores case and takes the first match, so "one" gives 1 although ONE=3 is kept and
// counted as well.
TEST(HttpTemplates, NamesAndLookup) {
  const TFSRequestTemplate t("One=1\r\ntwo=2\r\nONE=3");
  EXPECT_EQ(t.Count(), 3);
  EXPECT_EQ(t.Name(1), "two");
  EXPECT_EQ(t.Name(3), "");
  EXPECT_EQ(t.Name(-1), "");
  EXPECT_EQ(t.Template("one"), "1");
  EXPECT_EQ(t.Template("three"), "");
}

// Only GET in capitals fills the URL and sends no body; "get" is treated as a POST, which fills
// the body and leaves the URL's %id% alone. Msg goes from Windows-1251 to UTF-8 unless
// Charset=utf-8 is given, and its \0x0A becomes a line break, while Raw is inserted as it stands.
TEST(HttpClientRequest, FilledFromTheCommand) {
  THTTPClientConfig cfg;
  cfg.defaultURL = "http://127.0.0.1:1/base?id=%id%";
  cfg.body = {"  id=%id%&msg=%Msg%", "raw=%Raw%  "};
  struct Case {
    const char* method;
    Lines command;
    bool get;
    const char* url;
    const char* body;
  } cases[] = {
      {"GET", {"id=42"}, true, "http://127.0.0.1:1/base?id=42", ""},
      {"get", {"id=42", "Msg=\xCF\xF0\xE8"}, false, "http://127.0.0.1:1/base?id=%id%",
       "id=42&msg=\xD0\x9F\xD1\x80\xD0\xB8\r\nraw=%Raw%"},
      {"POST", {"id=1", "Msg=\xCF\xF0\xE8", "Charset=utf-8"}, false, "http://127.0.0.1:1/base?id=%id%",
       "id=1&msg=\xCF\xF0\xE8\r\nraw=%Raw%"},
      {"POST", {"Msg=a\\0x0Ab", "Raw=c\\0x0Ad", "URL=http://x/"}, false, "http://x/",
       "id=%id%&msg=a\nb\r\nraw=c\\0x0Ad"},
      {"GET", {"URL=http://h/%q%", "q=z"}, true, "http://h/z", ""},
  };
  for (const auto& c : cases) {
    cfg.defaultMethod = c.method;
    const auto r = BuildClientRequest(cfg, TKeyValueList(c.command));
    EXPECT_EQ(r.get, c.get) << c.method;
    EXPECT_EQ(r.url, c.url);
    EXPECT_EQ(r.body, c.body);
  }
  // The command's values are not filled again, and the request is capped.
  cfg.defaultMethod = "POST";
  cfg.body = {"%Msg%%Msg%"};
  // Each %Msg% inserts %a%%a%, which makes four %a% in the body, all left unfilled although the
  // command has an a.
  EXPECT_EQ(BuildClientRequest(cfg, TKeyValueList(Lines{"Msg=%a%%a%", "a=%Msg%"})).body, "%a%%a%%a%%a%");
  EXPECT_THROW(BuildClientRequest(cfg, TKeyValueList(Lines{"Msg=" + std::string(kMaxFilledBytes / 2 + 1, 'm')})),
               EFilledTooLarge);
  cfg.contentType = "text/html";
  EXPECT_EQ(BuildClientRequest(cfg, {}).contentType, "application/x-www-form-urlencoded");
  cfg.contentType = "text/xml";
  EXPECT_EQ(BuildClientRequest(cfg, {}).contentType, "text/xml");
}

}  // namespace
}  // namespace fsrv
