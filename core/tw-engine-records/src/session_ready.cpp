/*
 * Reads session and relay records from JSON text or from already parsed values, handing each to
 * the shared conversion for its type and returning the record or an error.
 */
#include "tw/engine/session_ready.hpp"

namespace tw::engine {

Result<SessionReady> deserialize_session_ready(std::string_view text) { return json::from_text<SessionReady>(text); }
Result<SessionReady> deserialize_session_ready(const json::Value& value) {
  return json::from_value<SessionReady>(value);
}
Result<RelayInfo> deserialize_relay_info(std::string_view text) { return json::from_text<RelayInfo>(text); }
Result<RelayInfo> deserialize_relay_info(const json::Value& value) { return json::from_value<RelayInfo>(value); }
Result<RelayEntry> deserialize_relay_entry(const json::Value& value) { return json::from_value<RelayEntry>(value); }
Result<SessionOut> deserialize_session_out(const json::Value& value) { return json::from_value<SessionOut>(value); }

Result<std::vector<RelayEntry>> deserialize_relay_list(const json::Value& answer) {
  // An answer that is no object, or has no "relays", reads as null.
  static const json::Value kNull;
  const json::Value* relays = answer.find("relays");
  // A missing list takes the same path as an explicit null, so from_value alone decides what null
  // means for a vector.
  return json::from_value<std::vector<RelayEntry>>(relays ? *relays : kNull);
}

}  // namespace tw::engine
