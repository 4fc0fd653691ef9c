/*
 * Reads the records exchanged around a session and writes the replies to them. Reading, and
 * writing candidates, goes through the shared JSON conversions. The session response and the
 * permission map are written key by key instead, and both use one helper, so the map looks the
 * same alone and nested.
 */
#include "tw/engine/session_records.hpp"

namespace tw::engine {

namespace {

/// The permission map of a granted set; the host always grants the screen.
void write_permission_map(json::Writer& w, const Permissions& p) {
  w.begin_object();
  w.key("screen");
  w.boolean(true);
  w.key("input");
  w.boolean(p.input);
  w.key("clipboard");
  w.boolean(p.clipboard);
  w.key("files");
  w.boolean(p.files);
  w.key("audio");
  w.boolean(p.audio);
  w.key("restart");
  w.boolean(p.restart);
  w.end_object();
}

}  // namespace

Result<PeerInfo> deserialize_peer_info(std::string_view text) { return json::from_text<PeerInfo>(text); }
Result<PeerInfo> deserialize_peer_info(const json::Value& value) { return json::from_value<PeerInfo>(value); }
Result<ViewerUser> deserialize_viewer_user(std::string_view text) { return json::from_text<ViewerUser>(text); }
Result<SessionRequest> deserialize_session_request(std::string_view text) {
  return json::from_text<SessionRequest>(text);
}
Result<Candidates> deserialize_candidates(std::string_view text) { return json::from_text<Candidates>(text); }
Result<Ended> deserialize_ended(std::string_view text) { return json::from_text<Ended>(text); }

std::string serialize_session_response(const SessionResponse& response) {
  std::string out;
  // The writer appends to out, so out is declared first and is complete once the object has been
  // ended.
  json::Writer w(out);
  w.begin_object();
  w.key("accept");
  w.boolean(response.accept);
  w.key("permissions");
  // Fills the value place of the key just written, giving
  // "permissions":{"screen":true,"input":...}.
  write_permission_map(w, response.permissions);
  w.key("reason");
  w.string(response.reason);
  // With no measurements the key is left out altogether, not written as an empty value.
  if (!response.relay_rtt_ms.empty()) {
    w.key("relay_rtt_ms");
    json::write_value(w, response.relay_rtt_ms);
  }
  w.end_object();
  return out;
}

std::string serialize_candidates(const Candidates& candidates) { return json::to_text(candidates); }

std::string serialize_permission_map(const Permissions& permissions) {
  std::string out;
  json::Writer w(out);
  write_permission_map(w, permissions);
  return out;
}

}  // namespace tw::engine
