// A download's response head: its lines as the HTTP client reads them (interim responses, the
// final status, a redirect's address) and the head the update download then judges against the
// signed size. Input: the signed size in decimal on the first line, then the head's lines.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "tw/http/client.hpp"
#include "tw/updater/updater.hpp"

namespace {

// The announced length, as the transfer library takes it from a "Content-Length" line (the
// harness's stand-in: only that line's decimal value).
std::optional<std::uint64_t> content_length(std::string_view line) {
  constexpr std::string_view kName = "content-length:";
  if (line.size() < kName.size()) return std::nullopt;
  for (std::size_t i = 0; i < kName.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kName[i]) return std::nullopt;
  }
  line.remove_prefix(kName.size());
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), n);
  if (ec != std::errc() || end == line.data()) return std::nullopt;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tw;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto next_line = [&] {
    const auto cut = input.find('\n');
    const std::string_view line = input.substr(0, cut == std::string_view::npos ? input.size() : cut + 1);
    input.remove_prefix(line.size());
    return line;
  };
  std::uint64_t signed_size = 0;
  const std::string_view first = next_line();
  std::from_chars(first.data(), first.data() + first.size(), signed_size);
  http::ResponseHead head;
  while (!input.empty()) {
    const std::string_view line = next_line();
    const http::HeadLine read = http::read_head_line(line);
    switch (read.kind) {
      case http::HeadLine::Kind::status: head = {read.status, std::nullopt}; break;
      case http::HeadLine::Kind::location:
        if (read.location.size() > line.size()) std::abort();
        break;
      case http::HeadLine::Kind::end:
        if (head.status >= 200) {
          auto judged = updater::check_download_head(head, signed_size);
          if (!judged && judged.error().text().empty()) std::abort();
          (void)http::reason_phrase(head.status);
        }
        break;
      case http::HeadLine::Kind::other:
        if (auto n = content_length(line)) head.content_length = n;
        break;
    }
  }
  return 0;
}
