#pragma once
// The stand-in control-plane service (tw-cpd) as a child process on a free port, for tests that
// need it in a process of its own. In-process tests start tw::control_plane::Service instead.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "harness_process.hpp"

namespace tw::e2e {

class CpdProcess {
public:
  /// Starts `path` with "--port 0" and `args`; fails the test unless it prints its address.
  CpdProcess(const std::string& path, std::vector<std::string> args) : child_(argv(path, std::move(args))) {
    for (;;) {
      auto line = child_.next_line(30s);
      if (!line) {
        ADD_FAILURE() << "tw-cpd printed no address:\n" << child_.transcript();
        return;
      }
      if (line->starts_with("address ")) {
        base_url_ = line->substr(8);
        return;
      }
      printed_.push_back(*line);
    }
  }

  /// "http://127.0.0.1:PORT" or "https://...".
  const std::string& base_url() const { return base_url_; }
  /// The rest of the first line printed before the address that begins with `key` and a blank.
  std::string value(std::string_view key) const {
    for (const auto& l : printed_) {
      if (l.size() > key.size() && l.starts_with(key) && l[key.size()] == ' ') return l.substr(key.size() + 1);
    }
    return {};
  }
  Child& child() { return child_; }

private:
  static std::vector<std::string> argv(const std::string& path, std::vector<std::string> args) {
    args.insert(args.begin(), {path, "--port", "0"});
    return args;
  }

  Child child_;
  std::string base_url_;
  std::vector<std::string> printed_;
};

}  // namespace tw::e2e
