// The hand-over to the installer script, the result it leaves behind, and the program's exit.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include "system.hpp"
#include "text.hpp"
#include "tw/common/utf8.hpp"
#include "tw/updater/updater.hpp"

namespace tw::updater {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr const char* kResultFile = "last-result.txt";
constexpr std::size_t kResultLimit = 4096;
constexpr const char* kLogFile = "update.log";

/// Where an installed program lives: "{app_dir}/{release}/bin/{program}", with "{app_dir}/current"
/// naming the running release and the installer at "{release}/libexec/apply-update".
struct InstalledLayout {
  fs::path app_dir;
  fs::path script;
  fs::path program;  // relative to the release folder
};

Result<InstalledLayout> installed_layout(const fs::path& executable) {
  const fs::path release = executable.parent_path().parent_path();
  InstalledLayout layout{release.parent_path(), release / "libexec" / "apply-update",
                         executable.lexically_relative(release)};
  std::error_code ec1, ec2, ec3;
  const bool current = fs::equivalent(layout.app_dir / "current", release, ec1);
  const bool script = fs::is_regular_file(layout.script, ec2);
  if (ec1 || ec2 || !current || !script || layout.program.empty() || *layout.program.begin() != "bin") {
    return fail("this copy of Tarnwick cannot update itself: it does not run from an installed release");
  }
  return layout;
}

std::vector<std::string> split_white_space(std::string_view text) {
  std::vector<std::string> pieces;
  std::string piece;
  while (!text.empty()) {
    const auto c = common::decode_utf8_char(text);
    if (detail::is_white_space(c.code_point)) {
      if (!piece.empty()) pieces.push_back(std::move(piece));
      piece.clear();
    } else {
      piece.append(text.substr(0, c.size));
    }
    text.remove_prefix(c.size);
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

std::optional<std::int32_t> parse_code(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (negative) value = -value;
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace

std::optional<LastUpdateResult> update_last_result(const fs::path& dir) {
  const fs::path path = dir / kResultFile;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // The script writes one short line; the read is bounded (it runs on the main thread), and a
  // longer file is no result of the script's.
  std::string text(kResultLimit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  const bool too_long = text.size() > kResultLimit;
  if (in.bad() || (!too_long && !common::valid_utf8(text))) return std::nullopt;
  in.close();
  std::error_code ignored;
  fs::remove(path, ignored);  // read once, well formed or not
  if (too_long) return std::nullopt;
  return parse_last_result(text);
}

std::optional<LastUpdateResult> parse_last_result(std::string_view text) {
  const auto pieces = split_white_space(text);
  if (pieces.size() < 2 || !parse_version(pieces[0])) return std::nullopt;
  const auto code = parse_code(pieces[1]);
  if (!code) return std::nullopt;
  return LastUpdateResult{pieces[0], *code};
}

Updater::Updater(UpdateSettings settings) : settings_(std::move(settings)) {}
Updater::~Updater() = default;

asio::awaitable<Result<void>> Updater::install(Offer offer) {
  auto staged = co_await download_update(settings_, offer);
  if (!staged) co_return fail(staged.error());

  auto executable = settings_.program.empty() ? detail::running_executable() : Result<fs::path>(settings_.program);
  if (!executable) co_return fail(executable.error());
  auto layout = installed_layout(*executable);
  if (!layout) co_return fail(layout.error());
  if (!parse_version(offer.version)) co_return fail("bad version");

  // Every value is an argument of its own: the script never has a value in its text.
  const fs::path& dir = settings_.staging;
  const std::vector<std::string> argv{
      "/bin/sh",
      layout->script.string(),
      InstallLock::path_in(dir).string(),
      staged->path.string(),
      offer.sha256,
      layout->app_dir.string(),
      offer.version,
      (dir / kResultFile).string(),
      (dir / kLogFile).string(),
      layout->program.string(),
  };
  if (auto started = detail::spawn_detached(argv); !started) co_return fail(started.error());
  // The installer waits for this lock, which goes with the program.
  handed_over_ = std::move(staged->lock);
  co_return Result<void>{};
}

asio::awaitable<void> exit_after_delay(std::function<void()> exit_app, std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!ec) exit_app();
}

}  // namespace tw::updater
