// The calls the engine makes: keys, enrolment, wake address, heartbeat, relays, sessions and the
// address-book entry it stores on "remember".
#include <algorithm>
#include <cstdlib>
#include <tuple>

#include "core.hpp"
#include "credentials.hpp"
#include "tw/common/encoding.hpp"
#include "tw/common/labels.hpp"
#include "tw/engine/device_file.hpp"
#include "tw/proto/ticket.hpp"

namespace tw::control_plane {

namespace {

/// How far an enrolment's time stamp may be from the service's clock.
constexpr std::int64_t kEnrolmentSkew = 300;
/// Sessions one device may have asked for that are neither denied nor ended.
constexpr std::ptrdiff_t kOpenSessionsPerDevice = 64;

// Six pairs of hex digits and five colons make 17 characters; the colons fall at indexes 2, 5, 8,
// 11 and 14, where i % 3 is 2.
bool is_mac(std::string_view text) {
  if (text.size() != 17) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i % 3 == 2) {
      if (c != ':') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// The lambda takes unsigned char because tolower is undefined for the negative values a plain char
// can hold.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

HttpResponse Core::get_keys(const Call&) {
  KeysOut out;
  for (const auto& k : keys_) out.keys.push_back(KeyOut{k.kid, common::base64url_encode(k.key.public_key())});
  return json_response(out);
}

// Checks the key's form, the signature's form, the time stamp and then the signature itself, and
// touches `devices_` only once all have passed. A known key updates its device; a new one gets
// fresh ids.
HttpResponse Core::enrol_device(const Call& c) {
  auto in = read_body<EnrolIn>(c);
  if (!in) return in.error();
  auto key_bytes = common::base64url_decode(in->public_key);
  crypto::Ed25519PublicKey key{};
  if (!key_bytes || key_bytes->size() != key.size()) {
    return error_response(c.style, 400, "bad_request", "The device key is not an Ed25519 public key.");
  }
  std::copy(key_bytes->begin(), key_bytes->end(), key.begin());
  if (!crypto::is_valid_public_key(key)) {
    return error_response(c.style, 400, "bad_request", "The device key is not an Ed25519 public key.");
  }
  auto sig_bytes = common::base64url_decode(in->signature);
  crypto::Ed25519Signature sig{};
  if (!sig_bytes || sig_bytes->size() != sig.size()) {
    return error_response(c.style, 400, "bad_request", "The enrolment signature is malformed.");
  }
  std::copy(sig_bytes->begin(), sig_bytes->end(), sig.begin());
  // Compared with the real time, not with the movable clock of `now()`, so advancing the service's
  // clock does not make enrolments fail. A difference of exactly 300 seconds still passes.
  if (std::llabs(in->timestamp - real_now()) > kEnrolmentSkew) {
    return error_response(c.style, 400, "bad_request", "The enrolment time stamp is too far from the service's clock.");
  }
  // The signature proves that the device holds the key and meant this account at this time.
  const std::string signed_text =
      std::string(labels::kEnrolment) + in->public_key + ":" + c.user_id + ":" + std::to_string(in->timestamp);
  // The signed text holds the key as the request spelled it, not re-encoded, and the signed-in
  // user's id, so a signature made for one account does not verify under another.
  if (!crypto::verify_signature(key, common::as_bytes(signed_text), sig)) {
    return error_response(c.style, 400, "bad_request", "The enrolment signature does not verify.");
  }

  // No index by key exists, so this walks all devices; it is what keeps a key to one device and
  // one account.
  for (auto& [id, d] : devices_) {
    if (d.key != key) continue;
    if (d.user_id != c.user_id) {
      return error_response(c.style, 409, "conflict", "That device key is enrolled with another account.");
    }
    // The same key enrolling again (its device file was lost) keeps its ids.
    d.name = in->name;
    d.os = in->os;
    d.version = in->version;
    return json_response(engine::DeviceOut{d.id, d.public_id, d.fingerprint});
  }

  Device d;
  d.id = random_uuid();
  do {
    // Draws again until the id is unused, since `device_by_public_id_` can point a public id at
    // one device only.
    d.public_id = random_public_id();
  } while (device_by_public_id_.contains(d.public_id));
  d.user_id = c.user_id;
  d.name = in->name;
  d.os = in->os;
  d.version = in->version;
  d.key = key;
  d.fingerprint = proto::device_fingerprint(key);
  d.order = ++device_order_;
  // The index entry must be made before the next line moves `d` away; after that the answer is
  // read from the stored device.
  device_by_public_id_.emplace(d.public_id, d.id);
  auto [it, added] = devices_.emplace(d.id, std::move(d));
  const Device& made = it->second;
  return json_response(engine::DeviceOut{made.id, made.public_id, made.fingerprint});
}

// Gives null both for an unknown id and for another account's device, so callers answer the two
// alike and do not reveal which ids exist. The pointer goes into the map and holds until that
// device is erased.
Core::Device* Core::own_device(const Call& c, std::string_view device_id) {
  auto it = devices_.find(device_id);
  if (it == devices_.end() || it->second.user_id != c.user_id) return nullptr;
  return &it->second;
}

HttpResponse Core::patch_device(const Call& c) {
  Device* d = own_device(c, c.params[0]);
  if (!d) return error_response(c.style, 404, "not_found", "No such device.");
  auto in = read_body<DevicePatchIn>(c);
  if (!in) return in.error();
  if (in->name) {
    std::string name = trimmed(*in->name);
    // Length is counted in characters after trimming, so a name of 64 two-byte letters (128 bytes)
    // is accepted.
    if (name.empty() || char_count(name) > 64) {
      return error_response(c.style, 400, "bad_request", "A device name has 1 to 64 characters.");
    }
    d->name = std::move(name);
  }
  if (in->mac) {
    if (!is_mac(*in->mac)) {
      return error_response(c.style, 400, "bad_request", "A wake address reads like aa:bb:cc:dd:ee:ff.");
    }
    // Stored in lower case, so "AA:BB:CC:DD:EE:FF" and "aa:bb:cc:dd:ee:ff" end up as the same
    // address.
    d->mac = lower(*in->mac);
  }
  return json_response(device_info(*d));
}

HttpResponse Core::heartbeat(const Call& c) {
  Device* d = own_device(c, c.params[0]);
  if (!d) return error_response(c.style, 404, "not_found", "No such device.");
  auto in = read_body<HeartbeatIn>(c);
  if (!in) return in.error();
  // An empty version means the engine sent none worth keeping, so the stored one stays.
  if (!in->version.empty()) d->version = in->version;
  d->last_seen = now();
  ++d->heartbeats;
  return no_content();
}

HttpResponse Core::get_relays(const Call&) {
  RelaysOut out;
  for (const auto& r : relays_locked()) out.relays.push_back(engine::RelayEntry{r.id, r.region, r.host, r.udp_port});
  return json_response(out);
}

engine::PeerInfo Core::peer_info(const Device& d) const {
  return engine::PeerInfo{d.id, d.public_id, d.name, d.os, d.fingerprint, common::base64url_encode(d.key)};
}

// Registers a session in state `requested`, sends the host a session request over signaling and
// returns the id at once. The host's decision comes later as a signaling frame, and the engine can
// fetch the outcome through `session_ready`.
HttpResponse Core::open_session(const Call& c) {
  auto in = read_body<SessionIn>(c);
  if (!in) return in.error();
  Device* viewer = own_device(c, in->device_id);
  if (!viewer) return error_response(c.style, 403, "forbidden", "That device is not one of this account's.");
  auto target = device_by_public_id_.find(in->target);
  if (target == device_by_public_id_.end()) return error_response(c.style, 404, "not_found", "No device with that ID.");
  // `at` throws if the index names a device that is gone, so whoever removes a device must remove
  // its public id too.
  Device& host = devices_.at(target->second);
  if (host.id == viewer->id) return error_response(c.style, 400, "bad_request", "That is this device's own ID.");
  if (in->mode != "view" && in->mode != "full") {
    return error_response(c.style, 400, "bad_request", "The mode is \"view\" or \"full\".");
  }
  // A sliding window of one minute: at t = 100, requests from 40 or earlier are dropped and one
  // from 41 still counts.
  auto& times = viewer->session_requests;
  const std::int64_t t = now();
  while (!times.empty() && times.front() <= t - 60) times.pop_front();
  // A limit of 0 turns the check off. A refused request is not recorded, so retrying does not
  // lengthen the wait; one that passes here counts even if the host then proves offline.
  if (config_.session_requests_per_minute != 0) {
    if (times.size() >= config_.session_requests_per_minute) {
      return error_response(c.style, 429, "rate_limited", "Too many attempts. Wait a minute and try again.");
    }
    times.push_back(t);
  }
  // Counts only sessions this device asked for as viewer; those it hosts, and denied or ended
  // ones, take up no place.
  const auto open = std::count_if(sessions_.begin(), sessions_.end(), [&](const auto& entry) {
    const Session& s = entry.second;
    return s.viewer == viewer->id && (s.state == SessionState::requested || s.state == SessionState::ready);
  });
  if (open >= kOpenSessionsPerDevice) {
    return error_response(c.style, 429, "rate_limited",
                          "This device has too many sessions open. End one and try again.");
  }
  if (!host.sink) return error_response(c.style, 409, "offline", "That device is offline.");

  Session s;
  s.id = random_uuid();
  s.viewer = viewer->id;
  s.host = host.id;
  s.mode = in->mode;
  s.viewer_rtt = std::move(in->relay_rtt_ms);
  s.created_at = t;

  engine::SessionRequest request;
  request.session_id = s.id;
  request.mode = s.mode;
  // Uses real time because the other machine reads it against its own clock; `created_at` above
  // follows the service's clock instead.
  request.expires_at = real_now() + config_.request_ttl.count();
  request.viewer = peer_info(*viewer);
  const User& viewer_user = users_.at(viewer->user_id);
  request.viewer_user = engine::ViewerUser{viewer_user.display_name, viewer_user.email, viewer_user.email_verified};
  request.same_account = viewer->user_id == host.user_id;
  // The address book searched is the host user's, looking for the viewer's public id: it tells the
  // host whether it knows the caller and which preset it chose for it.
  for (const auto& contact : users_.at(host.user_id).contacts) {
    if (contact.public_id != viewer->public_id) continue;
    request.in_address_book = true;
    request.preset = contact.preset;
  }

  // Copied first because `s` is moved into the map on the next line, and the frame, the timer and
  // the answer all need the id.
  const std::string id = s.id;
  sessions_.emplace(id, std::move(s));
  send_server(host.id, "srv.session_request", id, json::to_text(request));
  // The timer holds the id rather than a reference, since the session may be gone when it fires.
  // The scheduler must not run the function inline: the mutex is not recursive, and this call is
  // made under it.
  scheduler_(config_.request_ttl, [this, id] {
    std::lock_guard lock(mu_);
    on_expiry(id);
  });
  return json_response(engine::SessionOut{id});
}

std::vector<RelayInfo> Core::ordered_relays(const Session& s) const {
  // Relays both ends measured come first, by the sum of their round trips; then those one end
  // measured; then the rest in the configured order.
  auto relays = relays_locked();
  // Ranks by group, then by round trip. With A measured at 20 and 30, B at 5 by the viewer alone
  // and C by neither, the ranks are (0, 50), (1, 5) and (2, 0), so A leads despite B's smaller
  // sum. Adding in 64 bits keeps two large 32-bit values from wrapping.
  auto rank = [&](const RelayInfo& r) {
    const auto v = s.viewer_rtt.find(r.id);
    const auto h = s.host_rtt.find(r.id);
    const bool has_v = v != s.viewer_rtt.end(), has_h = h != s.host_rtt.end();
    const std::uint64_t sum = (has_v ? v->second : 0) + std::uint64_t{has_h ? h->second : 0};
    return std::make_tuple(has_v && has_h ? 0 : (has_v || has_h ? 1 : 2), sum);
  };
  // The sort must be stable, or relays of equal rank would lose their configured order.
  std::stable_sort(relays.begin(), relays.end(),
                   [&](const RelayInfo& a, const RelayInfo& b) { return rank(a) < rank(b); });
  return relays;
}

// Builds one end's view of the session: both get the same ticket, relays and permissions, while
// role and peer are swapped. If the peer's device is no longer there, `peer` keeps its default
// value.
engine::SessionReady Core::ready_for(const Session& s, bool viewer_side) const {
  engine::SessionReady r;
  r.session_id = s.id;
  r.role = viewer_side ? "viewer" : "host";
  r.mode = s.mode;
  r.ticket = s.ticket;
  r.ticket_expires_at = s.ticket_expires_at;
  r.relays = ordered_relays(s);
  r.stun = stun_;
  if (auto peer = devices_.find(viewer_side ? s.host : s.viewer); peer != devices_.end()) {
    r.peer = peer_info(peer->second);
  }
  r.permissions = s.permissions;
  return r;
}

HttpResponse Core::session_ready(const Call& c) {
  auto it = sessions_.find(c.params[0]);
  if (it == sessions_.end()) return error_response(c.style, 404, "not_found", "No such session.");
  const Session& s = it->second;
  const Device* d = own_device(c, c.request.query_value("device_id"));
  if (!d) return error_response(c.style, 404, "not_found", "No such device.");
  if (d->id != s.viewer && d->id != s.host) {
    return error_response(c.style, 403, "forbidden", "That device is not in this session.");
  }
  // Requested, denied and ended sessions all get this answer, so a ticket is handed out only while
  // the session is ready.
  if (s.state != SessionState::ready) return error_response(c.style, 409, "conflict", "The session is not ready.");
  return json_response(ready_for(s, d->id == s.viewer));
}

// Either end may report, and the session keeps a single path and time, so a later report replaces
// the earlier one.
HttpResponse Core::report_path(const Call& c) {
  auto it = sessions_.find(c.params[0]);
  if (it == sessions_.end()) return error_response(c.style, 404, "not_found", "No such session.");
  Session& s = it->second;
  auto in = read_body<PathIn>(c);
  if (!in) return in.error();
  const Device* d = own_device(c, in->device_id);
  if (!d) return error_response(c.style, 404, "not_found", "No such device.");
  if (d->id != s.viewer && d->id != s.host) {
    return error_response(c.style, 403, "forbidden", "That device is not in this session.");
  }
  if (in->path != "lan" && in->path != "p2p" && in->path != "relay") {
    return error_response(c.style, 400, "bad_request", "The path is \"lan\", \"p2p\" or \"relay\".");
  }
  s.path = in->path;
  s.connect_ms = in->connect_ms;
  return no_content();
}

HttpResponse Core::close_session(const Call& c) {
  auto it = sessions_.find(c.params[0]);
  if (it == sessions_.end()) return error_response(c.style, 404, "not_found", "No such session.");
  Session& s = it->second;
  const Device* d = own_device(c, c.request.query_value("device_id"));
  if (!d) return error_response(c.style, 404, "not_found", "No such device.");
  if (d->id != s.viewer && d->id != s.host) {
    return error_response(c.style, 403, "forbidden", "That device is not in this session.");
  }
  // Closing a session that is already denied or ended changes nothing and still answers 204, so
  // both ends may close it and only the first call sends a notice.
  if (s.state == SessionState::requested || s.state == SessionState::ready) {
    finish(s, SessionState::ended, "ended_by_user");
    // Only the other end is notified; the caller learns the result from its answer.
    const std::string other = d->id == s.viewer ? s.host : s.viewer;
    send_server(other, "srv.session_ended", s.id, json::to_text(engine::Ended{"ended_by_user"}));
  }
  return no_content();
}

// Adds the contact or updates the one with the same public id, so repeating the call makes no
// duplicate. An id that no device has is accepted too.
HttpResponse Core::add_contact(const Call& c) {
  auto in = read_body<ContactIn>(c);
  if (!in) return in.error();
  if (!is_public_id(in->public_id)) return error_response(c.style, 400, "bad_request", "An ID has 9 digits.");
  User& u = users_.at(c.user_id);
  auto it = std::find_if(u.contacts.begin(), u.contacts.end(),
                         [&](const Contact& x) { return x.public_id == in->public_id; });
  if (it == u.contacts.end()) {
    Contact contact;
    contact.public_id = in->public_id;
    // A new contact starts with the device's own name when the id is known; a name in the request
    // replaces it below.
    if (auto d = device_by_public_id_.find(in->public_id); d != device_by_public_id_.end()) {
      contact.name = devices_.at(d->second).name;
    }
    contact.added_at = now();
    u.contacts.push_back(std::move(contact));
    // `push_back` may move the vector's elements, which would leave the old iterator invalid, so
    // it is taken anew.
    it = std::prev(u.contacts.end());
  }
  // Absent fields leave the stored values alone, so sending only a preset keeps the contact's
  // name.
  if (in->name) it->name = *in->name;
  if (in->preset) it->preset = *in->preset;
  return json_response(*it);
}

}  // namespace tw::control_plane
