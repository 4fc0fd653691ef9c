// The account API the front end calls: sign-in with optional two-step codes, rotating refresh
// tokens, the profile, devices, address book, reports and update offers.
#include <algorithm>
#include <array>
#include <charconv>

#include "core.hpp"
#include "credentials.hpp"
#include "tw/common/encoding.hpp"

namespace tw::control_plane {

namespace {

// Handles the account calls on state held in Core: users, token maps, challenges, devices and
// recent sign-in failures. Handlers that take a body parse it first and return the parse error
// before touching any state. Sign-in runs through `login`, which either issues tokens or, with
// two-step verification on, hands out a challenge that `login_second_step` redeems; `refresh`
// trades a refresh token for a new pair. All three end in `issue_tokens`, which also caps the
// tokens of a user. Codes for sign-in, enabling and disabling go through `take_code`, so they
// share one replay guard. Expiry is judged by `now()`.
constexpr std::int64_t kRefreshLifetime = 30 * 24 * 3600;
constexpr std::int64_t kChallengeLifetime = 300;
// Wrong codes one challenge survives: the fifth removes it, and the user has to start again with
// the password.
constexpr int kChallengeTries = 5;
// Failures within 60 seconds that block an address: after five, the next attempt gets 429 whatever
// its password.
constexpr std::size_t kLoginFailures = 5;
constexpr std::size_t kMinPasswordChars = 10;
/// Access and refresh tokens one user holds at most: a sign-in past it revokes the oldest.
constexpr std::size_t kTokensPerUser = 100;

// The lambda takes an unsigned char because `std::tolower` is undefined for negative values, which
// bytes above 127 can be in a plain char.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

/// Percent-encodes everything but unreserved characters (RFC 3986).
std::string uri_escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high four bits come first, then the low four: "@" is 0x40 and becomes "%40". A
      // character of several UTF-8 bytes gives one escape for each byte.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

/// Three dot-separated decimal numbers.
std::optional<std::array<std::uint32_t, 3>> parse_version(std::string_view text) {
  std::array<std::uint32_t, 3> v{};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    const std::string_view part = text.substr(0, dot);
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v[i]);
    // `from_chars` takes no sign or leading space and reports numbers beyond 32 bits; the end
    // check refuses leftovers, as in "1.2.3-rc1".
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    if (dot != std::string_view::npos) text.remove_prefix(dot + 1);
  }
  return v;
}

}  // namespace

UserOut Core::user_out(const User& u) const {
  return UserOut{u.id, u.email, u.display_name, u.email_verified, u.two_factor};
}

TokensOut Core::issue_tokens(User& u) {
  TokensOut out;
  out.access_token = random_token();
  out.refresh_token = random_token();
  out.expires_in = config_.access_ttl.count();
  out.user = user_out(u);
  access_tokens_[out.access_token] = Grant{u.id, now() + out.expires_in};
  refresh_tokens_[out.refresh_token] = Grant{u.id, now() + kRefreshLifetime};
  // Must come after the maps are filled: the pruning in `bound_tokens` drops names missing from
  // the map, and would drop the new token too.
  bound_tokens(u.access_issued, access_tokens_, out.access_token);
  bound_tokens(u.refresh_issued, refresh_tokens_, out.refresh_token);
  return out;
}

// `issued` lists one user's tokens, oldest first. Tokens erased elsewhere, by rotation or logout,
// stay listed until the list passes the limit.
void Core::bound_tokens(std::deque<std::string>& issued, std::map<std::string, Grant, std::less<>>& tokens,
                        std::string token) {
  issued.push_back(std::move(token));
  if (issued.size() <= kTokensPerUser) return;
  // Dead names go first so that they don't cost a live token its place: 101 names with 3 dead
  // shrink to 98 and nothing is revoked, while 101 live ones lose the oldest.
  std::erase_if(issued, [&](const std::string& t) { return !tokens.contains(t); });
  while (issued.size() > kTokensPerUser) {
    tokens.erase(issued.front());
    issued.pop_front();
  }
}

// The last step is kept per user, not per secret. A code that enabled two-step verification
// therefore can't also sign in, and a new secret doesn't reopen a step already used.
bool Core::take_code(User& u, const std::string& secret, std::string_view code) {
  const auto step = totp_step(secret, now(), code);
  // A code is good once: a step at or before the last one taken is refused.
  if (!step || *step <= u.last_totp_step) return false;
  u.last_totp_step = *step;
  return true;
}

HttpResponse Core::login(const Call& c) {
  auto in = read_body<LoginIn>(c);
  if (!in) return in.error();
  // The normalised address is the key for both the failure list and the user lookup, so case and
  // surrounding spaces don't split the count.
  const std::string email = lower(trimmed(in->email));
  const std::int64_t t = now();
  // An address is held only while it has failures of the last minute.
  if (auto it = login_failures_.find(email); it != login_failures_.end()) {
    // Times are appended in order, so trimming from the front is enough. A failure at 100 still
    // counts at 159 and is gone at 160.
    auto& failures = it->second;
    while (!failures.empty() && failures.front() <= t - 60) failures.pop_front();
    // Comes before the password check, so a blocked attempt is not recorded and doesn't prolong
    // the block. With failures at 0, 10, 20, 30 and 40, sign-in opens again at 60.
    if (failures.size() >= kLoginFailures) {
      return error_response(c.style, 429, "rate_limited", "Too many sign-in attempts. Wait a minute and try again.");
    }
  }
  auto id = user_by_email_.find(email);
  // The order matters: `users_.at` is reached only for a known address. An unknown address counts
  // as a failure just like a wrong password.
  if (id == user_by_email_.end() || !password_matches(users_.at(id->second).password_hash, in->password)) {
    login_failures_[email].push_back(t);
    return error_response(c.style, 401, "invalid_credentials", "The email address or the password is not right.");
  }
  login_failures_.erase(email);
  User& u = users_.at(id->second);
  // No tokens exist yet at this point; the client gets only the challenge, to be redeemed with a
  // code within 300 seconds.
  if (u.two_factor) {
    const std::string challenge = random_token();
    challenges_[challenge] = Challenge{u.id, t + kChallengeLifetime, 0};
    return json_response(ChallengeOut{true, challenge});
  }
  return json_response(issue_tokens(u));
}

HttpResponse Core::login_second_step(const Call& c) {
  auto in = read_body<SecondStepIn>(c);
  if (!in) return in.error();
  auto it = challenges_.find(in->challenge);
  // A challenge is refused from the very second it expires, and also when its user no longer
  // exists. The erase below is guarded because an unknown challenge has no entry.
  if (it == challenges_.end() || it->second.expires_at <= now() || !users_.contains(it->second.user_id)) {
    if (it != challenges_.end()) challenges_.erase(it);
    return error_response(c.style, 401, "invalid_code", "This sign-in has expired. Sign in again.");
  }
  User& u = users_.at(it->second.user_id);
  if (!take_code(u, u.totp_secret, in->code)) {
    // The count is raised before the comparison. After the fifth wrong code the entry is gone, so
    // a sixth try gets the "expired" answer above.
    if (++it->second.tries >= kChallengeTries) challenges_.erase(it);
    return error_response(c.style, 401, "invalid_code", "That code is not right.");
  }
  // Spent before the tokens are made, so one challenge yields one pair at most.
  challenges_.erase(it);
  return json_response(issue_tokens(u));
}

HttpResponse Core::refresh(const Call& c) {
  auto in = read_body<RefreshIn>(c);
  if (!in) return in.error();
  auto it = refresh_tokens_.find(in->refresh_token);
  if (it == refresh_tokens_.end() || it->second.expires_at <= now() || !users_.contains(it->second.user_id)) {
    return error_response(c.style, 401, "unauthorized", "Sign in again.");
  }
  // Rotation: the token given stops working the moment a new one is made.
  const std::string user_id = it->second.user_id;
  // Destroys the grant `it` points at, which is why the user id was copied first.
  refresh_tokens_.erase(it);
  return json_response(issue_tokens(users_.at(user_id)));
}

HttpResponse Core::logout(const Call& c) {
  auto in = read_body<RefreshIn>(c);
  if (!in) return in.error();
  auto it = refresh_tokens_.find(in->refresh_token);
  // A token that is unknown or belongs to another user is left alone, and the answer is the same
  // 204.
  if (it != refresh_tokens_.end() && it->second.user_id == c.user_id) refresh_tokens_.erase(it);
  return no_content();
}

HttpResponse Core::get_me(const Call& c) { return json_response(user_out(users_.at(c.user_id))); }

HttpResponse Core::patch_me(const Call& c) {
  auto in = read_body<ProfileIn>(c);
  if (!in) return in.error();
  std::string name = trimmed(in->display_name);
  // Measured after trimming, so a name of spaces only is refused as empty.
  if (name.empty() || char_count(name) > 64) {
    return error_response(c.style, 400, "bad_request", "A display name has 1 to 64 characters.");
  }
  User& u = users_.at(c.user_id);
  u.display_name = std::move(name);
  return json_response(user_out(u));
}

HttpResponse Core::change_password(const Call& c) {
  auto in = read_body<PasswordIn>(c);
  if (!in) return in.error();
  User& u = users_.at(c.user_id);
  if (!password_matches(u.password_hash, in->current_password)) {
    return error_response(c.style, 401, "invalid_credentials", "The current password is not right.");
  }
  if (char_count(in->new_password) < kMinPasswordChars) {
    return error_response(c.style, 400, "bad_request", "A password has at least 10 characters.");
  }
  auto hash = hash_password(in->new_password);
  // Hashing can fail; the old hash is still in place then, and the old password keeps working.
  if (!hash) return error_response(c.style, 500, "internal", "The password could not be stored.");
  u.password_hash = std::move(*hash);
  return no_content();
}

HttpResponse Core::totp_setup(const Call& c) {
  User& u = users_.at(c.user_id);
  // Kept apart from `totp_secret` until `totp_enable` sees a valid code, so an abandoned setup
  // changes nothing about sign-in. Calling setup again replaces the pending secret, and codes from
  // the earlier one stop counting.
  u.pending_totp_secret = new_totp_secret();
  TotpSetupOut out;
  out.secret = u.pending_totp_secret;
  // The authenticator app computes codes from these parameters, so they have to agree with what
  // `totp_step` accepts. The address is escaped to keep its special characters from breaking the
  // URL.
  out.otpauth_url = "otpauth://totp/Tarnwick:" + uri_escape(u.email) + "?secret=" + out.secret +
                    "&issuer=Tarnwick&algorithm=SHA1&digits=6&period=30";
  return json_response(out);
}

HttpResponse Core::totp_enable(const Call& c) {
  auto in = read_body<CodeIn>(c);
  if (!in) return in.error();
  User& u = users_.at(c.user_id);
  if (u.pending_totp_secret.empty()) {
    return error_response(c.style, 400, "bad_request", "Set up two-step verification first.");
  }
  // A wrong code leaves the pending secret in place, so the user can try again without a new
  // setup.
  if (!take_code(u, u.pending_totp_secret, in->code)) {
    return error_response(c.style, 401, "invalid_code", "That code is not right.");
  }
  // Moves the secret and empties the pending one in one step; a second call to enable then gets
  // 400 until setup is run again.
  u.totp_secret = std::exchange(u.pending_totp_secret, {});
  u.two_factor = true;
  return no_content();
}

HttpResponse Core::totp_disable(const Call& c) {
  auto in = read_body<DisableIn>(c);
  if (!in) return in.error();
  User& u = users_.at(c.user_id);
  if (!password_matches(u.password_hash, in->password)) {
    return error_response(c.style, 401, "invalid_credentials", "The password is not right.");
  }
  if (!u.two_factor) return error_response(c.style, 400, "bad_request", "Two-step verification is off.");
  // Needs a code not yet used: the one just given at sign-in is refused until the next step
  // begins.
  if (!take_code(u, u.totp_secret, in->code)) {
    return error_response(c.style, 401, "invalid_code", "That code is not right.");
  }
  u.two_factor = false;
  u.totp_secret.clear();
  return no_content();
}

// A device counts as online while it has a signaling sink attached.
DeviceInfo Core::device_info(const Device& d) const {
  return DeviceInfo{d.id, d.public_id, d.name, d.os, d.version, d.sink != nullptr, d.last_seen, d.mac};
}

HttpResponse Core::list_devices(const Call& c) {
  std::vector<const Device*> own;
  for (const auto& [id, d] : devices_) {
    if (d.user_id == c.user_id) own.push_back(&d);
  }
  // Highest `order` first. The pointers refer into `devices_`, which must not change before the
  // answer is built.
  std::sort(own.begin(), own.end(), [](const Device* a, const Device* b) { return a->order > b->order; });
  DevicesOut out;
  for (const Device* d : own) out.devices.push_back(device_info(*d));
  return json_response(out);
}

HttpResponse Core::remove_device(const Call& c) {
  Device* d = own_device(c, c.params[0]);
  if (!d) return error_response(c.style, 404, "not_found", "No such device.");
  if (d->sink) d->sink->close();
  // The index entry goes before the device, since `d` dangles once `devices_` has erased it.
  device_by_public_id_.erase(d->public_id);
  devices_.erase(d->id);
  return no_content();
}

HttpResponse Core::list_contacts(const Call& c) { return json_response(ContactsOut{users_.at(c.user_id).contacts}); }

// Taken by reference, so that the erase below changes the stored address book and not a copy.
HttpResponse Core::remove_contact(const Call& c) {
  auto& contacts = users_.at(c.user_id).contacts;
  auto it =
      std::find_if(contacts.begin(), contacts.end(), [&](const Contact& x) { return x.public_id == c.params[0]; });
  if (it == contacts.end()) return error_response(c.style, 404, "not_found", "That ID is not in the address book.");
  contacts.erase(it);
  return no_content();
}

HttpResponse Core::list_reports(const Call& c) { return json_response(ReportsOut{users_.at(c.user_id).reports}); }

HttpResponse Core::add_report(const Call& c) {
  auto in = read_body<ReportIn>(c);
  if (!in) return in.error();
  if (!is_public_id(in->public_id)) return error_response(c.style, 400, "bad_request", "An ID has 9 digits.");
  // The comparison is exact, so "Spam" with a capital is refused.
  if (in->reason != "spam" && in->reason != "scam" && in->reason != "abuse" && in->reason != "other") {
    return error_response(c.style, 400, "bad_request", "The reason is spam, scam, abuse or other.");
  }
  Report report{random_uuid(), in->public_id, in->reason, in->details, now()};
  users_.at(c.user_id).reports.push_back(report);
  return json_response(report);
}

HttpResponse Core::latest_update(const Call& c) {
  const auto& offer = config_.offer;
  const std::string_view asked = c.request.query_value("version");
  // Without a version in the query this stays 0.0.0, and any offer above that counts as newer.
  std::array<std::uint32_t, 3> running{};
  if (!asked.empty()) {
    auto v = parse_version(asked);
    // Checked before the offer is looked at, so a malformed version gets 400 even when there is
    // nothing to offer.
    if (!v) return error_response(c.style, 400, "bad_request", "The version is three numbers joined by dots.");
    running = *v;
  }
  if (!offer || !config_.release_key || c.request.query_value("platform") != "linux") return no_content();
  const auto offered = parse_version(offer->version);
  // Arrays compare number by number, so 0.10.0 is newer than 0.9.0, which a text comparison would
  // get wrong. An equal version is not offered, nor is an offer whose own version doesn't parse.
  if (!offered || *offered <= running) return no_content();
  // The updater checks this text against its built-in release key before it downloads anything.
  const std::string signed_text = config_.release_label + ":linux:" + offer->version + ":" + offer->sha256 + ":" +
                                  std::to_string(offer->size_bytes);
  // Covers the exact bytes, so the order of the fields, the colons and the decimal size must match
  // what the updater rebuilds.
  const auto signature = config_.release_key->sign(common::as_bytes(signed_text));
  return json_response(
      UpdateOffer{offer->version, offer->url, offer->sha256, offer->size_bytes, common::base64url_encode(signature)});
}

}  // namespace tw::control_plane
