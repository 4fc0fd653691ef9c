/*
 * Pairs plain structs with json_type overloads that tell the JSON library each member's name and
 * how it is treated. The library asks for a type by its Tag, and argument-dependent lookup finds
 * the overload through the struct's namespace, so the overloads must stay in it. A new member has
 * to be added in both places, struct and overload. Fields marked defaulted() may be left out of
 * the input. These records only carry values: whether an id exists or a signature holds is for the
 * code that uses them to check.
 */
#pragma once
// The JSON bodies the service reads and writes, beside the engine's own records (SessionRequest,
// SessionReady, RelayInfo, PeerInfo, Ended, DeviceOut) which it uses as they are.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tw/common/json.hpp"
#include "tw/control_plane/service.hpp"
#include "tw/engine/session_records.hpp"

namespace tw::control_plane {

using engine::PermissionMap;
using json::field;

// ---------------------------------------------------------------------------------------------
// Engine contract

struct KeyOut {
  std::string kid;
  std::string x;
};
constexpr auto json_type(json::Tag<KeyOut>) {
  return json::record<KeyOut>("KeyOut", field("kid", &KeyOut::kid), field("x", &KeyOut::x));
}

// The list sits in an object and is not sent as a bare array, so other members can later be added
// beside it. The other list records here have the same shape.
struct KeysOut {
  std::vector<KeyOut> keys;
};
constexpr auto json_type(json::Tag<KeysOut>) { return json::record<KeysOut>("KeysOut", field("keys", &KeysOut::keys)); }

// No field is defaulted, so a device must send all six. The key and the signature are plain text
// here; nothing at this level decodes or verifies them.
struct EnrolIn {
  std::string name;
  std::string os;
  std::string version;
  std::string public_key;
  std::string signature;
  std::int64_t timestamp = 0;
};
constexpr auto json_type(json::Tag<EnrolIn>) {
  using R = EnrolIn;
  return json::record<R>("EnrolIn", field("name", &R::name), field("os", &R::os), field("version", &R::version),
                         field("public_key", &R::public_key), field("signature", &R::signature),
                         field("timestamp", &R::timestamp));
}

// The version may be left out and is then empty, which cannot be told from a version sent as an
// empty string.
struct HeartbeatIn {
  std::string version;
};
constexpr auto json_type(json::Tag<HeartbeatIn>) {
  return json::record<HeartbeatIn>("HeartbeatIn", field("version", &HeartbeatIn::version).defaulted());
}

/// PATCH of a device: the engine sends its wake address, the front end a new name.
struct DevicePatchIn {
  // Both are optional, so a handler can tell a field that was not sent, which is to stay as it is,
  // from one sent as an empty string. With plain strings a new name alone would look like a
  // request to clear the address.
  std::optional<std::string> name;
  std::optional<std::string> mac;
};
constexpr auto json_type(json::Tag<DevicePatchIn>) {
  return json::record<DevicePatchIn>("DevicePatchIn", field("name", &DevicePatchIn::name).defaulted(),
                                     field("mac", &DevicePatchIn::mac).defaulted());
}

struct RelaysOut {
  std::vector<engine::RelayEntry> relays;
};
constexpr auto json_type(json::Tag<RelaysOut>) {
  return json::record<RelaysOut>("RelaysOut", field("relays", &RelaysOut::relays));
}

// The target and the mode are free strings at this level, so a value the service does not know
// gets through here and has to be refused by the code that reads it. The round-trip times may be
// left out, which gives an empty map.
struct SessionIn {
  std::string device_id;
  std::string target;
  std::string mode;
  std::map<std::string, std::uint32_t> relay_rtt_ms;
};
constexpr auto json_type(json::Tag<SessionIn>) {
  using R = SessionIn;
  return json::record<R>("SessionIn", field("device_id", &R::device_id), field("target", &R::target),
                         field("mode", &R::mode), field("relay_rtt_ms", &R::relay_rtt_ms).defaulted());
}

struct PathIn {
  std::string device_id;
  std::string path;
  // Zero stands both for a time that was not sent and for one measured as zero.
  std::uint64_t connect_ms = 0;
};
constexpr auto json_type(json::Tag<PathIn>) {
  return json::record<PathIn>("PathIn", field("device_id", &PathIn::device_id), field("path", &PathIn::path),
                              field("connect_ms", &PathIn::connect_ms).defaulted());
}

/// The host's answer in "session.response".
struct ResponseIn {
  // The only field that must be sent. It starts as false, so a ResponseIn that was never filled in
  // is a refusal, not an acceptance. A host that declines need not send permissions or times.
  bool accept = false;
  PermissionMap permissions;
  std::string reason;
  std::map<std::string, std::uint32_t> relay_rtt_ms;
};
constexpr auto json_type(json::Tag<ResponseIn>) {
  using R = ResponseIn;
  return json::record<R>("ResponseIn", field("accept", &R::accept), field("permissions", &R::permissions).defaulted(),
                         field("reason", &R::reason).defaulted(), field("relay_rtt_ms", &R::relay_rtt_ms).defaulted());
}

/// The body of "srv.session_denied".
struct DeniedOut {
  std::string reason;
};
constexpr auto json_type(json::Tag<DeniedOut>) {
  return json::record<DeniedOut>("DeniedOut", field("reason", &DeniedOut::reason));
}

// ---------------------------------------------------------------------------------------------
// Account API

struct UserOut {
  std::string id;
  std::string email;
  std::string display_name;
  bool email_verified = false;
  bool two_factor = false;
};
constexpr auto json_type(json::Tag<UserOut>) {
  using R = UserOut;
  // The record's name is given separately and need not match the struct: this one is "User", and
  // TokensOut, DeviceInfo and AccountSeed likewise go by "Tokens", "Device" and "Account".
  return json::record<R>("User", field("id", &R::id), field("email", &R::email),
                         field("display_name", &R::display_name), field("email_verified", &R::email_verified),
                         field("two_factor", &R::two_factor));
}

// Either token lets its holder act for the user, which is why the record carries redact_strings.
// Keep that mark if the tokens move to another record. The user is nested as an object of its own,
// described by the overload for UserOut.
struct TokensOut {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_in = 0;
  UserOut user;
};
constexpr auto json_type(json::Tag<TokensOut>) {
  using R = TokensOut;
  return json::record<R>("Tokens", field("access_token", &R::access_token), field("refresh_token", &R::refresh_token),
                         field("expires_in", &R::expires_in), field("user", &R::user))
      .redact_strings();
}

struct ChallengeOut {
  // True from the start, so the sender fills in just the challenge. A client can tell this answer
  // from TokensOut by this member, which TokensOut does not have.
  bool two_factor_required = true;
  std::string challenge;
};
constexpr auto json_type(json::Tag<ChallengeOut>) {
  return json::record<ChallengeOut>("ChallengeOut", field("two_factor_required", &ChallengeOut::two_factor_required),
                                    field("challenge", &ChallengeOut::challenge));
}

// Carries two ids. Contacts and reports refer to a device by public_id alone, so the two must not
// be swapped when filling this in.
struct DeviceInfo {
  std::string id;
  std::string public_id;
  std::string name;
  std::string os;
  std::string version;
  bool online = false;
  // Optional, so a device without a known time is not shown with time 0, which would read as a
  // real moment. The same goes for the address below.
  std::optional<std::int64_t> last_seen;
  std::optional<std::string> mac;
};
constexpr auto json_type(json::Tag<DeviceInfo>) {
  using R = DeviceInfo;
  return json::record<R>("Device", field("id", &R::id), field("public_id", &R::public_id), field("name", &R::name),
                         field("os", &R::os), field("version", &R::version), field("online", &R::online),
                         field("last_seen", &R::last_seen), field("mac", &R::mac));
}

struct DevicesOut {
  std::vector<DeviceInfo> devices;
};
constexpr auto json_type(json::Tag<DevicesOut>) {
  return json::record<DevicesOut>("DevicesOut", field("devices", &DevicesOut::devices));
}

struct Contact {
  std::string public_id;
  std::string name;
  // No preset and an empty preset are different values: the first says nothing about permissions,
  // the second is a map that lists none.
  std::optional<PermissionMap> preset;
  std::int64_t added_at = 0;
};
constexpr auto json_type(json::Tag<Contact>) {
  using R = Contact;
  return json::record<R>("Contact", field("public_id", &R::public_id), field("name", &R::name),
                         field("preset", &R::preset), field("added_at", &R::added_at));
}

struct ContactsOut {
  std::vector<Contact> contacts;
};
constexpr auto json_type(json::Tag<ContactsOut>) {
  return json::record<ContactsOut>("ContactsOut", field("contacts", &ContactsOut::contacts));
}

// What a client may send about a contact. It has no added_at, unlike Contact, so the client has no
// way to set that time.
struct ContactIn {
  std::string public_id;
  std::optional<std::string> name;
  std::optional<PermissionMap> preset;
};
constexpr auto json_type(json::Tag<ContactIn>) {
  using R = ContactIn;
  return json::record<R>("ContactIn", field("public_id", &R::public_id), field("name", &R::name).defaulted(),
                         field("preset", &R::preset).defaulted());
}

// A stored report as it is listed. The id and the time are missing from ReportIn, so they cannot
// come from the client and have to be filled in when the report is taken.
struct Report {
  std::string id;
  std::string public_id;
  std::string reason;
  std::string details;
  std::int64_t created_at = 0;
};
constexpr auto json_type(json::Tag<Report>) {
  using R = Report;
  return json::record<R>("Report", field("id", &R::id), field("public_id", &R::public_id), field("reason", &R::reason),
                         field("details", &R::details), field("created_at", &R::created_at));
}

struct ReportsOut {
  std::vector<Report> reports;
};
constexpr auto json_type(json::Tag<ReportsOut>) {
  return json::record<ReportsOut>("ReportsOut", field("reports", &ReportsOut::reports));
}

struct ReportIn {
  std::string public_id;
  std::string reason;
  // May be left out, in which case it is empty; the public_id and the reason may not.
  std::string details;
};
constexpr auto json_type(json::Tag<ReportIn>) {
  return json::record<ReportIn>("ReportIn", field("public_id", &ReportIn::public_id),
                                field("reason", &ReportIn::reason), field("details", &ReportIn::details).defaulted());
}

// The four values main collects from the offer options, with a signature added. main refuses an
// offer without a release key, so an offer from the command line comes with the means to sign it.
struct UpdateOffer {
  std::string version;
  std::string url;
  std::string sha256;
  std::uint64_t size_bytes = 0;
  std::string signature;
};
constexpr auto json_type(json::Tag<UpdateOffer>) {
  using R = UpdateOffer;
  return json::record<R>("UpdateOffer", field("version", &R::version), field("url", &R::url),
                         field("sha256", &R::sha256), field("size_bytes", &R::size_bytes),
                         field("signature", &R::signature));
}

struct LoginIn {
  std::string email;
  std::string password;
};
// The password has a secret() mark of its own besides the record's redact_strings. Keep both when
// changing the fields.
constexpr auto json_type(json::Tag<LoginIn>) {
  return json::record<LoginIn>("LoginIn", field("email", &LoginIn::email),
                               field("password", &LoginIn::password).secret())
      .redact_strings();
}

// Answers a ChallengeOut: the client sends its challenge back with the code, which ties this
// request to the login that passed the first step.
struct SecondStepIn {
  std::string challenge;
  // A string, not a number, because leading zeros count: "012345" read as a number would become
  // 12345 and no longer be the same code.
  std::string code;
};
constexpr auto json_type(json::Tag<SecondStepIn>) {
  return json::record<SecondStepIn>("SecondStepIn", field("challenge", &SecondStepIn::challenge),
                                    field("code", &SecondStepIn::code))
      .redact_strings();
}

// Holds a lasting credential although it is a single field, hence the redaction mark.
struct RefreshIn {
  std::string refresh_token;
};
constexpr auto json_type(json::Tag<RefreshIn>) {
  return json::record<RefreshIn>("RefreshIn", field("refresh_token", &RefreshIn::refresh_token)).redact_strings();
}

struct ProfileIn {
  std::string display_name;
};
constexpr auto json_type(json::Tag<ProfileIn>) {
  return json::record<ProfileIn>("ProfileIn", field("display_name", &ProfileIn::display_name));
}

// Both are required, so a request that leaves out the current password fails while it is read.
// Comparing it with the stored one is left to the handler.
struct PasswordIn {
  std::string current_password;
  std::string new_password;
};
constexpr auto json_type(json::Tag<PasswordIn>) {
  return json::record<PasswordIn>("PasswordIn", field("current_password", &PasswordIn::current_password),
                                  field("new_password", &PasswordIn::new_password))
      .redact_strings();
}

struct TotpSetupOut {
  std::string secret;
  std::string otpauth_url;
};
constexpr auto json_type(json::Tag<TotpSetupOut>) {
  return json::record<TotpSetupOut>("TotpSetupOut", field("secret", &TotpSetupOut::secret),
                                    field("otpauth_url", &TotpSetupOut::otpauth_url));
}

// Just the code, without a challenge as in SecondStepIn. It is text for the same reason as there.
struct CodeIn {
  std::string code;
};
constexpr auto json_type(json::Tag<CodeIn>) {
  return json::record<CodeIn>("CodeIn", field("code", &CodeIn::code)).redact_strings();
}

// Neither field is defaulted, so the password or the code alone is not enough to form this
// request.
struct DisableIn {
  std::string password;
  std::string code;
};
constexpr auto json_type(json::Tag<DisableIn>) {
  return json::record<DisableIn>("DisableIn", field("password", &DisableIn::password), field("code", &DisableIn::code))
      .redact_strings();
}

// ---------------------------------------------------------------------------------------------
// Accounts file and admin endpoint

struct AccountsFile {
  std::vector<AccountSeed> accounts;
};

constexpr auto json_type(json::Tag<AccountSeed>) {
  using R = AccountSeed;
  // Only the email is required. Password and password_hash may each be left out, and this record
  // refuses neither an account with both nor one with none; the code that takes the seeds has to
  // decide. A field left out keeps the value AccountSeed starts with.
  return json::record<R>(
             "Account", field("email", &R::email), field("password", &R::password).defaulted(),
             field("password_hash", &R::password_hash).defaulted(), field("display_name", &R::display_name).defaulted(),
             field("totp_secret", &R::totp_secret).defaulted(), field("email_verified", &R::email_verified).defaulted())
      .redact_strings();
}
constexpr auto json_type(json::Tag<AccountsFile>) {
  return json::record<AccountsFile>("AccountsFile", field("accounts", &AccountsFile::accounts));
}

constexpr auto json_type(json::Tag<HttpFault>) {
  using R = HttpFault;
  // Every field is defaulted, so even an empty object can be read and gives a fault with
  // HttpFault's own starting values. A delay is not among the fields; it travels as in DelayIn.
  return json::record<R>("HttpFault", field("method", &R::method).defaulted(), field("path", &R::path).defaulted(),
                         field("status", &R::status).defaulted(), field("body", &R::body).defaulted(),
                         field("drop", &R::drop).defaulted(), field("times", &R::times).defaulted(),
                         field("hold", &R::hold).defaulted());
}

constexpr auto json_type(json::Tag<MessageAction>) {
  // The names are listed without their enumerators, so they are matched by position. They must
  // keep the order in which MessageAction declares its values: swapping two here, or inserting an
  // enumerator there, would silently give a name another meaning.
  return json::unit_enum<MessageAction>("drop", "delay", "bad_signature", "stale", "second_key");
}

constexpr auto json_type(json::Tag<MessageFault>) {
  using R = MessageFault;
  // The action has to be sent, since there is no sensible fault without one. The type, the
  // receiver and the count may be left out.
  return json::record<R>("MessageFault", field("type", &R::type).defaulted(), field("to", &R::to).defaulted(),
                         field("action", &R::action), field("times", &R::times).defaulted());
}

/// The delays of the admin endpoint's faults travel as milliseconds.
struct DelayIn {
  // A plain count, because the faults' own durations are not listed in their records. Code that
  // reads a fault has to convert this and set it separately. It is 0 when left out.
  std::uint64_t delay_ms = 0;
};
constexpr auto json_type(json::Tag<DelayIn>) {
  return json::record<DelayIn>("DelayIn", field("delay_ms", &DelayIn::delay_ms).defaulted());
}

// Only the session must be named. A reason or a receiver left out arrives as an empty string,
// which the handler has to treat as not given.
struct EndSessionIn {
  std::string session_id;
  std::string reason;
  std::string to;
};
constexpr auto json_type(json::Tag<EndSessionIn>) {
  return json::record<EndSessionIn>("EndSessionIn", field("session_id", &EndSessionIn::session_id),
                                    field("reason", &EndSessionIn::reason).defaulted(),
                                    field("to", &EndSessionIn::to).defaulted());
}

struct RelaysIn {
  // Optional around the list, so that "{}" and "{\"relays\":[]}" stay distinct: the first names no
  // list at all, the second asks for one without relays.
  std::optional<std::vector<engine::RelayInfo>> relays;
};
constexpr auto json_type(json::Tag<RelaysIn>) {
  return json::record<RelaysIn>("RelaysIn", field("relays", &RelaysIn::relays).defaulted());
}

struct ClockIn {
  // Signed, so a negative number can be read too. It is required, unlike the delay above, so an
  // empty object is an error and not a silent 0.
  std::int64_t seconds = 0;
};
constexpr auto json_type(json::Tag<ClockIn>) {
  return json::record<ClockIn>("ClockIn", field("seconds", &ClockIn::seconds));
}

constexpr auto json_type(json::Tag<DeviceView>) {
  using R = DeviceView;
  // Shows more than the account API's DeviceInfo: the owner, the key's fingerprint, and the counts
  // of heartbeats and pings, by which a test can see that a device really reported. It has no
  // last_seen.
  return json::record<R>("DeviceView", field("id", &R::id), field("public_id", &R::public_id),
                         field("user_id", &R::user_id), field("name", &R::name), field("os", &R::os),
                         field("version", &R::version), field("fingerprint", &R::fingerprint), field("mac", &R::mac),
                         field("online", &R::online), field("heartbeats", &R::heartbeats), field("pings", &R::pings));
}

constexpr auto json_type(json::Tag<SessionView>) {
  using R = SessionView;
  // Brings both ends of a session together with its state. The path and connect_ms have the names
  // under which a device reports them in PathIn.
  return json::record<R>("SessionView", field("id", &R::id), field("state", &R::state), field("viewer", &R::viewer),
                         field("host", &R::host), field("mode", &R::mode), field("reason", &R::reason),
                         field("path", &R::path), field("connect_ms", &R::connect_ms));
}

}  // namespace tw::control_plane
