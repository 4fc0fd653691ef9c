#pragma once
/// The front end compiled into the program: each file a Brotli stream under its path, the script
/// sources the page policy adds, and the icon set.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tw::shell {

struct EmbeddedFile {
  std::string_view path;    ///< "/index.html", "/assets/index-1a2b.js", ...
  std::string_view brotli;  ///< the file as one Brotli stream
};

struct EmbeddedIcon {
  std::string_view name;  ///< "icon.png", "32x32.png", ...
  std::string_view png;
};

struct EmbeddedFrontend {
  std::span<const EmbeddedFile> files;
  /// "'sha256-<base64>'" of each script bundle.
  std::span<const std::string_view> script_hashes;
  std::span<const EmbeddedIcon> icons;

  const EmbeddedFile* find(std::string_view path) const;
  std::optional<std::string_view> icon(std::string_view name) const;
};

/// What the app's scheme answers for one request.
struct ServedFile {
  int status = 200;
  std::string content_type;
  std::string body;
};

/// Looks `path` up (a missing path serves "/index.html") and decompresses it. A table without a
/// start page, or a stream that does not decompress, answers 500.
ServedFile serve_frontend(const EmbeddedFrontend& frontend, std::string_view path);

/// The content type of a file by its extension.
std::string_view content_type_for(std::string_view path);

/// Decompresses one Brotli stream; none when it is not a complete, valid stream.
std::optional<std::string> brotli_decompress(std::string_view stream);

}  // namespace tw::shell
