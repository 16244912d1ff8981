/*
 * Turns typed words into gateway command records, and records back into printable text. GatewayOf
 * and SubCommandOf map names to the two codes that BuildGatewayCommand packs together with the
 * KEY=VALUE items. In the other direction RecordText looks at the first byte: a known gateway code
 * selects the gateway form, anything else is tried as a voice record. ReportsFailure makes the
 * same choice but looks at the outcome alone. No state is kept between calls.
 */
#include "tools/kernclient/record_text.h"

#include <cstdlib>
#include <stdexcept>

#include "gateway/gateway_record.h"
#include "kernel/kern_records.h"
#include "platform/code_page.h"
#include "platform/text.h"

namespace fsrv::kern {

namespace {

// The null for an unknown code is what RecordText and ReportsFailure use to tell a gateway record
// from a voice record, so a name added here also changes how records are classified.
const char* GatewayName(uint8_t code) {
  switch (code) {
    case gcMail: return "MAIL";
    case gcICQ: return "ICQ";
    case gcHTTP: return "HTTP";
    default: return nullptr;
  }
}

// What a gateway sends unasked under the same code as a reply.
const char* AnnouncementName(uint8_t gateway, uint8_t code) {
  if (gateway == gcMail && code == 4) return "new mail";
  if (gateway == gcICQ && code == 4) return "new message";
  if (gateway != gcHTTP) return nullptr;
  switch (code) {
    case 1: return "alias information";
    case 2: return "send result";
    case 4: return "new request";
    case 5: return "accepted";
    case 6: return "rejected";
    default: return nullptr;
  }
}

std::string IdList(const std::vector<uint32_t>& ids) {
  std::string s;
  // The comma goes in front of every id but the first: 7 and 9 give "7,9", and an empty list gives
  // an empty string.
  for (uint32_t id : ids) s += (s.empty() ? "" : ",") + std::to_string(id);
  return s;
}

// A voice command as the kernel sends it; nothing for what it would not take.
std::optional<std::string> VoiceCommandText(const uint8_t* data, size_t length) {
  const TVoiceCommand c = DecodeVoiceCommand(data, length);
  const std::string node = " Node=" + std::to_string(c.node);
  switch (c.kind) {
    case TVoiceCommand::Play:
      return "cmPlayVoice" + node + " Mode=" + std::to_string(c.mode) + " MsgIDList=" + IdList(c.ids);
    case TVoiceCommand::StopPlay: return "cmPlayVoice" + node + " (stop)";
    case TVoiceCommand::Record:
      return "cmRecordVoice" + node + " Mode=5" + (c.msgId ? " MsgID=" + std::to_string(*c.msgId) : std::string());
    case TVoiceCommand::StopRecord: return "cmRecordVoice" + node + " Mode=7";
    case TVoiceCommand::Delete: return "cmRecordVoice" + node + " Mode=255 MsgIDList=" + IdList(c.ids);
    case TVoiceCommand::Resources: return "cmGetResources" + node;
    case TVoiceCommand::Release: return std::string("cmReleaseKernel");
    // The empty result sends RecordText on to its "not decoded" line.
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<uint8_t> GatewayOf(const std::string& name) {
  // Each code listed here needs a name in GatewayName, since the result is compared without a null
  // check.
  for (uint8_t code : {gcMail, gcICQ, gcHTTP})
    if (platform::SameAscii(name, GatewayName(code))) return code;
  return std::nullopt;
}

std::optional<uint8_t> SubCommandOf(const std::string& name) {
  static const char* const kShort[] = {"aliases", "alias-info", "send", "list", "info", "accept", "reject"};
  // The position in kShort is the sub-command code itself, so the order must stay in step with
  // CommandWord: "send" is at index 2 and yields 2.
  for (int i = 0; i < 7; ++i)
    if (platform::SameAscii(name, kShort[i]) || platform::SameAscii(name, CommandWord(i))) return static_cast<uint8_t>(i);
  char* end = nullptr;
  const unsigned long n = std::strtoul(name.c_str(), &end, 0);
  // Base 0 lets the number be written in C style: "16" and "0x10" both give 16, while "010" is
  // octal and gives 8. The minus sign is checked because strtoul accepts it and wraps the value;
  // trailing characters and numbers above 255 are refused.
  if (!name.empty() && name[0] != '-' && !*end && n <= 255) return static_cast<uint8_t>(n);
  return std::nullopt;
}

std::vector<uint8_t> BuildGatewayCommand(uint8_t gateway, uint8_t sub, const std::vector<std::string>& items) {
  TKeyValueList list;
  for (const std::string& item : items) {
    if (item.find('=') == std::string::npos) throw std::invalid_argument("not KEY=VALUE: " + item);
    list.Lines().push_back(platform::DecodeText(platform::ccUTF8, item));
  }
  const std::string record = BuildGatewayRecord(gateway, sub, list);
  return std::vector<uint8_t>(record.begin(), record.end());
}

std::string RecordText(const uint8_t* data, size_t length, bool hex, bool sent) {
  std::string out = hex ? HexBytes(data, length) + "| " : std::string();
  // Both leading bytes, gateway and code, must be there before the record is taken for a gateway
  // one; a single byte goes the voice way.
  const char* gateway = length >= 2 ? GatewayName(data[0]) : nullptr;
  if (!gateway) {
    if (sent) {
      if (const auto text = VoiceCommandText(data, length)) return out + *text + "\n";
    } else if (const auto result = DecodeResult(data, length)) {
      return out + Describe(*result) + "\n";
    }
    if (length == 0) return out + "empty record\n";
    // With `hex` the bytes already stand at the start of the line, so they are not repeated.
    return out + (hex ? std::string("not decoded") : "not decoded: " + HexBytes(data, length)) + "\n";
  }
  const auto record = ParseGatewayRecord(data, length);
  out += std::string(gateway) + " " + std::to_string(record->Code);
  if (*CommandWord(record->Code)) out += std::string(" ") + CommandWord(record->Code);
  // The same code can be a reply or an announcement, so both readings are printed: a MAIL record
  // with code 4 ends its first line with " / new mail".
  if (const char* a = AnnouncementName(record->Gateway, record->Code)) out += std::string(" / ") + a;
  out += "\n";
  for (const std::string& item : record->Items.Lines()) {
    // An HTTP caller's parameters reach the kernels as the caller sent them,
    // in UTF-8 as a rule; everything else is in the server's code page.
    const bool asSent = record->Gateway == gcHTTP && platform::IsUtf8(item);
    out += "  " + (asSent ? item : platform::EncodeText(platform::ccUTF8, item)) + "\n";
  }
  return out;
}

bool ReportsFailure(const uint8_t* data, size_t length) {
  if (length >= 2 && GatewayName(data[0])) {
    const std::string error = ParseGatewayRecord(data, length)->Items.Value("Error");
    // An empty Error value counts as success, just as "0" does.
    return !error.empty() && error != "0";
  }
  const auto result = DecodeResult(data, length);
  // The status of any other kind of result is not looked at, and a record that cannot be decoded
  // is not reported as a failure.
  return result && (result->kind == TResult::PlayResult || result->kind == TResult::RecordResult) && result->status != 0;
}

}  // namespace fsrv::kern
