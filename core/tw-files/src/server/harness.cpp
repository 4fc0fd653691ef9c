#include <atomic>
#include <list>
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "tw/files/server.hpp"

namespace tw::files {

namespace asio = boost::asio;

struct FilesStreamHarness::State {
  asio::any_io_executor executor;
  ServerConfig config;
  bool files_allowed = false;
  std::function<void(std::string_view)> on_refused;
  std::atomic<std::size_t> active{0};
  std::mutex mutex;
  std::list<asio::cancellation_signal> signals;
};

FilesStreamHarness::FilesStreamHarness(asio::any_io_executor executor, ServerConfig config, bool files_allowed,
                                       std::function<void(std::string_view)> on_refused)
    : state_(std::make_shared<State>()) {
  state_->executor = std::move(executor);
  state_->config = std::move(config);
  state_->files_allowed = files_allowed;
  state_->on_refused = std::move(on_refused);
}

FilesStreamHarness::~FilesStreamHarness() { stop(); }

std::size_t FilesStreamHarness::active() const { return state_->active.load(); }

void FilesStreamHarness::stop() {
  std::lock_guard lock(state_->mutex);
  for (auto& s : state_->signals) s.emit(asio::cancellation_type::terminal);
}

bool FilesStreamHarness::accept(std::unique_ptr<tw::io::AsyncReadStream> recv,
                                std::unique_ptr<tw::io::AsyncWriteStream> send) {
  auto state = state_;
  // Take a permit, or give the stream up unread and unanswered.
  std::size_t now = state->active.load();
  do {
    if (now >= kMaxFileStreams) {
      auto drop = [recv = std::move(recv), send = std::move(send)]() mutable -> asio::awaitable<void> {
        recv.reset();  // stop reading before anything arrives
        auto ignored = co_await send->finish();
        (void)ignored;
      };
      asio::co_spawn(state->executor, std::move(drop), asio::detached);
      return false;
    }
  } while (!state->active.compare_exchange_weak(now, now + 1));

  std::list<asio::cancellation_signal>::iterator signal;
  {
    std::lock_guard lock(state->mutex);
    signal = state->signals.emplace(state->signals.end());
  }
  auto task = [state, recv = std::move(recv), send = std::move(send)]() mutable -> asio::awaitable<void> {
    auto result = co_await files_server(*recv, *send, state->files_allowed, state->config);
    (void)result;  // the viewer learns everything from the stream
    if (!state->files_allowed && state->on_refused) state->on_refused("files");
    recv.reset();
    send.reset();
  };
  auto done = [state, signal](std::exception_ptr) {
    {
      std::lock_guard lock(state->mutex);
      state->signals.erase(signal);
    }
    state->active.fetch_sub(1);
  };
  asio::co_spawn(state->executor, std::move(task), asio::bind_cancellation_slot(signal->slot(), std::move(done)));
  return true;
}

}  // namespace tw::files
