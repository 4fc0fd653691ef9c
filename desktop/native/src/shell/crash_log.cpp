/*
 * Writes crash entries along two separate paths, because a signal handler may not allocate.
 * Terminate, task failures and fatal errors build the whole entry as a string and append it to the
 * file; the signal handler writes its entry piece by piece from fixed buffers. install_crash_log
 * must run first: it fills the folder and path globals both paths read, then installs the hooks.
 * An atomic flag shared by the process-ending paths lets just the first of them write, while a
 * task failure leaves it alone because the process goes on.
 */
#include "shell/crash_log.hpp"

#include "tw/common/async/task_failure.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

namespace tw::shell {
namespace {

// Deeper stacks are cut to their 64 innermost frames.
constexpr int kMaxFrames = 64;
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// For the paths that may allocate; the signal handler reads the two character arrays instead.
std::filesystem::path g_folder;
// Prepared at installation so that the signal handler needs no allocation.
char g_folder_c[4096];
char g_file_c[4096];
// Set once an entry has been written for an ending process: the abort that follows a terminate
// entry must not write a second one.
std::atomic<bool> g_ending{false};

std::int64_t unix_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // A clock set before 1970 is recorded as 0.
  return ts.tv_sec < 0 ? 0 : static_cast<std::int64_t>(ts.tv_sec);
}

std::string thread_name() {
  // The kernel's thread name takes at most 16 bytes with its terminator, so the zeroed 17th byte
  // keeps the string ended.
  char name[17] = {};
  ::prctl(PR_GET_NAME, name, 0, 0, 0);
  return name;
}

// backtrace_symbols gives "file(mangled+0x1f) [0xaddr]"; the mangled name is made readable.
std::string format_frame(const char* symbol) {
  std::string s(symbol);
  const auto open = s.find('(');
  // The search starts at the parenthesis because the file name may hold plus signs itself: in
  // "libstdc++.so.6(_Zx+0x1f)" the first plus belongs to the library.
  const auto plus = s.find('+', open == std::string::npos ? 0 : open);
  // A frame without a symbol name, such as "app(+0x1f)", has nothing to demangle and is returned
  // unchanged.
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return s;
  const std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> plain(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                    &std::free);
  // C functions and other names that are not mangled C++ fail here and keep their raw form.
  if (status != 0 || !plain) return s;
  return s.substr(0, open + 1) + plain.get() + s.substr(plus);
}

std::string capture_backtrace() {
  void* frames[kMaxFrames];
  const int n = ::backtrace(frames, kMaxFrames);
  // backtrace_symbols returns one block holding both the array and its strings: only the array is
  // freed. When it fails, each frame is shown as "?".
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += '\n';
    out += "  ";
    out += symbols ? format_frame(symbols.get()[i]) : "?";
  }
  return out;
}

void make_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
}

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    // A signal that interrupts the write before a byte is written is no failure, so the same bytes
    // are tried again. A short write continues from where it stopped.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void write_c(int fd, const char* s) { write_all(fd, s, std::strlen(s)); }

// mkdir of every missing folder along the prepared path, without allocating.
void make_folders_in_handler() {
  // Cuts the path at each slash in turn and restores it: "/a/b" gives mkdir of "/a", then of
  // "/a/b" after the loop. Starting at the second character skips the root. Folders that exist
  // just make mkdir fail, which is ignored.
  for (char* p = g_folder_c + 1; *p != '\0'; ++p) {
    if (*p != '/') continue;
    *p = '\0';
    ::mkdir(g_folder_c, 0700);
    *p = '/';
  }
  ::mkdir(g_folder_c, 0700);
}

// Async-signal-safe decimal.
void write_number(int fd, long long v) {
  // The longest value, -9223372036854775808, takes 20 characters. Digits are produced lowest
  // first, so the buffer is filled from its end and i marks the first character in use.
  char buf[24];
  int i = sizeof buf;
  bool neg = v < 0;
  // Negating as unsigned also works for the smallest long long, whose positive value does not fit
  // the signed type.
  unsigned long long u = neg ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  // The body runs at least once, so that 0 is written as "0".
  do {
    buf[--i] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (neg) buf[--i] = '-';
  write_all(fd, buf + i, sizeof buf - i);
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

// Only async-signal-safe calls: mkdir, open, write, clock_gettime, prctl and the fd form of the
// backtrace (whose library was loaded at installation).
void on_fatal_signal(int sig, siginfo_t*, void*) {
  // The exchange lets one caller in. A different fatal signal raised while the entry is being
  // written finds the flag set and goes straight to the default action, so a fault in here cannot
  // loop.
  if (!g_ending.exchange(true)) {
    make_folders_in_handler();
    const int fd = ::open(g_file_c, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      timespec ts{};
      ::clock_gettime(CLOCK_REALTIME, &ts);
      char name[17] = {};
      ::prctl(PR_GET_NAME, name, 0, 0, 0);
      write_c(fd, "[");
      write_number(fd, ts.tv_sec < 0 ? 0 : ts.tv_sec);
      write_c(fd, "] fatal signal ");
      write_number(fd, sig);
      write_c(fd, " (");
      write_c(fd, signal_name(sig));
      write_c(fd, ") on thread '");
      write_c(fd, name);
      write_c(fd, "'\n");
      void* frames[kMaxFrames];
      const int n = ::backtrace(frames, kMaxFrames);
      ::backtrace_symbols_fd(frames, n, fd);  // each frame ends with a line feed
      write_c(fd, "\n");
      ::close(fd);
    }
  }
  // The default action ends the process with the signal's own status.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

[[noreturn]] void on_terminate() {
  std::string what = "terminate called";
  // There is no current exception when std::terminate was called directly; the plain text then
  // stands.
  if (auto e = std::current_exception()) what += " after an uncaught exception: " + describe_exception(e);
  what += " on thread '" + thread_name() + "'";
  // The flag is set before writing, so a fault during the write does not start a second entry.
  if (!g_ending.exchange(true)) write_crash_log(g_folder, what);
  ::signal(SIGABRT, SIG_DFL);
  std::abort();
}

}  // namespace

// The layout is the file's format: crash_entry(5, "x", "  f") gives "[5] x", a line feed, "  f"
// and two line feeds. Negative times become 0.
std::string crash_entry(std::int64_t unix_seconds, std::string_view description, std::string_view backtrace) {
  std::string e = "[" + std::to_string(unix_seconds < 0 ? 0 : unix_seconds) + "] ";
  e.append(description);
  e += '\n';
  e.append(backtrace);
  e += "\n\n";
  return e;
}

// Rethrows the exception to learn its type, so the pointer must not be null. A standard exception
// gives its demangled dynamic type and its text, for example "std::runtime_error: disk full"; the
// raw type name serves if demangling fails.
std::string describe_exception(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> type(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                                     &std::free);
    return std::string(status == 0 && type ? type.get() : typeid(e).name()) + ": " + e.what();
  } catch (...) {
    return "an exception of a type other than std::exception";
  }
}

void write_crash_log(const std::filesystem::path& folder, std::string_view description) {
  make_folders(folder);
  const auto file = folder / "crash.log";
  // Append mode keeps earlier entries and places each write at the current end of the file; a new
  // file is readable by its owner only.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // The whole entry is built first and handed over in one piece, so entries from several threads
  // are less likely to mix.
  const std::string entry = crash_entry(unix_now(), description, capture_backtrace());
  write_all(fd, entry.data(), entry.size());
  ::close(fd);
}

const std::filesystem::path& crash_log_folder_installed() { return g_folder; }

void install_crash_log(const std::filesystem::path& folder) {
  // The globals are filled before the handlers are installed, because a handler may run as soon as
  // it is in place.
  g_folder = folder;
  const auto file = folder / "crash.log";
  std::snprintf(g_folder_c, sizeof g_folder_c, "%s", folder.c_str());
  std::snprintf(g_file_c, sizeof g_file_c, "%s", file.c_str());
  // The first backtrace loads the unwinder, which allocates: do it now, not in a signal handler.
  void* warm[1];
  ::backtrace(warm, 1);
  std::set_terminate(on_terminate);
  async::set_task_failure_hook(record_task_failure);
  // The main thread's stack overflowing still reaches the handler, on a stack of its own.
  static std::vector<char> alt(64 * 1024);
  // An overflowed stack has no room left for a handler's frame. The alternate stack registered
  // here belongs to the calling thread only.
  stack_t ss{};
  ss.ss_sp = alt.data();
  ss.ss_size = alt.size();
  ::sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_sigaction = on_fatal_signal;
  // SA_SIGINFO selects the three-argument handler form, and SA_ONSTACK makes it run on the
  // alternate stack where the thread has one.
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : kFatalSignals) ::sigaction(sig, &sa, nullptr);
}

// Nothing may leave this noexcept function, or it would end the process it is meant to keep going;
// a failure to record is therefore swallowed. Before installation the entry goes to the current
// folder.
void record_task_failure(std::exception_ptr error) noexcept {
  try {
    write_crash_log(g_folder.empty() ? std::filesystem::path(".") : g_folder,
                    "exception escaped a task on thread '" + thread_name() + "': " + describe_exception(error));
  } catch (...) {
  }
}

[[noreturn]] void fatal_error(std::string_view description) {
  if (!g_ending.exchange(true)) write_crash_log(g_folder, description);
  // Ends at once, without running static destructors or atexit handlers, which other threads could
  // still depend on.
  std::_Exit(101);
}

}  // namespace tw::shell
