/*
 * Turns a gateway record into its two code bytes plus a list of texts and back, and names the
 * seven sub-commands.
 */
#include "gateway/gateway_record.h"

namespace fsrv {

std::optional<TGatewayRecord> ParseGatewayRecord(const uint8_t* data, size_t length) {
  if (!data || length < 2) return std::nullopt;
  TGatewayRecord r;
  r.Gateway = data[0];
  r.Code = data[1];
  // Exactly two bytes is a valid record: zero bytes are left to unpack.
  r.Items = TKeyValueList(UnpackTexts(data + 2, static_cast<int64_t>(length - 2)));
  return r;
}

std::string BuildGatewayRecord(uint8_t gateway, uint8_t code, const TKeyValueList& items) {
  std::string out;
  out.reserve(2 + PackedSize(items.Lines()));
  out.push_back(static_cast<char>(gateway));
  out.push_back(static_cast<char>(code));
  for (const std::string& text : items.Lines()) AppendPackedText(out, text);
  return out;
}

const char* CommandWord(int code) {
  static const char* const kWords[] = {"get_aliases", "get_alias_info", "send",  "check_new_msg",
                                       "get_msg_info", "accept",         "reject"};
  // 1 gives "get_alias_info"; -1 and 7 both give "", never null.
  return code >= 0 && code < 7 ? kWords[code] : "";
}

}  // namespace fsrv
