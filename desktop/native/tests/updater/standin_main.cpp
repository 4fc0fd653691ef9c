// Stands in for the application in the installation tests: installed with the application's
// layout, it installs an offer as the application does and, started again by the installer,
// reports the result it finds. Its settings come from the environment, which the installer passes
// on to the program it starts:
//   TW_STANDIN_REPORT  file that receives one line per event
//   TW_STANDIN_OFFER   the offer to install (JSON), when there is no result to report
//   TW_STANDIN_KEY, TW_STANDIN_LABEL  the release key and label to trust
//   TW_STANDIN_ROOTS   PEM file of extra roots for the download

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <utility>

#include "system.hpp"
#include "tw/common/broken_pipes.hpp"
#include "tw/common/json.hpp"
#include "tw/updater/updater.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tw;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void report(const std::string& line) { std::ofstream(env("TW_STANDIN_REPORT"), std::ios::app) << line << "\n"; }

}  // namespace

int main() {
  tw::common::survive_broken_pipes();
  const auto executable = updater::detail::running_executable();
  if (!executable) return 2;
  std::string version = read_file(executable->parent_path().parent_path() / "VERSION");
  while (!version.empty() && (version.back() == '\n' || version.back() == '\r')) version.pop_back();

  if (const auto last = updater::update_last_result()) {
    report("started " + version + " after " + last->version + " " + std::to_string(last->code));
    return 0;
  }
  auto parsed = json::parse(read_file(env("TW_STANDIN_OFFER")));
  auto offer =
      parsed ? native::deserialize_offer(*parsed) : tw::Result<updater::Offer>(std::unexpected(parsed.error()));
  if (!offer) {
    report("started " + version + " with no offer: " + offer.error().text());
    return 0;
  }

  updater::UpdateSettings settings;
  settings.running_version = version;
  settings.release_key = {env("TW_STANDIN_KEY"), env("TW_STANDIN_LABEL")};
  settings.tls.extra_roots_pem = read_file(env("TW_STANDIN_ROOTS"));
  updater::Updater updater(settings);

  boost::asio::io_context io;
  int exit_code = 0;
  auto run = [&]() -> boost::asio::awaitable<void> {
    auto installed = co_await updater.install(*offer);
    if (!installed) {
      report("refused " + version + ": " + installed.error().text());
      exit_code = 1;
      co_return;
    }
    report("handed over " + version);
    auto stop = [&] { io.stop(); };
    co_await updater::exit_after_delay(stop);
  };
  boost::asio::co_spawn(io, run, boost::asio::detached);
  io.run();
  return exit_code;
}
