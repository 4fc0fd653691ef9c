// Signaling: one WebSocket per device. The service signs its own messages; a message one device
// addresses to the other device of a session is delivered as sent. Brokering: a session request
// goes to the host at once; the host's signed "session.response" makes the session ready (both
// get "srv.session_ready" with a ticket) or denied; a request nobody answers expires.
#include "core.hpp"
#include "credentials.hpp"
#include "tw/common/encoding.hpp"
#include "tw/control_plane/ticket_issuer.hpp"
#include "tw/engine/envelope_json.hpp"

namespace tw::control_plane {

namespace {

/// Changes the signature so that it still decodes but no longer verifies.
void spoil_signature(std::string& sig) {
  if (!sig.empty()) sig[0] = sig[0] == 'A' ? 'B' : 'A';
}

}  // namespace

std::expected<Core::SignalGrant, HttpResponse> Core::authorize_signal(const HttpRequest& request) {
  std::lock_guard lock(mu_);
  std::chrono::milliseconds delay{0};
  if (auto fault = take_http_fault(request)) {
    if (auto answer = fault_answer(*fault, ErrorStyle::engine)) return std::unexpected(std::move(*answer));
    delay = fault->delay;
  }
  const auto user = user_of(request);
  if (!user) return std::unexpected(error_response(ErrorStyle::engine, 401, "unauthorized", "Sign in again."));
  auto it = devices_.find(request.query_value("device_id"));
  if (it == devices_.end() || it->second.user_id != *user) {
    return std::unexpected(error_response(ErrorStyle::engine, 404, "not_found", "No such device."));
  }
  return SignalGrant{it->first, delay};
}

void Core::attach(const std::string& device_id, std::shared_ptr<SignalSink> sink) {
  std::lock_guard lock(mu_);
  auto it = devices_.find(device_id);
  if (it == devices_.end()) {
    sink->close();  // removed while the upgrade was answered
    return;
  }
  // One connection per device: the newest one wins.
  if (auto old = std::exchange(it->second.sink, std::move(sink))) old->close();
}

void Core::detach(const std::string& device_id, const SignalSink* sink) {
  std::lock_guard lock(mu_);
  auto it = devices_.find(device_id);
  if (it != devices_.end() && it->second.sink.get() == sink) it->second.sink.reset();
}

void Core::detach_all() {
  std::lock_guard lock(mu_);
  for (auto& [id, d] : devices_) d.sink.reset();
}

void Core::on_frame(const std::string& device_id, std::string_view text) {
  auto envelope = engine::deserialize_envelope(text);
  if (!envelope) return;  // not an envelope: ignored, as devices do
  std::lock_guard lock(mu_);
  auto it = devices_.find(device_id);
  if (it == devices_.end()) return;
  // A device speaks only for itself.
  if (envelope->from != device_id) return;
  if (envelope->to.empty()) {
    if (envelope->type == "session.response") on_session_response(it->second, *envelope);
    return;
  }
  relay_message(it->second, std::move(*envelope), text);
}

void Core::on_ping(const std::string& device_id) {
  std::lock_guard lock(mu_);
  if (auto it = devices_.find(device_id); it != devices_.end()) ++it->second.pings;
}

void Core::on_session_response(const Device& host, const proto::Envelope& envelope) {
  // The service acts on this message, so it must come from the host's own key.
  if (!proto::verify_envelope(envelope, host.key, real_now())) return;
  auto it = sessions_.find(envelope.sid);
  if (it == sessions_.end()) return;
  Session& s = it->second;
  if (s.host != host.id || s.state != SessionState::requested) return;
  auto response = envelope.decode_body<ResponseIn>();
  if (!response) return;
  if (!response->accept) {
    finish(s, SessionState::denied, response->reason);
    send_server(s.viewer, "srv.session_denied", s.id, json::to_text(DeniedOut{response->reason}));
    return;
  }
  grant_session(s, *response);
}

void Core::grant_session(Session& s, const ResponseIn& response) {
  auto viewer = devices_.find(s.viewer);
  auto host = devices_.find(s.host);
  if (viewer == devices_.end() || host == devices_.end()) {
    finish(s, SessionState::denied, "device removed");
    if (viewer != devices_.end()) {
      send_server(s.viewer, "srv.session_denied", s.id, json::to_text(DeniedOut{s.reason}));
    }
    return;
  }
  s.state = SessionState::ready;
  s.host_rtt = response.relay_rtt_ms;
  s.permissions = response.permissions;

  proto::SessionClaims claims;
  claims.typ = std::string(proto::kTicketType);
  claims.sid = s.id;
  claims.viewer = proto::Party{viewer->second.id, viewer->second.fingerprint};
  claims.host = proto::Party{host->second.id, host->second.fingerprint};
  claims.mode = s.mode;
  claims.jti = random_token(16);
  claims.iss = std::string(proto::kTicketIssuer);
  claims.exp = real_now() + config_.ticket_ttl.count();
  s.ticket = TicketIssuer(keys_.front().key, keys_.front().kid).issue(claims);
  s.ticket_expires_at = claims.exp;

  send_server(s.viewer, "srv.session_ready", s.id, json::to_text(ready_for(s, true)));
  send_server(s.host, "srv.session_ready", s.id, json::to_text(ready_for(s, false)));
}

void Core::on_expiry(const std::string& session_id) {
  auto it = sessions_.find(session_id);
  if (it == sessions_.end() || it->second.state != SessionState::requested) return;
  Session& s = it->second;
  finish(s, SessionState::denied, "expired");
  send_server(s.viewer, "srv.session_denied", s.id, json::to_text(DeniedOut{s.reason}));
}

void Core::relay_message(const Device& from, proto::Envelope envelope, std::string_view text) {
  auto it = sessions_.find(envelope.sid);
  if (it == sessions_.end()) return;
  const Session& s = it->second;
  if (s.state != SessionState::requested && s.state != SessionState::ready) return;
  const bool from_viewer = from.id == s.viewer;
  if (!from_viewer && from.id != s.host) return;
  const std::string& other = from_viewer ? s.host : s.viewer;
  if (envelope.to != other) return;

  std::string out(text);
  std::chrono::milliseconds delay{0};
  if (auto fault = take_message_fault(envelope.type, other)) {
    switch (fault->action) {
      case MessageAction::drop: return;
      case MessageAction::delay: delay = fault->delay; break;
      case MessageAction::bad_signature:
        spoil_signature(envelope.sig);
        out = engine::serialize_envelope(envelope);
        break;
      // Only the service's own messages can be re-dated or re-signed.
      case MessageAction::stale:
      case MessageAction::second_key: break;
    }
  }
  deliver(other, std::move(out), delay);
}

void Core::send_server(const std::string& device_id, std::string_view type, const std::string& sid,
                       const std::string& body) {
  auto fault = take_message_fault(type, device_id);
  const auto action = fault ? std::optional(fault->action) : std::nullopt;
  if (action == MessageAction::drop) return;
  std::int64_t ts = real_now();
  if (action == MessageAction::stale) ts -= 120;
  auto envelope = proto::new_envelope(type, sid, "server", device_id, ts, common::as_bytes(body));
  if (!envelope) return;
  proto::sign_envelope(*envelope, (action == MessageAction::second_key ? keys_.back() : keys_.front()).key);
  if (action == MessageAction::bad_signature) spoil_signature(envelope->sig);
  deliver(device_id, engine::serialize_envelope(*envelope),
          action == MessageAction::delay ? fault->delay : std::chrono::milliseconds(0));
}

void Core::deliver(const std::string& device_id, std::string text, std::chrono::milliseconds delay) {
  if (delay.count() <= 0) {
    deliver_now(device_id, std::move(text));
    return;
  }
  scheduler_(delay, [this, device_id, text = std::move(text)]() mutable {
    std::lock_guard lock(mu_);
    deliver_now(device_id, std::move(text));
  });
}

void Core::deliver_now(const std::string& device_id, std::string text) {
  // A device that is not connected loses the message, as it would with a real service.
  auto it = devices_.find(device_id);
  if (it != devices_.end() && it->second.sink) it->second.sink->send(std::move(text));
}

}  // namespace tw::control_plane
