/*
 * Assembles the start-up context from the built-in configuration and the embedded front end,
 * decoding the icon with libpng and parsing the version text on the way. The policy is built
 * separately, as text edits on a copy of the configured one.
 */
#include "shell/app_config.hpp"

#include <png.h>

#include <cstring>

#include "tw/updater/updater.hpp"

namespace tw::shell {

std::optional<Icon> decode_png_icon(std::string_view png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
  // The format must be set before PNG_IMAGE_SIZE, which derives the byte count from it: 32x32 in
  // RGBA needs 4096 bytes.
  image.format = PNG_FORMAT_RGBA;
  Icon icon;
  icon.width = image.width;
  icon.height = image.height;
  icon.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, icon.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return icon;
}

std::string page_policy(const ShellConfig& config, const EmbeddedFrontend& frontend) {
  std::string policy(config.csp);
  auto add_source = [&](std::string_view directive, std::string_view source) {
    const auto at = policy.find(directive);
    if (at == std::string::npos) return;
    const auto end = policy.find(';', at);
    // Inserts before the directive's closing semicolon, or at the end for the last directive:
    // "media-src 'self' twrec:;" becomes "media-src 'self' twrec: blob:;".
    policy.insert(end == std::string::npos ? policy.size() : end, " " + std::string(source));
  };
  add_source("connect-src ", "twrec:");
  add_source("media-src ", "blob:");
  if (!frontend.script_hashes.empty()) {
    policy += "; script-src 'self'";
    for (const auto& h : frontend.script_hashes) {
      policy += ' ';
      policy += h;
    }
  }
  return policy;
}

AppContext build_app_context(const EmbeddedFrontend& frontend) {
  AppContext ctx;
  // Only the address is kept, so the front end must outlive the context.
  ctx.frontend = &frontend;
  const auto v = *updater::parse_version(ctx.config.version);
  ctx.package.version = {v.major, v.minor, v.patch};
  // The default window icon is the largest of the embedded set.
  if (auto png = frontend.icon("icon.png")) ctx.default_icon = decode_png_icon(*png);
  ctx.access = default_access_table();
  return ctx;
}

}  // namespace tw::shell
