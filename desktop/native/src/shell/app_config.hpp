#pragma once
/// The application's built-in configuration: identity, its one window, the page's content
/// security policy, icons, and what the page may call. Fixed when the program is built.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/access_table.hpp"
#include "shell/frontend.hpp"

namespace tw::shell {

/// The policy sent with every page; the script bundle's digest is added as a script source.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data: blob:; media-src 'self' http://twrec.localhost twrec:; style-src "
    "'self' 'unsafe-inline'; font-src 'self' data:; connect-src 'self' https: wss: ipc: http://ipc.localhost "
    "http://127.0.0.1:* ws://127.0.0.1:* http://localhost:* ws://localhost:*; frame-ancestors 'none'; base-uri "
    "'none'; form-action 'none'";
static_assert(kContentSecurityPolicy.size() == 342);

struct WindowConfig {
  std::string_view label = "main";
  std::string_view start_page = "index.html";
  std::string_view title = "Tarnwick";
  int width = 1180;
  int height = 760;
  int min_width = 960;
  int min_height = 620;
  bool centered = true;
  bool decorations = false;
  bool resizable = true;
  bool visible = true;
  bool focus = true;
  bool skip_taskbar = false;
  /// Storage survives restarts: the page keeps its preferences in local storage.
  bool private_browsing = false;
  bool zoom_hotkeys = false;
};

struct ShellConfig {
  std::string_view identifier = "com.quillmar.tarnwick";
  std::string_view product_name = "Tarnwick";
  std::string_view version = "0.9.0";
  WindowConfig main_window;
  std::string_view csp = kContentSecurityPolicy;
  std::array<std::string_view, 3> icons = {"icons/32x32.png", "icons/128x128.png", "icons/icon.png"};
};

struct PackageInfo {
  std::string name = "Tarnwick";
  std::array<std::uint32_t, 3> version{};
  std::string authors;
  std::string description = "Tarnwick desktop application";
  std::string package_name = "tarnwick-desktop";
};

/// An RGBA picture, rows top-down.
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

struct AppContext {
  ShellConfig config;
  const EmbeddedFrontend* frontend = nullptr;
  std::optional<Icon> default_icon;
  PackageInfo package;
  AccessTable access;
};

/// Everything the window layer needs, built once at start-up.
AppContext build_app_context(const EmbeddedFrontend& frontend);

/// Decodes a PNG into RGBA; none when it is not a PNG the decoder reads.
std::optional<Icon> decode_png_icon(std::string_view png);

/// The policy of served pages: the built-in one, where the web view's media player needs it the
/// recordings scheme among the connect sources and blob addresses among the media sources (it
/// plays only http, https and blob addresses, so the page fetches a recording through the scheme
/// and plays it as a blob), then the bundle's script sources.
std::string page_policy(const ShellConfig& config, const EmbeddedFrontend& frontend);

}  // namespace tw::shell
