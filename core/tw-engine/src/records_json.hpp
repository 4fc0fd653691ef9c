/*
 * Pairs JSON keys with member pointers in constexpr json_type overloads, so reading and writing a
 * record follow the same description. The overloads differ only in their json::Tag parameter, and
 * argument-dependent lookup finds them through the record type named in the tag. Their return
 * types are deduced, so code that uses a table needs its definition in view, not just a
 * declaration. The key strings are the external format: renaming a C++ member leaves them alone,
 * while editing a string changes the JSON itself. Markers chained to a field or a whole record
 * adjust single cases, such as defaults and redaction.
 */
#pragma once
// The JSON forms of the engine's records: one field table per record, shared by the readers and
// writers of this library.

#include "tw/common/json.hpp"
#include "tw/engine/device_file.hpp"
#include "tw/engine/envelope_json.hpp"
#include "tw/engine/permissions.hpp"
#include "tw/engine/recording_info.hpp"
#include "tw/engine/session_ready.hpp"
#include "tw/engine/session_records.hpp"
#include "tw/engine/settings.hpp"

namespace tw::engine {

using json::field;

// The screen flag is an ordinary field here, so JSON can carry it as false. For the default
// permissions, load_config and validate_config set it back to true afterwards.
constexpr auto json_type(json::Tag<Permissions>) {
  return json::record<Permissions>("Permissions", field("screen", &Permissions::screen),
                                   field("input", &Permissions::input), field("clipboard", &Permissions::clipboard),
                                   field("files", &Permissions::files), field("audio", &Permissions::audio),
                                   field("restart", &Permissions::restart));
}

// The call names no enumerators, so a text is tied to its value by position alone: the strings
// must stay in the order in which AccessMode declares its values. Swapping two of them would still
// compile but would change the meaning of saved settings, for example which text stands for the
// deny mode that turns unattended access off.
constexpr auto json_type(json::Tag<AccessMode>) { return json::unit_enum<AccessMode>("ask", "password", "deny"); }
// Positional like AccessMode: a new preset needs its text at the same place as its enumerator.
constexpr auto json_type(json::Tag<QualityPreset>) {
  return json::unit_enum<QualityPreset>("speed", "balanced", "quality");
}

// The last three settings before the version are marked as defaulted, so a config file without
// those keys can still be read; a setting added later needs the same marker if existing files are
// to load. The version is part of the table, but load_config replaces whatever the file held with
// the value its caller passes.
constexpr auto json_type(json::Tag<EngineConfig>) {
  using C = EngineConfig;
  return json::record<C>(
      "EngineConfig", field("device_name", &C::device_name), field("access_mode", &C::access_mode),
      field("unattended", &C::unattended), field("password_set", &C::password_set),
      field("password_changed_at", &C::password_changed_at), field("require_confirm", &C::require_confirm),
      field("address_book_only", &C::address_book_only), field("default_permissions", &C::default_permissions),
      field("start_with_windows", &C::start_with_windows), field("start_minimized", &C::start_minimized),
      field("close_to_tray", &C::close_to_tray), field("quality", &C::quality), field("max_fps", &C::max_fps),
      field("fit_to_window", &C::fit_to_window), field("allow_direct", &C::allow_direct),
      field("privacy_mode", &C::privacy_mode), field("lock_on_end", &C::lock_on_end).defaulted(),
      field("allow_recording", &C::allow_recording).defaulted(),
      field("recording_quota_mb", &C::recording_quota_mb).defaulted(), field("version", &C::version));
}

// Three keys of EngineConfig are left out on purpose of this table: password_set,
// password_changed_at and version. Because unknown fields are denied, a patch that names one of
// them is refused as a whole instead of being partly applied. The members are optionals that
// validate_config tests one by one, so a new setting needs an entry here, one in EngineConfig and
// a line in that function.
constexpr auto json_type(json::Tag<ConfigPatch>) {
  using P = ConfigPatch;
  return json::record<P>(
             "ConfigPatch", field("device_name", &P::device_name), field("access_mode", &P::access_mode),
             field("unattended", &P::unattended), field("require_confirm", &P::require_confirm),
             field("address_book_only", &P::address_book_only), field("default_permissions", &P::default_permissions),
             field("start_with_windows", &P::start_with_windows), field("start_minimized", &P::start_minimized),
             field("close_to_tray", &P::close_to_tray), field("quality", &P::quality), field("max_fps", &P::max_fps),
             field("fit_to_window", &P::fit_to_window), field("allow_direct", &P::allow_direct),
             field("privacy_mode", &P::privacy_mode), field("lock_on_end", &P::lock_on_end),
             field("allow_recording", &P::allow_recording), field("recording_quota_mb", &P::recording_quota_mb))
      .deny_unknown_fields();
}

constexpr auto json_type(json::Tag<PeerInfo>) {
  return json::record<PeerInfo>("PeerInfo", field("device_id", &PeerInfo::device_id),
                                field("public_id", &PeerInfo::public_id), field("name", &PeerInfo::name),
                                field("os", &PeerInfo::os), field("fingerprint", &PeerInfo::fingerprint),
                                field("public_key", &PeerInfo::public_key));
}

constexpr auto json_type(json::Tag<ViewerUser>) {
  return json::record<ViewerUser>("ViewerUser", field("display_name", &ViewerUser::display_name),
                                  field("email", &ViewerUser::email),
                                  field("email_verified", &ViewerUser::email_verified));
}

// Only the preset is marked as defaulted, so a request may leave it out; the facts about the
// viewer, such as same_account and in_address_book, carry no such marker.
constexpr auto json_type(json::Tag<SessionRequest>) {
  using R = SessionRequest;
  return json::record<R>("SessionRequest", field("session_id", &R::session_id), field("mode", &R::mode),
                         field("expires_at", &R::expires_at), field("viewer", &R::viewer),
                         field("viewer_user", &R::viewer_user), field("same_account", &R::same_account),
                         field("in_address_book", &R::in_address_book), field("preset", &R::preset).defaulted());
}

constexpr auto json_type(json::Tag<Candidates>) {
  return json::record<Candidates>("Candidates", field("candidates", &Candidates::candidates));
}

// With the reason defaulted, an empty object is enough to report an end without giving a cause.
constexpr auto json_type(json::Tag<Ended>) {
  return json::record<Ended>("Ended", field("reason", &Ended::reason).defaulted());
}

// Signaling bodies may carry a ticket or relay tokens: the envelope quotes no string in its errors.
constexpr auto json_type(json::Tag<Envelope>) {
  // An empty sid or to is left out when writing and filled with its default when the key is absent
  // on reading, so the two directions agree. The sig field is defaulted as well but lacks
  // omit_empty, so an unsigned envelope still shows the key.
  return json::record<Envelope>("Envelope", field("v", &Envelope::v), field("id", &Envelope::id),
                                field("type", &Envelope::type), field("sid", &Envelope::sid).defaulted().omit_empty(),
                                field("from", &Envelope::from), field("to", &Envelope::to).defaulted().omit_empty(),
                                field("ts", &Envelope::ts), field("body", &Envelope::body),
                                field("sig", &Envelope::sig).defaulted())
      .redact_strings();
}

// The token is marked secret by itself, and the record as a whole also redacts strings, so an
// error about another field, such as the host, does not quote its text either.
constexpr auto json_type(json::Tag<RelayInfo>) {
  return json::record<RelayInfo>("RelayInfo", field("id", &RelayInfo::id), field("region", &RelayInfo::region),
                                 field("host", &RelayInfo::host), field("udp_port", &RelayInfo::udp_port),
                                 field("tcp_port", &RelayInfo::tcp_port), field("token", &RelayInfo::token).secret())
      .redact_strings();
}

// The ticket gets the same double protection as a relay's token. Permissions are the one defaulted
// field, so a message without them still decodes and yields the default Permissions value.
constexpr auto json_type(json::Tag<SessionReady>) {
  using R = SessionReady;
  return json::record<R>("SessionReady", field("session_id", &R::session_id), field("role", &R::role),
                         field("mode", &R::mode), field("ticket", &R::ticket).secret(),
                         field("ticket_expires_at", &R::ticket_expires_at), field("relays", &R::relays),
                         field("stun", &R::stun), field("peer", &R::peer),
                         field("permissions", &R::permissions).defaulted())
      .redact_strings();
}

// Unlike RelayInfo this form has neither a TCP port nor a token, which is why it needs no secret
// marker and no redaction.
constexpr auto json_type(json::Tag<RelayEntry>) {
  return json::record<RelayEntry>("RelayEntry", field("id", &RelayEntry::id), field("region", &RelayEntry::region),
                                  field("host", &RelayEntry::host), field("udp_port", &RelayEntry::udp_port));
}

constexpr auto json_type(json::Tag<SessionOut>) {
  return json::record<SessionOut>("SessionOut", field("session_id", &SessionOut::session_id));
}

constexpr auto json_type(json::Tag<DeviceRecord>) {
  return json::record<DeviceRecord>("DeviceRecord", field("device_id", &DeviceRecord::device_id),
                                    field("public_id", &DeviceRecord::public_id),
                                    field("fingerprint", &DeviceRecord::fingerprint));
}

constexpr auto json_type(json::Tag<DeviceFile>) {
  return json::record<DeviceFile>("DeviceFile", field("accounts", &DeviceFile::accounts));
}

// The identifier's key is "id" here but "device_id" in DeviceRecord, so JSON written with one
// table cannot be read with the other.
constexpr auto json_type(json::Tag<DeviceOut>) {
  return json::record<DeviceOut>("DeviceOut", field("id", &DeviceOut::id), field("public_id", &DeviceOut::public_id),
                                 field("fingerprint", &DeviceOut::fingerprint));
}

constexpr auto json_type(json::Tag<RecordingInfo>) {
  using R = RecordingInfo;
  return json::record<R>("RecordingInfo", field("id", &R::id), field("peer_name", &R::peer_name),
                         field("peer_id", &R::peer_id), field("started", &R::started),
                         field("duration_ms", &R::duration_ms), field("bytes", &R::bytes), field("width", &R::width),
                         field("height", &R::height), field("complete", &R::complete));
}

}  // namespace tw::engine
