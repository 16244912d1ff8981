// The one shape of every gateway's kernel commands: a table of sub-commands
// (TGatewayCommand rows: the word the log shows, the decoding of the row's
// own items, the handler) and one generic step, TCommandStep::Run, that takes
// each record through decode, log, dispatch, failure line and reply, in that
// order and in one place.
//
// What differs between the gateways (how a record reads, how their lines are
// worded, what a reply looks like and where it goes) are the hooks of the
// gateway's step; what differs between sub-commands is the row. Reading one
// gateway's table and step is reading how all three answer a kernel.
//
// The step holds no state of its own (the call carries the command); it runs
// on the caller's thread and never throws.
#pragma once
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>

#include "common/keyvalue.h"
#include "gateway/gateway_result.h"

namespace fsrv {

// What a command came to: its reply's result code, or nothing when there is
// no reply now (the answer follows as a notification, or none is due).
using TCommandOutcome = std::optional<TGatewayResult>;

// What every gateway's command carries through the step; a gateway's own
// call type derives from it and adds its lists and its reply.
struct TGatewayCall {
  int32_t Client = -1;  // the kernel that sent it
  uint8_t Sub = 0;
  TKeyValueList Items;
  // The row's word; empty for a sub-command outside the table.
  std::string Word;
  // Why the answer is non-zero, for the failure line (empty: what the code
  // means to the gateway).
  std::string Why;
  // The command logged its failure its own way: the step adds no line.
  bool FailureLogged = false;
};

// One row of a gateway's table.
template <class TCall>
struct TGatewayCommand {
  uint8_t Sub;
  const char* Word;
  // Reads the row's own items into the call; throws when one does not decode
  // (the command is then answered grBadCommand without running). May be null.
  void (*Decode)(TCall& call);
  TCommandOutcome (*Run)(TCall& call);
};

template <class TCall>
class TCommandStep {
 public:
  using TRow = TGatewayCommand<TCall>;

  // One record through the step: the reply record to return, or nothing
  // (no reply, or the gateway sent it itself).
  std::optional<std::string> Run(TCall& call, const uint8_t* data, size_t length) const {
    try {
      // decode
      if (!Parse(call, data, length)) return Unparsed(call);
      const TRow* row = nullptr;
      for (const TRow& r : table_)
        if (r.Sub == call.Sub) row = &r;
      call.Word = row ? row->Word : "";
      // log
      if (const std::string line = Received(call); !line.empty()) Log(call, line);
      TCommandOutcome result = grOk;
      try {
        if (row && row->Decode) row->Decode(call);
      } catch (const std::exception& e) {
        Log(call, DecodeFailed(call, e.what()));
        result = grBadCommand;
      }
      // dispatch
      if (result == grOk) {
        try {
          result = Dispatch(row, call);
        } catch (const std::exception& e) {
          result = Failed(call, e.what());
        } catch (...) {
          result = Failed(call, nullptr);
        }
      }
      if (!result) return std::nullopt;
      // failure line
      if (*result != grOk && !call.FailureLogged)
        Log(call, GatewayFailureLine(Gateway(), CommandName(call), FailureNames(call), *result, call.Why));
      // reply
      return Reply(call, *result);
    } catch (const std::exception& e) {
      Crashed(call, e.what());
    } catch (...) {
      Crashed(call, nullptr);
    }
    return std::nullopt;
  }

 protected:
  explicit TCommandStep(std::span<const TRow> table) : table_(table) {}
  ~TCommandStep() = default;

  virtual uint8_t Gateway() const = 0;

  // ---- decode ----
  // The sub-command and the items into the call; false when the record does
  // not read as a command at all, which Unparsed answers.
  virtual bool Parse(TCall& call, const uint8_t* data, size_t length) const = 0;
  virtual std::optional<std::string> Unparsed(TCall& /*call*/) const { return std::nullopt; }

  // ---- log ----
  virtual void Log(const TCall& call, const std::string& line) const = 0;
  // The line of the received command; empty for none.
  virtual std::string Received(const TCall& call) const = 0;
  virtual std::string DecodeFailed(const TCall& call, const std::string& what) const = 0;

  // ---- dispatch ----
  virtual TCommandOutcome Dispatch(const TRow* row, TCall& call) const {
    return row ? row->Run(call) : Unknown(call);
  }
  // A sub-command outside the table.
  virtual TCommandOutcome Unknown(TCall& call) const = 0;
  // The handler threw (`what` null: not a std::exception).
  virtual TCommandOutcome Failed(TCall& call, const char* what) const = 0;

  // ---- failure line ----
  // The command as the line names it (MAIL "send") and what names its object.
  virtual std::string CommandName(const TCall& call) const = 0;
  virtual std::string FailureNames(const TCall& call) const = 0;

  // ---- reply ----
  virtual std::optional<std::string> Reply(TCall& call, TGatewayResult result) const = 0;
  // Anything else threw; the command has no reply.
  virtual void Crashed(const TCall& call, const char* what) const = 0;

 private:
  std::span<const TRow> table_;
};

}  // namespace fsrv
