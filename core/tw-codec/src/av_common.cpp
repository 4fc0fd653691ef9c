#include "av_common.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace tw::codec::detail {
namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not valid.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::string hex_code(int code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<std::uint32_t>(code));
  return buf;
}

}  // namespace

bool media_debug_enabled() {
  const char* v = std::getenv("TW_MF_DEBUG");
  return v != nullptr && valid_utf8(v);
}

void av_startup() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(media_debug_enabled() ? AV_LOG_VERBOSE : AV_LOG_QUIET); });
}

void media_debug_line(std::string_view name, int result) {
  const std::string outcome = result >= 0 ? "Ok(\"ok\")" : "Err(" + hex_code(result) + ")";
  std::fprintf(stderr, "[mf] %.*s: %s\n", static_cast<int>(name.size()), name.data(), outcome.c_str());
}

CodecError av_failure(std::string_view label, int code) {
  char message[AV_ERROR_MAX_STRING_SIZE] = {};
  std::string text(label);
  text += ": ";
  if (av_strerror(code, message, sizeof message) == 0) {
    text += message;
    text += " (" + hex_code(code) + ")";
  } else {
    text += hex_code(code);
  }
  return CodecError::media_foundation(std::move(text));
}

}  // namespace tw::codec::detail
