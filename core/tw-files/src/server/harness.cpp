#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tw/common/async/semaphore.hpp"
#include "tw/common/async/task_group.hpp"
#include "tw/files/server.hpp"

namespace tw::files {

namespace asio = boost::asio;

struct FilesStreamHarness::State {
  State(asio::any_io_executor ex) : tasks(ex), permits(ex, kMaxFileStreams) {}
  ServerConfig config;
  bool files_allowed = false;
  std::function<void(std::string_view)> on_refused;
  async::TaskGroup tasks;
  async::Semaphore permits;
};

namespace {

// The permit goes back when the task ends, however it ends (its frame is destroyed then).
struct Permit {
  explicit Permit(std::shared_ptr<FilesStreamHarness::State> s) : state(std::move(s)) {}
  ~Permit();
  std::shared_ptr<FilesStreamHarness::State> state;
};

}  // namespace

FilesStreamHarness::FilesStreamHarness(asio::any_io_executor executor, ServerConfig config, bool files_allowed,
                                       std::function<void(std::string_view)> on_refused)
    : state_(std::make_shared<State>(std::move(executor))) {
  state_->config = std::move(config);
  state_->files_allowed = files_allowed;
  state_->on_refused = std::move(on_refused);
}

namespace {

Permit::~Permit() { state->permits.release(); }

asio::awaitable<void> serve_stream(std::shared_ptr<Permit> permit, std::unique_ptr<tw::io::AsyncReadStream> recv,
                                   std::unique_ptr<tw::io::AsyncWriteStream> send) {
  auto& st = *permit->state;
  auto result = co_await files_server(*recv, *send, st.files_allowed, st.config);
  (void)result;  // the viewer learns everything from the stream
  if (!st.files_allowed && st.on_refused) st.on_refused("files");
}

}  // namespace

FilesStreamHarness::~FilesStreamHarness() { stop(); }

std::size_t FilesStreamHarness::active() const { return state_->permits.in_use(); }

void FilesStreamHarness::stop() { state_->tasks.cancel_all(); }

bool FilesStreamHarness::accept(std::unique_ptr<tw::io::AsyncReadStream> recv,
                                std::unique_ptr<tw::io::AsyncWriteStream> send) {
  auto state = state_;
  // Take a permit, or give the stream up unread and unanswered.
  if (!state->permits.try_acquire()) {
    auto drop = [recv = std::move(recv), send = std::move(send)]() mutable -> asio::awaitable<void> {
      recv.reset();  // stop reading before anything arrives
      auto ignored = co_await send->finish();
      (void)ignored;
    };
    asio::co_spawn(state->tasks.executor(), std::move(drop), asio::detached);
    return false;
  }
  // A stopped harness drops the stream (and with it the permit) unserved.
  (void)state->tasks.spawn(serve_stream(std::make_shared<Permit>(state), std::move(recv), std::move(send)));
  return true;
}

}  // namespace tw::files
