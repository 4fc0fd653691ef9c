#pragma once
// Holds the XEmbed system-tray selection of the default screen, as a panel with a notification
// area does, until destroyed.

#include <memory>

namespace tw::shell::testing {

class TrayOwner {
public:
  TrayOwner();
  ~TrayOwner();
  TrayOwner(const TrayOwner&) = delete;
  TrayOwner& operator=(const TrayOwner&) = delete;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw::shell::testing
