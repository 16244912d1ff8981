// The HTTP server's exchange without sockets: requests read and routed,
// kernels' answers turned into responses, notifications and stored text.
#include "http/http_exchange.h"

#include <gtest/gtest.h>

#include "http/http_text.h"

namespace fsrv {
namespace {

using Lines = std::vector<std::string>;

// Checks the steps of an exchange one by one with tables of input and expected result. TakeIn
// splits a request into host, path and parameters, RefusalOf gives the status for a request that
// is turned away or 0 for one that goes on, and VerdictOf turns the outcome and a kernel's answer
// into response, notice and store decision. MarkStored then completes the answer that
// StoredExchangeText writes out. Request builds the input parts, setting the method flags as well
// as the name.
THTTPRequestParts Request(const std::string& method, const std::string& target, const std::string& body = {},
                          const std::string& contentType = {}, const std::string& host = {}) {
  THTTPRequestParts r;
  r.method = method;
  // Exact comparisons: PUT or DELETE leaves all three flags false.
  r.get = method == "GET";
  r.post = method == "POST";
  r.head = method == "HEAD";
  r.target = target;
  r.host = host;
  r.contentType = contentType;
  r.body = body;
  return r;
}

TEST(HttpExchange, RequestsAreReadAsTheirHostPathAndParameters) {
  // `metod` is handed to TakeIn apart from the request's own method, and the two may differ, as in
  // the form case.
  struct Case {
    std::string metod;
    THTTPRequestParts req;
    std::string host, path;
    Lines params;
  };
  // A given host wins over the one in an absolute target, which is used only when none is given.
  // The last two rows take their expected value from RequestParams itself, so they check which
  // arguments TakeIn passes on, not the decoding.
  const Case cases[] = {
      {"GET", Request("GET", "/call?a=1&b=x%20y", "", "", "h:80"), "h:80", "/call", {"a=1", "b=x y"}},
      {"GET", Request("GET", "http://abs.example:81/p/q?x=1"), "abs.example:81", "/p/q", {"x=1"}},
      {"GET", Request("GET", "http://abs.example?x=1", "", "", "given"), "given", "/", {"x=1"}},
      {"GET", Request("GET", "/"), "", "/", {}},
      // A form body is read as parameters; POST with Metod=POST reads plain lines.
      {"GET", Request("POST", "/f?q=1", "c=3&d=4", "Application/X-WWW-Form-Urlencoded; charset=utf-8"), "", "/f",
       RequestParams(false, "q=1", "c=3&d=4", true)},
      {"post", Request("POST", "/f", "line1\r\nline2"), "", "/f", RequestParams(true, "", "line1\r\nline2", false)},
  };
  for (const auto& c : cases) {
    const THTTPIntake in = TakeIn(c.metod, c.req);
    EXPECT_EQ(in.host, c.host) << c.req.target;
    EXPECT_EQ(in.path, c.path) << c.req.target;
    EXPECT_EQ(in.params, c.params) << c.req.target;
  }
}

TEST(HttpExchange, OnlyGetAndPostOnServedPathsReachTheKernels) {
  const Lines none, some{"/api/*", "/exact"};
  struct Case {
    const Lines* paths;
    std::string method, path;
    unsigned status;
  };
  const Case cases[] = {
      {&none, "GET", "/anything", 0},      {&none, "GET", "/favicon.ico", 404}, {&none, "POST", "/robots.txt", 404},
      {&some, "GET", "/api/", 0},          {&some, "POST", "/api/x/y", 0},      {&some, "GET", "/api", 404},
      {&some, "GET", "/exact", 0},         {&some, "GET", "/exact/", 404},      {&some, "GET", "/other", 404},
      {&none, "PUT", "/anything", 405},    {&none, "HEAD", "/anything", 405},   {&some, "DELETE", "/other", 405},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RefusalOf(Request(c.method, c.path), ServesPath(*c.paths, c.path)), c.status) << c.method << " " << c.path;
}

TEST(HttpExchange, AnswersMakeTheResponseTheNoticeAndTheStoredText) {
  const TKeyValueList message({"Alias=web", "a=1"});
  const TKeyValueList unsaved({"Alias=web", "DoNotSave=1"});
  // `notice` is the code of the record for the kernels, 5 for accepted and 6 for rejected; 0 means
  // none is sent.
  struct Case {
    THTTPOutcome outcome;
    std::string answer;
    const TKeyValueList* message;
    unsigned status;
    std::string body;
    uint8_t notice;
    bool store;
    Lines keys;
  };
  // Escapes in Msg are decoded for the body but stay as sent in the keys. A rejection replaces the
  // kernel's Error=7 with Error=0, and an unanswered request drops the answer's text altogether.
  const Case cases[] = {
      {hoAccepted, "Msg=fine\\0x0D\\0x0Adone\r\nX=1\r\n", &message, 200, "fine\r\ndone", 5, true, {"Msg=fine\\0x0D\\0x0Adone", "X=1"}},
      {hoAccepted, "X=1\r\n", &message, 200, "<text>OK</text>", 5, true, {"X=1"}},
      {hoAccepted, "X=1\r\n", &unsaved, 200, "<text>OK</text>", 5, false, {"X=1"}},
      {hoRejected, "Msg=no\r\nError=7\r\n", &message, 403, "no", 6, false, {"Msg=no", "Error=0"}},
      {hoRejected, "", &message, 403, "", 6, false, {"Error=0"}},
      {hoNoAnswer, "Msg=late\r\n", &message, 408, "", 0, false, {}},
  };
  for (const auto& c : cases) {
    const THTTPVerdict v = VerdictOf(c.outcome, c.answer, *c.message);
    EXPECT_EQ(v.status, c.status) << c.answer;
    EXPECT_EQ(v.body, c.body) << c.answer;
    EXPECT_EQ(v.notice, c.notice) << c.answer;
    EXPECT_EQ(v.store, c.store) << c.answer;
    EXPECT_EQ(v.answer.Lines(), c.keys) << c.answer;
  }

  TKeyValueList answer({"X=1", "Error=5"});
  // The existing Error is overwritten in its place, so it stays ahead of the FSID added at the
  // end.
  MarkStored(answer, 42);
  EXPECT_EQ(answer.Lines(), (Lines{"X=1", "Error=0", "FSID=42"}));
  EXPECT_EQ(StoredExchangeText(message, answer),
            "---IN DATA---\r\nAlias=web\r\na=1\r\n---OUT DATA---\r\nX=1\r\nError=0\r\nFSID=42\r\n");
  EXPECT_EQ(AnnouncementOf(message, "U1").Lines(), (Lines{"Alias=web", "a=1", "UIDL=U1"}));
  EXPECT_EQ(StatusPage(404), "<HTML><BODY><B>404 Not Found</B></BODY></HTML>");
}

}  // namespace
}  // namespace fsrv
