/*
 * Answers page requests from files compiled into the program. serve_frontend finds the entry for a
 * path, falls back to the start page, decompresses the body and names its content type. Nothing is
 * cached: each request decompresses its file again, and the tables are only read.
 */
#include "shell/frontend.hpp"

#include <brotli/decode.h>

#include <array>
#include <utility>

namespace tw::shell {

// The comparison is exact, leading slash and case included. The pointer refers to the table
// itself, so it lives as long as the embedded data.
const EmbeddedFile* EmbeddedFrontend::find(std::string_view path) const {
  for (const auto& f : files)
    if (f.path == path) return &f;
  return nullptr;
}

std::optional<std::string_view> EmbeddedFrontend::icon(std::string_view name) const {
  for (const auto& i : icons)
    if (i.name == name) return i.png;
  return std::nullopt;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".map", "application/json"},
      {".json", "application/json"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
      {".mp4", "video/mp4"},
  }};
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: in "/v1.2/readme" the dot is at 3 and the
  // slash at 5, so the file has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  const auto ext = path.substr(dot);
  // Case matters here: ".PNG" matches no row and gets the general type.
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return "application/octet-stream";
}

std::optional<std::string> brotli_decompress(std::string_view stream) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (st == nullptr) return std::nullopt;
  std::string out;
  std::size_t avail_in = stream.size();
  auto* next_in = reinterpret_cast<const std::uint8_t*>(stream.data());
  BrotliDecoderResult r;
  // The whole input is offered from the start, so the loop repeats only for output: each round
  // empties a 64 KiB buffer into out. A truncated stream asks for more input instead, which ends
  // the loop and fails the check below.
  do {
    std::array<std::uint8_t, 64 * 1024> buf;
    std::size_t avail_out = buf.size();
    std::uint8_t* next_out = buf.data();
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  // Bytes left after the end of the stream also count as damage.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

ServedFile serve_frontend(const EmbeddedFrontend& frontend, std::string_view path) {
  const EmbeddedFile* file = frontend.find(path);
  if (file == nullptr) file = frontend.find("/index.html");
  if (file == nullptr) return {500, "text/plain", "the front end has no start page"};
  auto body = brotli_decompress(file->brotli);
  if (!body) return {500, "text/plain", "the front end is damaged"};
  // The type comes from the file found, not from the path asked for: an unknown "/settings" is
  // served as "/index.html" with text/html and status 200.
  return {200, std::string(content_type_for(file->path)), std::move(*body)};
}

}  // namespace tw::shell
