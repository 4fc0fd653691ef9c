#pragma once
// Exported recordings checked by ffprobe, ffmpeg and GStreamer's discoverer, run as programs.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tw::engine::testing {

struct Ran {
  int status = -1;
  std::string out;
};

/// Runs a program (no shell) and collects its standard output, and its standard error as well
/// when `errors_too`.
inline Ran run_program(const std::vector<std::string>& argv, bool errors_too = false) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], 1);
    if (errors_too) ::dup2(pipe_fds[1], 2);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  Ran ran;
  char buf[65536];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) ran.out.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

/// ffprobe's view of the file's one video stream and container: key=value lines.
inline std::map<std::string, std::string> probe(const std::filesystem::path& mp4) {
  const Ran ran = run_program({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                               "stream=codec_name,width,height,nb_read_frames:format=duration,size,format_name", "-of",
                               "default=noprint_wrappers=1", mp4.string()});
  EXPECT_EQ(ran.status, 0) << mp4;
  std::map<std::string, std::string> values;
  std::size_t at = 0;
  for (std::size_t nl; (nl = ran.out.find('\n', at)) != std::string::npos; at = nl + 1) {
    const std::string line = ran.out.substr(at, nl - at);
    const auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

/// The length GStreamer's discoverer reads from the file ("Duration: H:MM:SS.nnnnnnnnn"), in
/// seconds; -1 when it reads none.
inline double discovered_seconds(const std::filesystem::path& mp4) {
  const Ran ran = run_program({"gst-discoverer-1.0", mp4.string()});
  EXPECT_EQ(ran.status, 0) << ran.out;
  const auto at = ran.out.find("Duration: ");
  unsigned hours = 0, minutes = 0;
  double seconds = 0;
  if (at == std::string::npos ||
      std::sscanf(ran.out.c_str() + at, "Duration: %u:%u:%lf", &hours, &minutes, &seconds) != 3) {
    ADD_FAILURE() << ran.out;
    return -1;
  }
  return hours * 3600.0 + minutes * 60.0 + seconds;
}

}  // namespace tw::engine::testing
