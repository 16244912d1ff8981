#include "icq/icq_format.h"

#include <ctime>

#include "common/error.h"
#include "gateway/gateway_record.h"
#include "icq/icq_config.h"

namespace fsrv {

namespace {

std::vector<uint8_t> Record(uint8_t code, const TKeyValueList& keys) {
  const std::string bytes = BuildGatewayRecord(gcICQ, code, keys);
  return {bytes.begin(), bytes.end()};
}

}  // namespace

std::optional<TICQCommand> ParseIcqCommand(const uint8_t* data, size_t length) {
  std::optional<TGatewayRecord> record = ParseGatewayRecord(data, length);
  if (!record) return std::nullopt;
  return TICQCommand{record->Code, std::move(record->Items)};
}

std::string IcqCommandName(uint8_t sub) {
  const std::string word = CommandWord(sub);
  return word.empty() ? Format("$%.2x", sub) : word;
}

// Takes the keys by value because it adds to them; Error is set after the handler has finished, so
// it carries the final result.
std::vector<uint8_t> BuildIcqReply(uint8_t sub, TKeyValueList keys, TGatewayResult result) {
  keys.SetValue("Error", std::to_string(int(result)));
  return Record(sub, keys);
}

void PutAliasSettings(const TICQAgentConfig& c, TKeyValueList& reply) {
  reply.SetValue("Alias", c.alias);
  reply.SetValue("ProxyType", c.proxyType);
  reply.SetValue("ICQServer", c.server);
  reply.SetValue("ICQPort", std::to_string(c.port));
  reply.SetValue("UIN", std::to_string(c.uin));
  // Without a proxy these keys are left out, not sent empty.
  if (c.HasProxy()) {
    reply.SetValue("ProxyHost", c.proxyHost);
    reply.SetValue("ProxyPort", std::to_string(c.proxyPort));
    reply.SetValue("ProxyUserID", c.proxyUser);
  }
}

// Works from whole milliseconds since the epoch: 1500 ms becomes second 1 and the suffix ".500".
std::string IcqTimeText(std::chrono::system_clock::time_point at) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  const time_t secs = static_cast<time_t>(ms / 1000);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so March 2024 is held as 124 and 2 and printed as
  // 202403.
  return Format("%04d%02d%02d%02d%02d%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
}

TICQReceived MakeReceived(const std::string& from, const std::string& text, std::chrono::system_clock::time_point at) {
  // The sender's name comes from the network: a line break in it would add
  // lines of its own to the held file.
  return {FoldControls(from), EscapeValue(text), IcqTimeText(at)};
}

std::string HeldMessageText(const TICQReceived& m) {
  return "UIN=" + m.From + "\r\nMsg=" + m.Msg + "\r\nTime=" + m.Time + "\r\n";
}

std::vector<uint8_t> BuildNewMessageNotice(const std::string& alias, const TICQReceived& m, const std::string& uidl) {
  TKeyValueList keys;
  keys.SetValue("Alias", alias);
  keys.SetValue("Msg", m.Msg);
  keys.SetValue("From", m.From);
  keys.SetValue("UIDL", uidl);
  keys.SetValue("Time", m.Time);
  return Record(kIcqNewMessage, keys);
}

}  // namespace fsrv
