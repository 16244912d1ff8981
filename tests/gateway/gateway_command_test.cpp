// The generic step every gateway's commands run through, with a table of
// its own: what each outcome of decode and dispatch logs and answers.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "gateway/gateway_command.h"
#include "gateway/gateway_record.h"

namespace fsrv {
namespace {

// What the step and the rows log, in order.
struct TCall : TGatewayCall {
  // Rows and step append to this one list, so the test can compare the order of their entries.
  std::vector<std::string> lines;
};

void Throws(TCall&) { throw std::runtime_error("bad item"); }

// The record's second byte picks the row; 9 is left without one to reach Unknown. The row with
// code 1 returns no result, which gives no reply and no failure line.
const TGatewayCommand<TCall> kTable[] = {
    {0, "ok", nullptr, [](TCall&) -> TCommandOutcome { return grOk; }},
    {1, "later", nullptr, [](TCall&) -> TCommandOutcome { return std::nullopt; }},
    {2, "fails", nullptr,
     [](TCall& c) -> TCommandOutcome {
       // Ends the failure line after the colon, as in "(Alias=a, Error=8): the peer said no".
       c.Why = "the peer said no";
       return grSendFailed;
     }},
    {3, "quiet", nullptr,
     [](TCall& c) -> TCommandOutcome {
       // Keeps the step from logging its failure line; the result is still answered, as "reply
       // 13".
       c.FailureLogged = true;
       return grNoMessage;
     }},
    {4, "undecodable", Throws, [](TCall& c) -> TCommandOutcome { return c.lines.push_back("ran"), grOk; }},
    {5, "throws", nullptr, [](TCall&) -> TCommandOutcome { throw std::runtime_error("broke"); }},
};

class TStep : public TCommandStep<TCall> {
 public:
  explicit TStep(std::vector<std::string>& lines) : TCommandStep(kTable), lines_(lines) {}

 protected:
  uint8_t Gateway() const override { return gcICQ; }
  bool Parse(TCall& c, const uint8_t* data, size_t length) const override {
    auto record = ParseGatewayRecord(data, length);
    if (!record) return false;
    c.Sub = record->Code;
    c.Items = record->Items;
    return true;
  }
  // Called when Parse returns false, as for the single byte 83; the text returned is the whole
  // reply.
  std::optional<std::string> Unparsed(TCall&) const override {
    lines_.push_back("unparsed");
    return "short";
  }
  void Log(const TCall&, const std::string& line) const override { lines_.push_back(line); }
  std::string Received(const TCall& c) const override { return "got " + c.Word; }
  std::string DecodeFailed(const TCall&, const std::string& what) const override { return "decode: " + what; }
  // Reached for code 9, after Received has logged "got " with an empty word; grOk gives "reply 0"
  // and no failure line.
  TCommandOutcome Unknown(TCall&) const override {
    lines_.push_back("unknown");
    return grOk;
  }
  // Takes the text of an exception thrown by a row; grFailed then gives "reply 255", and a failure
  // line follows.
  TCommandOutcome Failed(TCall&, const char* what) const override {
    lines_.push_back(std::string("failed: ") + what);
    return grFailed;
  }
  std::string CommandName(const TCall& c) const override { return "T \"" + c.Word + "\""; }
  std::string FailureNames(const TCall&) const override { return "Alias=a"; }
  std::optional<std::string> Reply(TCall&, TGatewayResult result) const override {
    return "reply " + std::to_string(result);
  }
  // No case expects this entry, so a call here fails the comparison.
  void Crashed(const TCall&, const char*) const override { lines_.push_back("crashed"); }

 private:
  // Refers to the call's own list, which lets the const methods append to it.
  std::vector<std::string>& lines_;
};

TEST(GatewayCommandStep, EachOutcomeIsLoggedAndAnsweredInOnePlace) {
  const std::string failure = "Ошибка при выполнении команды ";
  // The records are built with explicit lengths, since a code of 0 would otherwise end the text
  // early and leave one byte.
  struct Case {
    std::string record;
    std::optional<std::string> reply;
    std::vector<std::string> lines;
  } cases[] = {
      {std::string("\x83\x00", 2), "reply 0", {"got ok"}},
      {std::string("\x83\x01", 2), std::nullopt, {"got later"}},
      {std::string("\x83\x02", 2), "reply 8", {"got fails", failure + "T \"fails\" (Alias=a, Error=8): the peer said no"}},
      {std::string("\x83\x03", 2), "reply 13", {"got quiet"}},
      // A row that does not decode is answered 9 and never runs.
      {std::string("\x83\x04", 2), "reply 9",
       {"got undecodable", "decode: bad item", failure + "T \"undecodable\" (Alias=a, Error=9): the command cannot be decoded"}},
      {std::string("\x83\x05", 2), "reply 255", {"got throws", "failed: broke", failure + "T \"throws\" (Alias=a, Error=255): failed"}},
      {std::string("\x83\x09", 2), "reply 0", {"got ", "unknown"}},
      {std::string("\x83", 1), "short", {"unparsed"}},
  };
  for (const auto& c : cases) {
    TCall call;
    const auto reply = TStep(call.lines).Run(call, reinterpret_cast<const uint8_t*>(c.record.data()), c.record.size());
    EXPECT_EQ(reply, c.reply) << c.lines[0];
    EXPECT_EQ(call.lines, c.lines) << c.lines[0];
  }
}

}  // namespace
}  // namespace fsrv
