// tw-session-harness: runs the host or the viewer side of a remote session from the command
// line, so that a person (or a test) can watch and drive a session between two processes.
//
//   tw-session-harness host   --data DIR --listen IP:PORT --peer IP:PORT [options]
//   tw-session-harness viewer --data DIR --bind IP:PORT --peer IP:PORT [options]
//
// Both print one line per event on standard output and take commands, one per line, on
// standard input (see `usage`). A test harness, not a product feature.

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tw/common/broken_pipes.hpp"
#include "tw/common/duration.hpp"
#include "tw/common/encoding.hpp"
#include "tw/common/endpoint_text.hpp"
#include "tw/crypto/pake.hpp"
#include "tw/crypto/random.hpp"
#include "tw/files/client.hpp"
#include "tw/files/server.hpp"
#include "tw/harness/harness_keys.hpp"
#include "tw/harness/timestamp_pattern.hpp"
#include "tw/platform/platform.hpp"
#include "tw/session/host.hpp"
#include "tw/session/viewer.hpp"
#include "tw/transport/session.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace tw;

namespace {

// Goes to standard error when the arguments do not parse or the mode is neither host nor viewer.
// Nothing ties this text to the parser, so a new option or command has to be added here by hand.
const char* kUsage = R"(usage:
  tw-session-harness host --data DIR --listen IP:PORT [--peer IP:PORT]... [--display :N]
      [--password-file FILE | --one-time] [--mode full|view] [--deny input,clipboard,files,audio,restart]
      [--allow-recording] [--lock-on-end] [--max-fps N] [--quality speed|balanced|quality]
      [--relay IP:PORT] [--no-direct] [--sessions N] [--animate] [--system-log FILE]
      [--real-system-actions] [--handshake-ms N]
    Restart and lock are only written down (to --system-log FILE, else as "system" lines) unless
    --real-system-actions asks for the real programs. A password comes from the first line of
    --password-file FILE or from $TW_HARNESS_PASSWORD, never from the command line.
    prints: ready | one-time password CODE | session accepted | chat TEXT | recording on|off |
            system COMMAND | session ended REASON | session failed ERROR
    reads:  chat TEXT | end (closes the running session's connection) | quit
  tw-session-harness viewer --data DIR --bind IP:PORT [--peer IP:PORT]... [--password-file FILE]
      [--relay IP:PORT] [--no-direct] [--frames] [--stats] [--step-ms N] [--check-solid RRGGBB]
    prints: started WxH fps=N monitors=N perms=... | failed ERROR | frame SEQ WxH key=0|1 rgb=RRGGBB |
            clipboard TEXT | monitor I W H | denied FEATURE | chat TEXT | restarting | privacy on|off |
            recording on|off | recorded FILE UNITS | ended REASON | closed code=N reason=TEXT |
            stats path=.. rtt=.. fps=.. size=.. kbps=.. | latency_us N | corrupt SEQ (with --check-solid)
    reads:  move X Y | button B down|up | wheel DX DY | key SCAN EXT down|up | text TEXT | clipboard TEXT |
            chat TEXT | monitor N | quality PRESET FPS | privacy on|off | restart | record FILE | stop-record |
            keyframe | stat PATH (prints file PATH SIZE or files-error TEXT) | leave
)";

// Options with a value keep every occurrence in command-line order: after `--peer A --peer B`,
// value("peer") gives B, the last one, and all("peer") gives both. Flags are stored as bare names
// without the leading dashes.
struct Args {
  std::string mode;
  std::map<std::string, std::vector<std::string>> values;
  std::vector<std::string> flags;

  bool flag(const std::string& name) const { return std::find(flags.begin(), flags.end(), name) != flags.end(); }
  std::optional<std::string> value(const std::string& name) const {
    auto it = values.find(name);
    if (it == values.end() || it->second.empty()) return std::nullopt;
    return it->second.back();
  }
  std::vector<std::string> all(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? std::vector<std::string>{} : it->second;
  }
};

// Names in this list take no argument. parse_args treats other names, apart from the refused ones,
// as options with a value, so a new switch that is missing here would swallow the argument after
// it.
const std::vector<std::string> kFlags = {"one-time", "allow-recording", "lock-on-end", "no-direct",
                                         "animate",  "frames",          "stats",       "real-system-actions"};
// Refused: a password on the command line is visible to every user of the machine (ps).
const std::vector<std::string> kRefused = {"password"};

// Gives nothing for a missing mode, a word without leading dashes, a refused name, or an option
// whose value is missing at the end of the line; main then prints the usage. An unknown name is
// not an error: it is stored with its value like the rest.
std::optional<Args> parse_args(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  Args a;
  a.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (!arg.starts_with("--")) return std::nullopt;
    arg = arg.substr(2);
    // Tested before the value branch below, so that a refused name ends parsing instead of being
    // stored as an ordinary option.
    if (std::find(kRefused.begin(), kRefused.end(), arg) != kRefused.end()) return std::nullopt;
    if (std::find(kFlags.begin(), kFlags.end(), arg) != kFlags.end()) {
      a.flags.push_back(arg);
    } else if (i + 1 < argc) {
      // The increment consumes the value, so the loop goes on with the argument after it: in `host
      // --data d --stats`, index 2 takes index 3 as its value and the next pass looks at index 4.
      a.values[arg].push_back(argv[++i]);
    } else {
      return std::nullopt;
    }
  }
  return a;
}

std::optional<asio::ip::udp::endpoint> parse_endpoint(const std::string& text) {
  return common::parse_endpoint<asio::ip::udp::endpoint>(text);
}

/// One line on standard output, whole, even with several writers.
void say(const std::string& line) {
  // A function-local static gives all callers in the process the same lock; without it the text of
  // one thread could land between another's text and its line break.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Standard output is fully buffered when it is a pipe, so without a flush per line a program
  // waiting for "ready" would not see it in time.
  std::fflush(stdout);
}

/// Texts travel on one line: line breaks and backslashes escaped.
std::string one_line(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      // Backslashes need escaping too, or unescape could not tell a typed backslash followed by
      // the letter n from a line break.
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

// Reverses one_line: the four characters `a\nb` become a, a line break and b. After a backslash, a
// character other than n stands for itself, and a lone backslash at the very end is kept.
std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      ++i;
      out += text[i] == 'n' ? '\n' : text[i];
    } else {
      out += text[i];
    }
  }
  return out;
}

/// Standard input, line by line, handed to the io_context's thread.
class LineReader {
public:
  explicit LineReader(asio::io_context& io) {
    // Unbounded, so that lines typed while no coroutine is receiving are queued rather than
    // holding up the reader thread.
    auto ch = async::make_channel<std::string>(async::kUnbounded);
    lines_ = std::move(ch.second);
    // Reading blocks, so it needs a thread outside the io_context. The thread owns the sending end
    // and has no pointer to this object, which may therefore be destroyed while getline still
    // waits.
    thread_ = std::thread([tx = std::move(ch.first)]() mutable {
      std::string line;
      while (std::getline(std::cin, line)) {
        if (tx.try_send(line) == async::TrySend::closed) break;
      }
    });
    thread_.detach();  // blocked in a read of standard input; it ends with the process
    (void)io;
  }
  async::Receiver<std::string>& lines() { return lines_; }

private:
  async::Receiver<std::string> lines_;
  std::thread thread_;
};

// Splits at the first space only: `chat hello  there` gives "chat" and "hello  there" with its
// inner spacing intact. A line without a space is a command with an empty rest.
std::pair<std::string, std::string> split_command(const std::string& line) {
  const auto space = line.find(' ');
  if (space == std::string::npos) return {line, {}};
  return {line.substr(0, space), line.substr(space + 1)};
}

// Splits at runs of whitespace, so unlike split_command it does not preserve spacing. The viewer
// takes its numeric and on/off arguments from here, and free text from the unsplit rest.
std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// Each end gets its own signing key and the other end's public key: the host signs with the host
// key and expects the viewer's. This works without a key exchange because both load their keys
// from the same data folder. Addresses that do not parse are skipped, leaving the corresponding
// option as it was.
transport::TransportOptions transport_options(const harness::HarnessKeys& keys, proto::Role role, const Args& args,
                                              const std::string& bind_key) {
  const auto sid = proto::parse_session_uuid(harness::kSessionUuid).value();
  const auto& peer_key = role == proto::Role::host ? keys.viewer->public_key() : keys.host->public_key();
  auto options =
      transport::TransportOptions::make(role == proto::Role::host ? keys.host : keys.viewer, role, sid, peer_key);
  if (auto b = args.value(bind_key)) {
    if (auto e = parse_endpoint(*b)) options.bind = *e;
  }
  options.allow_direct = !args.flag("no-direct");
  options.loopback_candidates = true;
  for (const auto& r : args.all("relay")) {
    if (auto e = parse_endpoint(r)) {
      transport::RelayTarget target;
      target.udp = *e;
      options.relays.push_back(target);
      // The first relay that parses also becomes the initial one; later ones only join the list.
      if (!options.initial_relay) options.initial_relay = target;
    }
  }
  // Completes the allow_direct setting above: the one switch both turns direct paths off and asks
  // for the relay at once.
  if (args.flag("no-direct")) options.relay_now = true;
  // Adds lines starting with "path" to the output of both modes, beside those their own code
  // prints.
  options.on_path_event = [](const transport::PathEvent& e) { say("path " + e.line()); };
  return options;
}

std::vector<asio::ip::udp::endpoint> peers_of(const Args& args) {
  std::vector<asio::ip::udp::endpoint> out;
  for (const auto& p : args.all("peer")) {
    if (auto e = parse_endpoint(p)) out.push_back(*e);
  }
  return out;
}

/// One end's transport, bound where `bind_key` says, with the peers' addresses already given.
/// `bind_key` is taken by value: callers pass a temporary, and the coroutine runs only when
/// awaited, after that temporary is gone.
asio::awaitable<Result<std::unique_ptr<transport::TransportSession>>> open_transport(const harness::HarnessKeys& keys,
                                                                                     proto::Role role, const Args& args,
                                                                                     std::string bind_key) {
  // The keys and args parameters remain references, so the caller must keep both alive until its
  // co_await returns. run_host and run_viewer hold the keys in their own coroutine frames, and
  // main holds the arguments.
  auto executor = co_await asio::this_coro::executor;
  auto options = transport_options(keys, role, args, bind_key);
  auto ts = co_await transport::TransportSession::bind(executor, std::move(options));
  if (ts) {
    const auto peers = peers_of(args);
    (*ts)->add_remote_candidates(peers);
  }
  co_return ts;
}

// ---------------------------------------------------------------------------------------------
// Host

/// Runs the restart and lock programs only on paper: each command line goes to a file, or
/// without one to standard output as "system COMMAND".
class LoggingRunner final : public input::CommandRunner {
public:
  explicit LoggingRunner(std::optional<std::string> path) : path_(std::move(path)) {}
  Result<int> run(const std::vector<std::string>& argv) override {
    std::string line;
    // Joined with single spaces and without quoting, so the line is for reading: the arguments "a"
    // and "b c" look the same as "a", "b" and "c".
    for (std::size_t i = 0; i < argv.size(); ++i) line += (i ? " " : "") + argv[i];
    if (path_) {
      // The stream is a temporary: each call opens the file, appends one line and closes it again,
      // so the line is written out by the time run returns and earlier lines are kept.
      std::ofstream(*path_, std::ios::app) << line << "\n";
    } else {
      say("system " + line);
    }
    // Zero is the customary exit status of a program that succeeded, so the caller sees success
    // although nothing ran.
    return 0;
  }
  /// Questions before an action (may this user restart?) are answered yes, and not logged.
  Result<std::string> output(const std::vector<std::string>&) override { return std::string("s \"yes\"\n"); }

private:
  std::optional<std::string> path_;
};

/// The password of this side: the first line of --password-file, else $TW_HARNESS_PASSWORD.
Result<std::optional<std::string>> password_of(const Args& args) {
  if (auto file = args.value("password-file")) {
    std::ifstream in(*file);
    std::string line;
    // Once a file is named, failing to open it or finding it empty is an error; the environment
    // variable is not tried in its place.
    if (!in || !std::getline(in, line)) return fail("cannot read the password file " + *file);
    return std::optional<std::string>(line);
  }
  if (const char* env = std::getenv("TW_HARNESS_PASSWORD"); env != nullptr && *env != '\0') {
    return std::optional<std::string>(env);
  }
  // Success with nothing inside means that no password was configured, which callers can tell
  // apart from a failed read.
  return std::optional<std::string>();
}

// Sets up keys, platform, password and permissions once, then serves viewers one after another.
// The result becomes the exit code: 1 when setup or accepting fails, 0 when the requested number
// of sessions is done. A session that fails is reported and does not end the host.
asio::awaitable<int> run_host(const Args& args, LineReader& input) {
  auto executor = co_await asio::this_coro::executor;
  const auto data = args.value("data").value_or(".tw-harness");
  auto keys = harness::load_or_create_keys(data);
  if (!keys) {
    say("error " + keys.error().text());
    co_return 1;
  }
  platform::LinuxPlatformOptions popts;
  popts.display = args.value("display").value_or("");
  // A viewer may ask for a restart: this machine restarts only when that is asked for.
  if (!args.flag("real-system-actions")) popts.runner = std::make_shared<LoggingRunner>(args.value("system-log"));
  auto platform = platform::new_linux_platform(popts);

  // Held in this coroutine's frame so that drawing goes on across all sessions; destroying the
  // drawer stops it.
  std::unique_ptr<harness::PatternDrawer> drawer;
  if (args.flag("animate")) {
    // At 30 frames a second pictures are about 33 ms apart, so redrawing every 5 ms leaves a
    // recent time on the screen for each capture. If the drawer cannot start, the host runs on
    // without the pattern.
    auto d = harness::PatternDrawer::start(popts.display, 5ms);
    if (d) drawer = std::move(*d);
  }

  // Created outside the session loop and given to each session's verifier, so that its state
  // carries over from one viewer to the next; a limiter per session would start afresh with each
  // connection.
  auto limiter = std::make_shared<crypto::LoginLimiter>();
  std::optional<crypto::PasswordRecord> record;
  auto given = password_of(args);
  if (!given) {
    say("error " + given.error().text());
    co_return 1;
  }
  std::optional<std::string> password = *given;
  // The generated code takes the place of a password from the file or the environment. password_of
  // has already run by now, so an unreadable password file ends the host even with this flag.
  if (args.flag("one-time")) {
    auto code = crypto::random_code(8);
    if (!code) {
      say("error " + code.error().text());
      co_return 1;
    }
    password = *code;
    say("one-time password " + *code);
  }
  if (password) {
    // Registered once, before the first viewer connects; each session's verifier gets a copy of
    // the same record rather than the password text.
    auto r = crypto::register_password(common::as_bytes(*password));
    if (!r) {
      say("error " + r.error().text());
      co_return 1;
    }
    record = std::move(*r);
  }

  // All six start as granted and --deny takes them away: `--deny input,files` clears two and
  // leaves four. The option may be repeated, and the lists add up. Names not tested below have no
  // effect, and that includes "screen".
  session::Permissions permissions{true, true, true, true, true, true};
  for (const auto& list : args.all("deny")) {
    std::istringstream in(list);
    std::string name;
    while (std::getline(in, name, ',')) {
      if (name == "input") permissions.input = false;
      if (name == "clipboard") permissions.clipboard = false;
      if (name == "files") permissions.files = false;
      if (name == "audio") permissions.audio = false;
      if (name == "restart") permissions.restart = false;
    }
  }
  // One record for the whole run, shared by every session. A new one per session would forget the
  // tickets that earlier sessions had used.
  auto used = std::make_shared<session::UsedTickets>();
  auto files = std::make_shared<files::ServerConfig>();
  files->data_dir = data;
  const auto issuer = keys->issuer();
  // Zero, the default, sets no limit: the loop below then runs until accepting fails or the
  // process ends.
  const int sessions = std::stoi(args.value("sessions").value_or("0"));

  // The host user's chat goes to the running session, if any; "end" closes its connection as
  // the engine does when the host user ends a session.
  auto chat_slot = std::make_shared<std::optional<async::Sender<std::string>>>();
  // The command coroutine outlives single sessions, so it reaches the running one through this
  // slot and chat_slot. The loop below fills both for each session and empties them afterwards; in
  // between, `chat` and `end` find nothing and are ignored.
  auto current = std::make_shared<std::shared_ptr<transport::Connection>>();
  auto quit = std::make_shared<bool>(false);
  asio::co_spawn(
      executor,
      [&input, chat_slot, current, quit]() -> asio::awaitable<void> {
        for (;;) {
          auto line = co_await input.lines().recv();
          // Only the commands stop here; the session loop is a coroutine of its own and goes on
          // serving viewers.
          if (!line) co_return;
          const auto parts = split_command(*line);
          const std::string& command = parts.first;
          const std::string& rest = parts.second;
          if (command == "chat" && *chat_slot) {
            (void)(*chat_slot)->try_send(unescape(rest));
          } else if (command == "end" && *current) {
            (*current)->close(0, "session ended");
          } else if (command == "quit") {
            *quit = true;
            std::fflush(stdout);
            // Ends the process from inside this coroutine, with no destructors or exit handlers
            // run, so main never gets to compute an exit code. _Exit need not flush open streams,
            // hence the flush just before.
            std::_Exit(0);
          }
        }
      },
      asio::detached);

  // One transport serves every session in turn: its endpoint accepts one viewer after another.
  auto ts = co_await open_transport(*keys, proto::Role::host, args, "listen");
  if (!ts) {
    say("error " + ts.error().text());
    co_return 1;
  }
  // Counts accepted connections, not successful sessions: the `continue` after a media failure
  // still advances n. With `--sessions 2`, one media failure and one finished session end the
  // loop.
  for (int n = 0; sessions == 0 || n < sessions; ++n) {
    say("ready");
    auto conn = co_await (*ts)->accept();
    // A failed accept ends the host, whereas failures reported further down cost just the one
    // session.
    if (!conn) {
      say("error " + conn.error().text());
      co_return 1;
    }
    // Opened anew for each viewer and only after accepting, so a failure here closes that one
    // connection and the host announces itself ready again.
    auto media = platform->open_host_media();
    if (!media) {
      say("session failed " + media.error().text());
      (*conn)->close(0, "session ended");
      continue;
    }
    say("session accepted");
    *current = *conn;
    // The viewer issues its ticket with the control-plane key from the shared data folder, and
    // this issuer is built from the same key, so issuer.keys() fits that ticket. With different
    // data folders the two would not match.
    auto config = session::default_host_config(harness::kSessionUuid,
                                               proto::device_fingerprint(keys->host->public_key()), issuer.keys());
    if (record) config.password = crypto::PasswordVerifier{*record, limiter};
    config.used_tickets = used;
    config.mode = args.value("mode").value_or("full");
    config.permissions = permissions;
    config.privacy = platform->privacy_control();
    config.system_actions = platform->system_actions();
    config.on_chat = [](std::string text) { say("chat " + one_line(text)); };
    config.on_recording = [](bool on) { say(std::string("recording ") + (on ? "on" : "off")); };
    // A channel per session: the command coroutine gets the sending end through chat_slot and the
    // session gets the receiving end, so text typed for one viewer cannot turn up in the next
    // viewer's session.
    auto chat = async::make_channel<std::string>(async::kUnbounded);
    *chat_slot = std::move(chat.first);
    config.local_chat = std::move(chat.second);
    config.lock_on_end = args.flag("lock-on-end");
    config.allow_recording = args.flag("allow-recording");
    config.max_fps = static_cast<std::uint32_t>(std::stoul(args.value("max-fps").value_or("30")));
    config.quality = session::preset_from_text(args.value("quality").value_or("balanced"));
    if (auto ms = args.value("handshake-ms")) config.handshake_timeout = std::chrono::milliseconds(std::stoi(*ms));
    config.files = files;
    // The media is handed over and not touched again here. The connection stays available in conn
    // because the failure branch below still has to close it.
    auto outcome = co_await session::host_session(std::move(config), *conn, std::move(*media));
    chat_slot->reset();
    current->reset();
    if (outcome) {
      say("session ended " + outcome->reason);
    } else {
      say("session failed " + outcome.error().text());
      (*conn)->close(0, "session ended");
    }
    // Let the close reach the viewer before the endpoint goes.
    asio::steady_timer t(executor, 100ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return 0;
}

// ---------------------------------------------------------------------------------------------
// Viewer

std::string hex_rgb(const common::Picture& p, std::size_t x, std::size_t y) {
  // An empty picture has no pixel to read, and with a zero size the unsigned `width - 1` below
  // would wrap round to a huge index.
  if (p.width == 0 || p.height == 0) return "000000";
  x = std::min(x, p.width - 1);
  y = std::min(y, p.height - 1);
  // Rows are packed without padding, four bytes a pixel in the order blue, green, red. In a
  // picture 100 wide, pixel (3, 2) starts at byte (2 * 100 + 3) * 4 = 812. The format call below
  // takes px[2] first so that the text reads RRGGBB.
  const std::uint8_t* px = p.data.data() + (y * p.width + x) * 4;
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02x%02x%02x", px[2], px[1], px[0]);
  return buf;
}

// The frame and byte totals only grow; the stats coroutine subtracts its previous reading to get
// figures per interval. Width and height describe the latest picture.
struct ViewerFigures {
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint32_t> width{0};
  std::atomic<std::uint32_t> height{0};
};

/// Counts what the session receives and writes recordings.
class HarnessSink final : public session::FrameSink {
public:
  HarnessSink(std::shared_ptr<ViewerFigures> figures, bool print_frames, std::optional<std::uint32_t> solid)
      : figures_(std::move(figures)), print_(print_frames), solid_(solid) {}
  void on_frame(const std::string&, const session::ViewerFrame& f) override {
    figures_->frames.fetch_add(1);
    const common::Picture& picture = *f.picture;
    figures_->width = static_cast<std::uint32_t>(picture.width);
    figures_->height = static_cast<std::uint32_t>(picture.height);
    if (print_) {
      say("frame " + std::to_string(f.seq) + " " + std::to_string(picture.width) + "x" +
          std::to_string(picture.height) + " key=" + (f.keyframe ? "1" : "0") +
          " rgb=" + hex_rgb(picture, picture.width / 2, picture.height / 2));
    }
    // Tried on every picture, whether or not frames are printed. A picture without a clean pattern
    // gives no value and no latency line.
    if (auto t = harness::read_pattern(picture.data, picture.width, picture.height, picture.width * 4)) {
      const auto now = harness::now_us();
      // A drawing time later than now would wrap round in the unsigned subtraction, so it is
      // dropped. Drawn at 1,000,000 and read at 1,042,000 prints latency_us 42000. The figure has
      // a meaning only when both ends share one machine's steady clock.
      if (now >= *t && print_) say("latency_us " + std::to_string(now - *t));
    }
    // Printed even without --frames, so a check for broken pictures does not need a line per
    // frame.
    if (solid_ && !matches_solid(picture)) say("corrupt " + std::to_string(f.seq));
  }
  void on_end(const std::string&) override {}

private:
  // Below the time-stamp picture the host shows one colour; a picture decoded from a broken
  // reference shows blocks of other colours there.
  bool matches_solid(const common::Picture& p) const {
    // The pattern is 192 pixels high, so sampling starts at row 224 and leaves a 32-pixel margin
    // below the pattern's edges.
    const std::size_t top = harness::kPatternHeight + 32;
    // Pictures of at most 240 rows or fewer than 32 columns leave too little to sample and count
    // as matching.
    if (p.height <= top + 16 || p.width < 32) return true;
    // Samples a grid of 8 by 6 points that stays 8 pixels inside the left, right and bottom edges.
    // At 1920x1080, x runs from 8 to 8 + 1904 = 1912 and y from 224 to 224 + 848 = 1072.
    for (int gy = 0; gy < 6; ++gy) {
      for (int gx = 0; gx < 8; ++gx) {
        const std::size_t x = 8 + (p.width - 16) * gx / 7;
        const std::size_t y = top + (p.height - top - 8) * gy / 5;
        const std::uint8_t* px = p.data.data() + (y * p.width + x) * 4;
        // The wanted colour is 0xRRGGBB while the picture stores blue first, so the lowest byte
        // goes to index 0.
        const int want[3] = {int(*solid_ & 0xFF), int((*solid_ >> 8) & 0xFF), int((*solid_ >> 16) & 0xFF)};
        for (int c = 0; c < 3; ++c) {
          // Lossy coding shifts colours slightly, so each channel may be off by up to 40: a wanted
          // 128 accepts 88 to 168. A single channel outside that range at one point is enough to
          // reject the picture.
          if (std::abs(int(px[c]) - want[c]) > 40) return false;
        }
      }
    }
    return true;
  }

  std::shared_ptr<ViewerFigures> figures_;
  bool print_;
  std::optional<std::uint32_t> solid_;
};

std::string event_line(const session::SessionEvent& e) {
  using E = session::SessionEvent;
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        // Clipboard and chat texts can contain line breaks, so both are escaped to keep one event
        // on one line.
        if constexpr (std::is_same_v<V, E::Clipboard>) return "clipboard " + one_line(v.text);
        if constexpr (std::is_same_v<V, E::MonitorChanged>)
          return "monitor " + std::to_string(v.monitor) + " " + std::to_string(v.width) + " " +
                 std::to_string(v.height);
        if constexpr (std::is_same_v<V, E::Denied>) return "denied " + v.feature;
        if constexpr (std::is_same_v<V, E::Chat>) return "chat " + one_line(v.text);
        if constexpr (std::is_same_v<V, E::Restarting>) return "restarting";
        if constexpr (std::is_same_v<V, E::PrivacyChanged>) return std::string("privacy ") + (v.on ? "on" : "off");
        if constexpr (std::is_same_v<V, E::RecordingChanged>) return std::string("recording ") + (v.on ? "on" : "off");
        if constexpr (std::is_same_v<V, E::Ended>) return "ended " + v.reason;
        // Reached for event types that none of the tests above name. Each instantiation keeps just
        // the return that fits its type, so an event type added later prints "?" until it gets a
        // branch here.
        return "?";
      },
      e.value);
}

// The names come out in the fixed order of the calls below, for instance "screen,files" when just
// those two are on; the text is empty when nothing is granted.
std::string perms_text(const session::Permissions& p) {
  std::string out;
  auto add = [&](bool on, const char* name) {
    if (!on) return;
    if (!out.empty()) out += ",";
    out += name;
  };
  add(p.screen, "screen");
  add(p.input, "input");
  add(p.clipboard, "clipboard");
  add(p.files, "files");
  add(p.audio, "audio");
  add(p.restart, "restart");
  return out;
}

/// Writes the recorded access units of a session to an Annex-B file.
asio::awaitable<void> record_units(async::Receiver<session::RecordedUnit> units, std::string path,
                                   std::shared_ptr<ViewerFigures> figures) {
  // Opening the file empties an existing one of that name, even if no unit ever arrives.
  std::ofstream out(path, std::ios::binary);
  std::uint64_t count = 0;
  bool started = false;
  for (;;) {
    auto unit = co_await units.recv();
    // The end of the channel is the only way out of the loop, so the file is closed and reported
    // once no more units can come.
    if (!unit) break;
    // Counted before the keyframe test, so units that are skipped at the start still show in the
    // kbps figure although they are absent from the file and from the printed count.
    figures->bytes.fetch_add(unit->data.size());
    // A recording starts at a keyframe so that it decodes on its own.
    if (!started && !unit->keyframe) continue;
    started = true;
    out.write(reinterpret_cast<const char*>(unit->data.data()), static_cast<std::streamsize>(unit->data.size()));
    ++count;
  }
  // Closed before the line is printed, so that whoever waits for "recorded" does not find data
  // still sitting in the stream's buffer.
  out.close();
  say("recorded " + path + " " + std::to_string(count));
}

// Connects and starts the session, then leaves frames, byte counting, statistics and commands to
// coroutines of their own while this one prints events until the end. Exit codes: 1 when the keys
// cannot be loaded, 2 for other failures before the session is started, 3 when starting it fails,
// 0 afterwards.
asio::awaitable<int> run_viewer(const Args& args, LineReader& input) {
  auto executor = co_await asio::this_coro::executor;
  const auto data = args.value("data").value_or(".tw-harness");
  auto keys = harness::load_or_create_keys(data);
  if (!keys) {
    say("error " + keys.error().text());
    co_return 1;
  }
  auto ts = co_await open_transport(*keys, proto::Role::viewer, args, "bind");
  if (!ts) {
    say("failed " + ts.error().text());
    co_return 2;
  }
  auto conn = co_await (*ts)->connect();
  if (!conn) {
    say("failed " + conn.error().text());
    co_return 2;
  }
  auto decoder = codec::open_h264_decoder();
  if (!decoder) {
    say("failed " + decoder.error().text());
    co_return 2;
  }
  // The session is given the sending ends of both channels; the receiving ends stay here for
  // forward_frames and for the event loop at the bottom.
  auto frames = async::make_channel<session::ViewerFrame>(session::kFrameChannelSize);
  auto events = async::make_channel<session::SessionEvent>(session::kEventChannelSize);
  session::ViewerConfig config;
  // The random part gives each run its own ticket id, which matters because the host keeps a
  // record of used tickets across sessions. If no random code can be had, the id is "harness-0".
  auto jti = crypto::random_code(16);
  config.ticket = keys->issuer().issue(control_plane::TicketIssuer::claims_for(
      harness::kSessionUuid, keys->viewer->public_key(), keys->host->public_key(), "harness-" + jti.value_or("0")));
  config.session_id = harness::kSessionUuid;
  auto password = password_of(args);
  if (!password) {
    say("failed " + password.error().text());
    co_return 2;
  }
  config.password = *password;
  if (auto ms = args.value("step-ms")) config.step_timeout = std::chrono::milliseconds(std::stoi(*ms));
  auto started = co_await session::ViewerSession::start(*conn, config, std::move(*decoder), std::move(frames.first),
                                                        std::move(events.first));
  if (!started) {
    say("failed " + started.error().text());
    (*conn)->close(0, "viewer left");
    co_return 3;
  }
  auto session = *started;
  say("started " + std::to_string(session->width()) + "x" + std::to_string(session->height()) +
      " fps=" + std::to_string(session->fps()) + " monitors=" + std::to_string(session->monitors().size()) +
      " perms=" + perms_text(session->permissions()));

  auto figures = std::make_shared<ViewerFigures>();
  std::optional<std::uint32_t> solid;
  // Parsed in base 16: "336699" becomes 0x336699, with red in the high byte as matches_solid
  // expects.
  if (auto rgb = args.value("check-solid")) solid = static_cast<std::uint32_t>(std::stoul(*rgb, nullptr, 16));
  auto sink = std::make_shared<HarnessSink>(figures, args.flag("frames"), solid);
  asio::co_spawn(executor, session::forward_frames(std::move(frames.second), sink, harness::kSessionUuid),
                 asio::detached);

  // A tap that only counts (bytes per second) until a recording replaces it.
  auto counting = async::make_channel<session::RecordedUnit>(async::kUnbounded);
  session->record_to(std::move(counting.first));
  // Takes its data as parameters because those are copied or moved into the coroutine frame.
  // Captures would stay in the lambda object, which can be gone while the detached coroutine still
  // runs.
  auto count_units = [](async::Receiver<session::RecordedUnit> units,
                        std::shared_ptr<ViewerFigures> f) -> asio::awaitable<void> {
    for (;;) {
      auto unit = co_await units.recv();
      if (!unit) co_return;
      f->bytes.fetch_add(unit->data.size());
    }
  };
  asio::co_spawn(executor, count_units(std::move(counting.second), figures), asio::detached);

  // A plain bool is enough because one thread runs all these coroutines. It is shared because the
  // detached stats coroutine may still look at it after run_viewer has returned.
  auto done = std::make_shared<bool>(false);
  if (args.flag("stats")) {
    auto stats = [](std::shared_ptr<session::ViewerSession> s, transport::TransportSession* t,
                    std::shared_ptr<ViewerFigures> f, std::shared_ptr<bool> done) -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      std::uint64_t frames = 0;
      std::uint64_t bytes = 0;
      while (!*done) {
        timer.expires_after(1s);
        co_await timer.async_wait(asio::use_awaitable);
        // Tested again because the session may have ended during the wait. The transport behind t
        // belongs to run_viewer, so it must not be used once done is set.
        if (*done) break;
        const auto status = t->path_status();
        const auto rtt = s->connection()->stats().smoothed_rtt;
        const auto now_frames = f->frames.load();
        const auto now_bytes = f->bytes.load();
        // Only relay paths tell UDP from TCP; a category that is none of the three prints "none".
        std::string path = status.category == transport::PathCategory::lan      ? "lan"
                           : status.category == transport::PathCategory::direct ? "direct"
                           : status.category == transport::PathCategory::relay
                               ? (status.over_tcp ? "relay-tcp" : "relay-udp")
                               : "none";
        if (status.remote)
          path += "(" + status.remote->address().to_string() + ":" + std::to_string(status.remote->port()) + ")";
        // The differences count as figures per second because the timer waits one second; the real
        // interval is not measured. Going from 300 to 330 frames prints fps=30, and 250,000 more
        // bytes give 250,000 * 8 / 1000 = 2000 kbps.
        say("stats path=" + path + " rtt=" + common::format_duration(rtt) +
            " fps=" + std::to_string(now_frames - frames) + " size=" + std::to_string(f->width.load()) + "x" +
            std::to_string(f->height.load()) + " kbps=" + std::to_string((now_bytes - bytes) * 8 / 1000));
        frames = now_frames;
        bytes = now_bytes;
      }
    };
    asio::co_spawn(executor, stats(session, ts->get(), figures, done), asio::detached);
  }

  // Commands from standard input.
  auto leave_now = std::make_shared<bool>(false);
  // Parameters instead of captures, for the same reason as in count_units. The reader is passed by
  // reference, which holds because main keeps it until the process ends.
  auto commands = [](std::shared_ptr<session::ViewerSession> s, LineReader& in, std::shared_ptr<ViewerFigures> f,
                     std::shared_ptr<bool> leave_now) -> asio::awaitable<void> {
    using session::InputEvent;
    using session::ViewerMsg;
    for (;;) {
      auto line = co_await in.lines().recv();
      // Ends the commands only; the session continues until an event or the closing of the event
      // channel ends it.
      if (!line) co_return;
      const auto parts = split_command(*line);
      const std::string& command = parts.first;
      const std::string& rest = parts.second;
      const auto w = words(rest);
      // Missing words read as an empty text and, in num below, as 0: `wheel` alone sends a
      // movement of 0, 0, and `button 1` without a state counts as up.
      auto word = [&](std::size_t i) { return i < w.size() ? w[i] : std::string(); };
      auto num = [&](std::size_t i) { return i < w.size() ? std::stol(w[i]) : 0L; };
      // Commands that become a session message fill this and are sent in one place after the
      // chain; the others act directly and leave it empty.
      std::optional<ViewerMsg> msg;
      if (command == "move") {
        (void)s->send_input(
            InputEvent{InputEvent::MouseMove{static_cast<std::uint16_t>(num(0)), static_cast<std::uint16_t>(num(1))}});
      } else if (command == "button") {
        (void)s->send_input(InputEvent{InputEvent::Button{static_cast<std::uint8_t>(num(0)), word(1) == "down"}});
      } else if (command == "wheel") {
        (void)s->send_input(
            InputEvent{InputEvent::Wheel{static_cast<std::int32_t>(num(0)), static_cast<std::int32_t>(num(1))}});
      } else if (command == "key") {
        (void)s->send_input(
            InputEvent{InputEvent::Key{static_cast<std::uint16_t>(num(0)), num(1) != 0, word(2) == "down"}});
      } else if (command == "text") {
        (void)s->send_input(InputEvent{InputEvent::Text{unescape(rest)}});
      } else if (command == "clipboard") {
        msg = ViewerMsg{ViewerMsg::Clipboard{unescape(rest)}};
      } else if (command == "chat") {
        msg = ViewerMsg{ViewerMsg::Chat{unescape(rest)}};
      } else if (command == "monitor") {
        msg = ViewerMsg{ViewerMsg::SelectMonitor{static_cast<std::uint32_t>(num(0))}};
      } else if (command == "quality") {
        msg = ViewerMsg{ViewerMsg::SetQuality{word(0), static_cast<std::uint32_t>(num(1))}};
      } else if (command == "privacy") {
        msg = ViewerMsg{ViewerMsg::SetPrivacy{word(0) == "on"}};
      } else if (command == "restart") {
        msg = ViewerMsg{ViewerMsg::Restart{}};
      } else if (command == "record") {
        // The tap is put in place before the host is told and a keyframe is requested.
        // record_units discards everything up to the first keyframe, so one that came before the
        // tap would be lost to the recording. The whole rest of the line is the file name, spaces
        // included.
        auto units = async::make_channel<session::RecordedUnit>(async::kUnbounded);
        s->record_to(std::move(units.first));
        asio::co_spawn(co_await asio::this_coro::executor, record_units(std::move(units.second), rest, f),
                       asio::detached);
        (void)co_await session::viewer_send_set_recording(s, true);
        (void)co_await session::viewer_request_keyframe(s);
      } else if (command == "stop-record") {
        session::viewer_stop_recording(s);
        (void)co_await session::viewer_send_set_recording(s, false);
      } else if (command == "stat") {
        auto files_conn = session::files_connection(s->connection());
        // Awaited in line, so later commands wait until this answer or error has been printed.
        auto got = co_await files::remote_stat(*files_conn, rest);
        if (got) {
          say("file " + rest + " " + std::to_string(got->size));
        } else {
          say("files-error " + got.error().text());
        }
      } else if (command == "keyframe") {
        (void)co_await session::viewer_request_keyframe(s);
      } else if (command == "leave") {
        *leave_now = true;
        // The flag is set before this await because the event loop may see the session end while
        // leaving is still under way. With it set, run_viewer neither prints a "closed" line nor
        // closes the connection itself.
        co_await session::viewer_leave(s);
        co_return;
      }
      if (msg) {
        (void)co_await session::viewer_send(s, std::move(*msg));
      }
    }
  };
  asio::co_spawn(executor, commands(session, input, figures, leave_now), asio::detached);

  // What the host says, until the session ends.
  for (;;) {
    auto e = co_await events.second.recv();
    if (!e) break;
    say(event_line(*e));
    // Tested after printing, so the reason for the end appears as the last event line. A closed
    // event channel is the other way out of the loop.
    if (std::holds_alternative<session::SessionEvent::Ended>(e->value)) break;
  }
  *done = true;
  // Ends a recording that may still be running. The 100 ms wait below gives record_units time to
  // write what is queued, close the file and print its line, since main leaves without waiting for
  // detached coroutines.
  session::viewer_stop_recording(session);
  // Read before this side's own close below, so that the line describes how the connection was
  // closed before then. Skipped after `leave`, where the viewer itself asked for the end.
  if (auto info = (*conn)->close_info(); info && !*leave_now) {
    say("closed code=" + std::to_string(info->code) + " reason=" + info->reason);
  }
  if (!*leave_now) (*conn)->close(0, "viewer left");
  asio::steady_timer t(executor, 100ms);
  co_await t.async_wait(asio::use_awaitable);
  co_return 0;
}

}  // namespace

// Runs the chosen mode's coroutine on this thread until it finishes or a signal arrives. The exit
// code is 64 for wrong usage, 0 after a signal, and otherwise the coroutine's own result.
int main(int argc, char** argv) {
  tw::common::survive_broken_pipes();
  auto args = parse_args(argc, argv);
  if (!args || (args->mode != "host" && args->mode != "viewer")) {
    std::fputs(kUsage, stderr);
    return 64;
  }
  ::umask(077);
  // Only this thread calls run(), so the coroutines never run in parallel and can share plain
  // flags and slots without locks. The 1 tells the io_context as much.
  asio::io_context io(1);
  LineReader input(io);
  int code = 1;
  bool finished = false;
  // The coroutine keeps references to the arguments and the reader, so both must outlive io.run().
  auto body = args->mode == "host" ? run_host(*args, input) : run_viewer(*args, input);
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e, int c) {
    // An exception that escapes the coroutine, such as one from a number option that does not
    // parse, counts as exit code 1.
    code = e ? 1 : c;
    finished = true;
    // Needed because the signal wait and the detached coroutines still have work pending, which
    // would keep run() from returning.
    io.stop();
  });
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // Leaves `finished` false, which is why a signal gives exit code 0 at the end and not the
  // initial value of `code`.
  signals.async_wait([&](boost::system::error_code, int) { io.stop(); });
  io.run();
  std::fflush(stdout);
  // Tasks still parked on the io_context hold sessions; the process ends here without tearing
  // them down one by one.
  std::_Exit(finished ? code : 0);
}
