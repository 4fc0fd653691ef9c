/*
 * Answers the control plane's HTTP calls and keeps the state behind them. A request goes to
 * handle, which takes the lock, sweeps out expired state, finds the route in a table, applies a
 * matching test fault, checks the bearer token where the route asks for it and runs the handler.
 * One mutex guards the shared state: public methods take it, while handlers and the methods named
 * _locked rely on their caller holding it. Time comes from now(), a clock that tests can hold or
 * move.
 */
#include "core.hpp"

#include <algorithm>
#include <array>

#include "credentials.hpp"
#include "tw/common/encoding.hpp"

namespace tw::control_plane {

namespace {

/// One call of the service. "*" in a pattern matches one path segment and becomes a parameter.
struct Route {
  std::string_view method;
  // Unused places at the end stay empty, and the first empty one marks the pattern's length.
  std::array<std::string_view, 5> pattern;
  ErrorStyle style;
  // When true, handle answers 401 before the handler runs unless the request has a live access
  // token.
  bool signed_in;
  Core::Handler handler;
};

using S = ErrorStyle;

// The engine's calls answer failures in the engine's form, the front end's in the account API's
// form, and the two calls both make in both forms.
constexpr Route kRoutes[] = {
    {"GET", {"v1", "keys"}, S::engine, false, &Core::get_keys},
    {"POST", {"v1", "devices"}, S::engine, true, &Core::enrol_device},
    {"GET", {"v1", "devices"}, S::account, true, &Core::list_devices},
    {"PATCH", {"v1", "devices", "*"}, S::both, true, &Core::patch_device},
    {"DELETE", {"v1", "devices", "*"}, S::account, true, &Core::remove_device},
    {"POST", {"v1", "devices", "*", "heartbeat"}, S::engine, true, &Core::heartbeat},
    {"GET", {"v1", "relays"}, S::engine, true, &Core::get_relays},
    {"POST", {"v1", "sessions"}, S::engine, true, &Core::open_session},
    {"GET", {"v1", "sessions", "*", "ready"}, S::engine, true, &Core::session_ready},
    {"PATCH", {"v1", "sessions", "*"}, S::engine, true, &Core::report_path},
    {"DELETE", {"v1", "sessions", "*"}, S::engine, true, &Core::close_session},
    {"POST", {"v1", "address-book"}, S::both, true, &Core::add_contact},
    {"GET", {"v1", "address-book"}, S::account, true, &Core::list_contacts},
    {"DELETE", {"v1", "address-book", "*"}, S::account, true, &Core::remove_contact},
    {"POST", {"v1", "auth", "login"}, S::account, false, &Core::login},
    {"POST", {"v1", "auth", "login", "2fa"}, S::account, false, &Core::login_second_step},
    {"POST", {"v1", "auth", "refresh"}, S::account, false, &Core::refresh},
    {"POST", {"v1", "auth", "logout"}, S::account, true, &Core::logout},
    {"GET", {"v1", "me"}, S::account, true, &Core::get_me},
    {"PATCH", {"v1", "me"}, S::account, true, &Core::patch_me},
    {"POST", {"v1", "me", "password"}, S::account, true, &Core::change_password},
    {"POST", {"v1", "me", "2fa", "setup"}, S::account, true, &Core::totp_setup},
    {"POST", {"v1", "me", "2fa", "enable"}, S::account, true, &Core::totp_enable},
    {"POST", {"v1", "me", "2fa", "disable"}, S::account, true, &Core::totp_disable},
    {"GET", {"v1", "reports"}, S::account, true, &Core::list_reports},
    {"POST", {"v1", "reports"}, S::account, true, &Core::add_report},
    {"GET", {"v1", "updates", "latest"}, S::account, true, &Core::latest_update},
};

// Looked at only when config_.test_hooks is on and no route above matched.
constexpr Route kAdminRoutes[] = {
    {"POST", {"test", "http-fault"}, S::both, false, &Core::admin_http_fault},
    {"POST", {"test", "message-fault"}, S::both, false, &Core::admin_message_fault},
    {"POST", {"test", "clear-faults"}, S::both, false, &Core::admin_clear},
    {"POST", {"test", "release-held"}, S::both, false, &Core::admin_release_held},
    {"POST", {"test", "rotate-keys"}, S::both, false, &Core::admin_rotate},
    {"POST", {"test", "end-session"}, S::both, false, &Core::admin_end_session},
    {"POST", {"test", "relays"}, S::both, false, &Core::admin_relays},
    {"POST", {"test", "clock"}, S::both, false, &Core::admin_clock},
    {"GET", {"test", "devices", "*"}, S::both, false, &Core::admin_device},
    {"GET", {"test", "sessions", "*"}, S::both, false, &Core::admin_session},
};

// Method, segment count and each fixed segment must agree. On success params holds the "*"
// segments in order: "/v1/devices/d1/heartbeat" gives {"d1"}.
bool matches(const Route& route, const HttpRequest& request, std::vector<std::string>& params) {
  if (route.method != request.method) return false;
  // A pattern with all five places filled has no empty one; find then returns end() and n is 5.
  const auto n = static_cast<std::size_t>(std::find(route.pattern.begin(), route.pattern.end(), std::string_view()) -
                                          route.pattern.begin());
  if (n != request.segments.size()) return false;
  // An earlier route may have pushed a parameter before it failed on a later segment, so each try
  // starts empty.
  params.clear();
  for (std::size_t i = 0; i < n; ++i) {
    if (route.pattern[i] == "*") {
      params.push_back(request.segments[i]);
    } else if (route.pattern[i] != request.segments[i]) {
      return false;
    }
  }
  return true;
}

// Fills in the code for a fault that sets only a status. One without its own case, such as 503,
// becomes "error".
std::string_view code_of(unsigned status) {
  switch (status) {
    case 400: return "bad_request";
    case 401: return "unauthorized";
    case 403: return "forbidden";
    case 404: return "not_found";
    case 409: return "conflict";
    case 429: return "rate_limited";
    case 500: return "internal";
    default: return "error";
  }
}

std::string_view message_of(unsigned status) {
  switch (status) {
    case 400: return "The request is not valid.";
    case 401: return "Sign in again.";
    case 403: return "That is not allowed.";
    case 404: return "That was not found.";
    case 409: return "That conflicts with the current state.";
    case 429: return "Too many attempts. Wait a minute and try again.";
    default: return "The service failed. Try again later.";
  }
}

// How long the service keeps what it no longer needs, on its own clock.
constexpr std::int64_t kSweepEvery = 60;
/// A denied or ended session stays this long, for a late report, end or look.
constexpr std::int64_t kFinishedSessionKeep = 600;
/// Longer than any session lasts: a session whose devices never ended it is forgotten then.
constexpr std::int64_t kSessionLifetime = 24 * 3600;

// Uses up one turn of a fault. A negative count is never changed, so such a fault lasts until it
// is cleared.
bool counts_down(int& times) {
  if (times == 0) return false;
  if (times > 0) --times;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Requests and answers

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    auto byte = common::hex_decode(text.substr(i + 1, 2));
    if (!byte || byte->size() != 1) return std::nullopt;
    out += static_cast<char>((*byte)[0]);
    i += 2;
  }
  return out;
}

// Splits a request target into raw path, decoded segments and decoded query. It fails if the
// target does not start with "/" or an escape is bad. A trailing slash adds no segment, but a
// doubled slash inside the path adds an empty one.
std::optional<HttpRequest> parse_target(std::string_view target) {
  if (!target.starts_with('/')) return std::nullopt;
  HttpRequest r;
  const auto q = target.find('?');
  r.path = std::string(target.substr(0, q));
  std::string_view path = std::string_view(r.path).substr(1);
  while (!path.empty()) {
    const auto slash = path.find('/');
    // Splitting comes before decoding, so an escaped slash stays inside its segment:
    // "/v1/devices/a%2Fb" has three segments, the last being "a/b".
    auto segment = percent_decode(path.substr(0, slash));
    if (!segment) return std::nullopt;
    r.segments.push_back(std::move(*segment));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (q != std::string_view::npos) {
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
      const auto amp = query.find('&');
      const std::string_view pair = query.substr(0, amp);
      const auto eq = pair.find('=');
      auto key = percent_decode(pair.substr(0, eq));
      // Only the first "=" splits the pair: "a=b=c" gives the value "b=c", and a bare "a" gives an
      // empty value.
      auto value = percent_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
      if (!key || !value) return std::nullopt;
      r.query.emplace(std::move(*key), std::move(*value));
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  return r;
}

// The engine's form has code and message at the top level, the account form has them inside
// "error". ErrorStyle::both passes both tests and writes the two side by side in one object.
HttpResponse error_response(ErrorStyle style, unsigned status, std::string_view code, std::string_view message) {
  std::string body;
  json::Writer w(body);
  w.begin_object();
  if (style != ErrorStyle::account) {
    w.key("code");
    w.string(code);
    w.key("message");
    w.string(message);
  }
  if (style != ErrorStyle::engine) {
    w.key("error");
    w.begin_object();
    w.key("code");
    w.string(code);
    w.key("message");
    w.string(message);
    w.end_object();
  }
  w.end_object();
  return HttpResponse{status, std::move(body)};
}

bool is_public_id(std::string_view text) {
  return text.size() == 9 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Strips spaces, tabs and line ends from both ends only; text made up of nothing else becomes
// empty.
std::string trimmed(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// ---------------------------------------------------------------------------------------------
// Start

Core::Core(const ServiceConfig& config, Scheduler scheduler)
    : config_(config), scheduler_(std::move(scheduler)), stun_(config.stun) {}

// Builds a ready service or returns the first account's error, in which case the half-built Core
// is destroyed.
Result<std::unique_ptr<Core>> Core::make(const ServiceConfig& config, Scheduler scheduler) {
  std::unique_ptr<Core> core(new Core(config, std::move(scheduler)));
  // Each call adds one key, so two calls fill the list of two before the first request comes in.
  core->rotate_keys_locked();
  core->rotate_keys_locked();
  std::vector<AccountSeed> seeds = config.accounts;
  if (seeds.empty()) {
    AccountSeed dev;
    dev.email = "dev@tarnwick.test";
    // The password is random on each start. It can be read back only from seeds_, since the user
    // record keeps just its hash.
    dev.password = random_token(9);
    dev.display_name = "Developer";
    seeds.push_back(std::move(dev));
  }
  for (const auto& seed : seeds) {
    if (auto r = core->add_account(seed); !r) return fail(r.error().context("account " + seed.email));
  }
  core->seeds_ = std::move(seeds);
  return core;
}

// Checks the seed again, because accounts from the configuration need not have come through
// read_accounts_file. Nothing is stored until the hashing has succeeded, so a failure leaves both
// maps as they were.
Result<void> Core::add_account(const AccountSeed& seed) {
  if (auto checked = check_account(seed); !checked) return checked;
  const std::string email = account_email(seed.email);
  if (user_by_email_.contains(email)) return fail("the email address is given twice");
  User u;
  u.id = random_uuid();
  u.email = email;
  u.display_name = seed.display_name.empty() ? email.substr(0, email.find('@')) : seed.display_name;
  u.email_verified = seed.email_verified;
  if (!seed.password_hash.empty()) {
    u.password_hash = seed.password_hash;
  } else {
    auto hash = hash_password(seed.password);
    if (!hash) return fail(hash.error());
    u.password_hash = std::move(*hash);
  }
  if (!seed.totp_secret.empty()) {
    u.totp_secret = seed.totp_secret;
    u.two_factor = true;
  }
  // This must come before the next line, which moves u away. The two maps must agree: one leads
  // from address to id, the other from id to user.
  user_by_email_.emplace(email, u.id);
  users_.emplace(u.id, std::move(u));
  return {};
}

// ---------------------------------------------------------------------------------------------
// Calls

HttpResponse Core::handle(const HttpRequest& request) {
  std::lock_guard lock(mu_);
  sweep_locked();
  std::vector<std::string> params;
  const Route* route = nullptr;
  for (const auto& r : kRoutes) {
    if (matches(r, request, params)) {
      route = &r;
      break;
    }
  }
  if (!route && config_.test_hooks) {
    for (const auto& r : kAdminRoutes) {
      if (matches(r, request, params)) {
        route = &r;
        break;
      }
    }
  }
  // With no route the kind of caller is unknown, so the error is written in both forms.
  const ErrorStyle style = route ? route->style : ErrorStyle::both;

  std::chrono::milliseconds delay{0};
  std::optional<std::uint64_t> hold;
  // Calls under "test" skip the faults. Otherwise a fault with an empty path, which matches any
  // call, could catch the very call meant to clear it.
  if (!request.segments.empty() && request.segments[0] != "test") {
    if (auto fault = take_http_fault(request)) {
      // The generation is noted now, so that a release between this answer and the later wait_held
      // is not missed.
      if (fault->hold) hold = hold_generation_;
      // A fault that has an answer of its own ends the call here: no sign-in check, no handler and
      // no change of state by the call.
      if (auto answer = fault_answer(*fault, style)) {
        answer->hold = hold;
        return std::move(*answer);
      }
      // A fault that only delays or holds lets the real call go on. Its effects happen now, and
      // just the answer comes late.
      delay = fault->delay;
    }
  }

  HttpResponse response;
  if (!route) {
    response = error_response(style, 404, "not_found", "There is no such call.");
  } else {
    Call call{request, std::move(params), {}, style};
    if (route->signed_in) {
      auto user = user_of(request);
      if (!user) {
        response = error_response(style, 401, "unauthorized", "Sign in again.");
        response.delay = delay;
        response.hold = hold;
        return response;
      }
      call.user_id = std::move(*user);
    }
    response = (this->*route->handler)(call);
  }
  response.delay = delay;
  response.hold = hold;
  return response;
}

// Finds the user behind an access token, or nothing if the header, token, expiry or user fails.
// Expiry is tested here too, because the sweep may leave an expired token in the map for a while.
std::optional<std::string> Core::user_of(const HttpRequest& request) const {
  constexpr std::string_view kBearer = "Bearer ";
  if (!request.authorization.starts_with(kBearer)) return std::nullopt;
  auto it = access_tokens_.find(std::string_view(request.authorization).substr(kBearer.size()));
  if (it == access_tokens_.end() || it->second.expires_at <= now()) return std::nullopt;
  if (!users_.contains(it->second.user_id)) return std::nullopt;
  return it->second.user_id;
}

// The oldest fault that fits wins. An empty method fits any method, and the path is a prefix of
// the raw, undecoded path, so "/v1/devices" also catches "/v1/devices/d1/heartbeat".
std::optional<HttpFault> Core::take_http_fault(const HttpRequest& request) {
  for (auto it = http_faults_.begin(); it != http_faults_.end(); ++it) {
    if (!it->method.empty() && it->method != request.method) continue;
    if (!request.path.starts_with(it->path)) continue;
    // Copied first, since the entry may be erased below. A fault with times 2 answers twice: the
    // count goes to 1, then to 0 and the entry is gone.
    HttpFault fault = *it;
    counts_down(it->times);
    if (it->times == 0) http_faults_.erase(it);
    return fault;
  }
  return std::nullopt;
}

// Drop comes before status and body. Status 0 means that the fault has no answer, and handle then
// runs the real call.
std::optional<HttpResponse> Core::fault_answer(const HttpFault& fault, ErrorStyle style) {
  HttpResponse r;
  if (fault.drop) {
    r.drop = true;
  } else if (fault.status == 0) {
    return std::nullopt;
  } else if (fault.body) {
    r = HttpResponse{fault.status, *fault.body};
    // A body that does not look like JSON is sent as a web page, as a proxy in between might do.
    if (!fault.body->starts_with('{') && !fault.body->starts_with('[')) r.content_type = "text/html";
  } else if (fault.status >= 200 && fault.status < 300) {
    // A success status without a body gets an empty answer, not an error object.
    r = HttpResponse{fault.status, {}, {}};
  } else {
    r = error_response(style, fault.status, code_of(fault.status), message_of(fault.status));
  }
  r.delay = fault.delay;
  return r;
}

// Works like take_http_fault, but type and recipient must match exactly; an empty one matches
// anything.
std::optional<MessageFault> Core::take_message_fault(std::string_view type, std::string_view to) {
  for (auto it = message_faults_.begin(); it != message_faults_.end(); ++it) {
    if (!it->type.empty() && it->type != type) continue;
    if (!it->to.empty() && it->to != to) continue;
    MessageFault fault = *it;
    counts_down(it->times);
    if (it->times == 0) message_faults_.erase(it);
    return fault;
  }
  return std::nullopt;
}

std::int64_t Core::real_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The offset is added to a held clock too, so a test can stop time and still step it forward.
std::int64_t Core::now() const { return held_at_.value_or(real_now()) + clock_offset_; }

void Core::sweep_locked() {
  const std::int64_t t = now();
  // Sweeps at most once in 60 seconds: after a sweep at 1000, a call at 1059 skips it and one at
  // 1060 runs it. The second test sweeps at once if the clock has been moved back, which would
  // otherwise stop sweeps until it caught up.
  if (t - last_sweep_ < kSweepEvery && t >= last_sweep_) return;
  last_sweep_ = t;
  const auto expired = [t](const auto& entry) { return entry.second.expires_at <= t; };
  std::erase_if(access_tokens_, expired);
  std::erase_if(refresh_tokens_, expired);
  std::erase_if(challenges_, expired);
  // Failure times are dropped from the front once they are 60 seconds old, which relies on the
  // oldest being first. Emptied entries are erased so the map does not grow with each name tried.
  for (auto it = login_failures_.begin(); it != login_failures_.end();) {
    auto& failures = it->second;
    while (!failures.empty() && failures.front() <= t - 60) failures.pop_front();
    it = failures.empty() ? login_failures_.erase(it) : std::next(it);
  }
  // A session that ended at 1000 goes in the first sweep from 1600 on. One that never finished
  // goes a day after it was created, without a message to its devices.
  std::erase_if(sessions_, [t](const auto& entry) {
    const Session& s = entry.second;
    const bool finished = s.state == SessionState::denied || s.state == SessionState::ended;
    return finished ? t - s.finished_at >= kFinishedSessionKeep : t - s.created_at >= kSessionLifetime;
  });
}

// Finished sessions must go through here: the sweep counts their keep time from finished_at.
void Core::finish(Session& s, SessionState state, std::string reason) {
  s.state = state;
  s.reason = std::move(reason);
  s.finished_at = now();
}

// ---------------------------------------------------------------------------------------------
// Test hooks

void Core::add_http_fault(HttpFault fault) {
  std::lock_guard lock(mu_);
  // A fault with times 0 must stay out of the list: take_http_fault copies an entry before it
  // looks at the count, so it would fire once.
  if (fault.times != 0) http_faults_.push_back(std::move(fault));
}

void Core::add_message_fault(MessageFault fault) {
  std::lock_guard lock(mu_);
  if (fault.times != 0) message_faults_.push_back(std::move(fault));
}

void Core::clear_faults() {
  std::lock_guard lock(mu_);
  http_faults_.clear();
  message_faults_.clear();
}

// Lets go of the answers held so far. The wakers are swapped out under the lock and run after it,
// so a waker can call back into the service.
void Core::release_held() {
  std::vector<std::function<void()>> wakers;
  {
    std::lock_guard lock(mu_);
    ++hold_generation_;
    wakers.swap(held_wakers_);
  }
  for (auto& wake : wakers) wake();
}

// Returns false if a release has come since the answer was made; the caller must then go on
// itself, as wake is not kept. On true, the next release runs wake once.
bool Core::wait_held(std::uint64_t generation, std::function<void()> wake) {
  std::lock_guard lock(mu_);
  if (generation != hold_generation_) return false;
  held_wakers_.push_back(std::move(wake));
  return true;
}

void Core::rotate_keys() {
  std::lock_guard lock(mu_);
  rotate_keys_locked();
}

void Core::rotate_keys_locked() {
  // Two keys are always listed, so devices that fetched the list before a rotation already know
  // the key that signs after it.
  if (keys_.size() == 2) keys_.erase(keys_.begin());
  auto key = crypto::SigningKey::generate();
  if (!key) std::abort();  // the system's random source failed
  keys_.push_back(SigningEntry{"k" + std::to_string(next_kid_++), std::move(*key)});
}

Result<void> Core::end_session(std::string_view session_id, std::string_view reason, std::string_view to) {
  std::lock_guard lock(mu_);
  return end_session_locked(session_id, reason, to);
}

// Ends the session for both devices, but a non-empty "to" limits the message to that one, so a
// test can leave the other uninformed. An unknown session or a device outside it fails before
// anything changes.
Result<void> Core::end_session_locked(std::string_view session_id, std::string_view reason, std::string_view to) {
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return fail("no such session");
  Session& s = it->second;
  if (!to.empty() && to != s.viewer && to != s.host) return fail("that device is not in the session");
  finish(s, SessionState::ended, std::string(reason));
  const std::string body = json::to_text(engine::Ended{std::string(reason)});
  for (const auto* device : {&s.viewer, &s.host}) {
    if (to.empty() || to == *device) send_server(*device, "srv.session_ended", s.id, body);
  }
  return {};
}

std::vector<RelayInfo> Core::relays() const {
  std::lock_guard lock(mu_);
  return relays_locked();
}

// An override that is an empty list still counts and gives no relays; only an absent one falls
// back to the configuration.
std::vector<RelayInfo> Core::relays_locked() const { return relay_override_ ? *relay_override_ : config_.relays; }

void Core::set_relays(std::optional<std::vector<RelayInfo>> relays) {
  std::lock_guard lock(mu_);
  relay_override_ = std::move(relays);
}

// Expired entries do not go at once; the next call's sweep removes them.
void Core::advance_clock(std::chrono::seconds by) {
  std::lock_guard lock(mu_);
  clock_offset_ += by.count();
}

void Core::hold_clock() {
  std::lock_guard lock(mu_);
  // A second call keeps the first held time, so it does not make the clock jump.
  if (!held_at_) held_at_ = real_now();
}

std::int64_t Core::unix_now() const {
  std::lock_guard lock(mu_);
  return now();
}

std::optional<DeviceView> Core::device(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return std::nullopt;
  return view_of(it->second);
}

// Counts what is in the maps, expired entries included until a sweep has run.
HeldCounts Core::held() const {
  std::lock_guard lock(mu_);
  return HeldCounts{sessions_.size(), access_tokens_.size(), refresh_tokens_.size(), challenges_.size(),
                    login_failures_.size()};
}

std::optional<SessionView> Core::session(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return view_of(it->second);
}

DeviceView Core::view_of(const Device& d) const {
  return DeviceView{d.id,          d.public_id, d.user_id,         d.name,       d.os,   d.version,
                    d.fingerprint, d.mac,       d.sink != nullptr, d.heartbeats, d.pings};
}

SessionView Core::view_of(const Session& s) const {
  // Indexed by the state's numeric value, so the names must stay in the order of the SessionState
  // values.
  static constexpr std::string_view kStates[] = {"requested", "ready", "denied", "ended"};
  return SessionView{
      s.id, std::string(kStates[static_cast<int>(s.state)]), s.viewer, s.host, s.mode, s.reason, s.path, s.connect_ms};
}

// The admin endpoint: the same hooks over HTTP, for tests that run the service as a process.

HttpResponse Core::admin_http_fault(const Call& c) {
  auto fault = read_body<HttpFault>(c);
  // The same body is read twice, because the delay arrives as a plain number in its own record. If
  // that second read fails, the delay is 0.
  auto delay = read_body<DelayIn>(c);
  if (!fault) return fault.error();
  fault->delay = std::chrono::milliseconds(delay ? delay->delay_ms : 0);
  if (fault->times != 0) http_faults_.push_back(std::move(*fault));
  return no_content();
}

HttpResponse Core::admin_message_fault(const Call& c) {
  auto fault = read_body<MessageFault>(c);
  auto delay = read_body<DelayIn>(c);
  if (!fault) return fault.error();
  fault->delay = std::chrono::milliseconds(delay ? delay->delay_ms : 0);
  if (fault->times != 0) message_faults_.push_back(std::move(*fault));
  return no_content();
}

HttpResponse Core::admin_clear(const Call&) {
  // Repeats clear_faults instead of calling it, since handle already holds the lock.
  http_faults_.clear();
  message_faults_.clear();
  return no_content();
}

// Called with the lock held, like every call: the wakers run after it is let go.
HttpResponse Core::admin_release_held(const Call&) {
  ++hold_generation_;
  // Shared, so that the scheduled function can be copied without copying the list of wakers.
  auto wakers = std::make_shared<std::vector<std::function<void()>>>();
  wakers->swap(held_wakers_);
  scheduler_(std::chrono::milliseconds(0), [wakers] {
    for (auto& wake : *wakers) wake();
  });
  return no_content();
}

HttpResponse Core::admin_rotate(const Call&) {
  rotate_keys_locked();
  return no_content();
}

HttpResponse Core::admin_end_session(const Call& c) {
  auto in = read_body<EndSessionIn>(c);
  if (!in) return in.error();
  if (auto r = end_session_locked(in->session_id, in->reason, in->to); !r) {
    return error_response(c.style, 404, "not_found", r.error().text());
  }
  return no_content();
}

HttpResponse Core::admin_relays(const Call& c) {
  auto in = read_body<RelaysIn>(c);
  if (!in) return in.error();
  relay_override_ = std::move(in->relays);
  return no_content();
}

HttpResponse Core::admin_clock(const Call& c) {
  auto in = read_body<ClockIn>(c);
  if (!in) return in.error();
  // Adds to the offset, so two calls with 30 seconds move the clock by 60.
  clock_offset_ += in->seconds;
  return no_content();
}

HttpResponse Core::admin_device(const Call& c) {
  // The route has one "*", so a matched call has exactly one parameter, here the device's id.
  auto it = devices_.find(c.params[0]);
  if (it == devices_.end()) return error_response(c.style, 404, "not_found", "No such device.");
  return json_response(view_of(it->second));
}

HttpResponse Core::admin_session(const Call& c) {
  auto it = sessions_.find(c.params[0]);
  if (it == sessions_.end()) return error_response(c.style, 404, "not_found", "No such session.");
  return json_response(view_of(it->second));
}

}  // namespace tw::control_plane
