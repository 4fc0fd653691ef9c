/*
 * Sets libavutil's log level for the process and turns the library's integer results into text,
 * either a diagnostic line on standard error or a CodecError.
 */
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

#include "tw/common/utf8.hpp"

namespace tw::codec::detail {
namespace {

std::string hex_code(int code) {
  char buf[16];
  // The cast keeps a negative code's two's complement bits: -22 prints as 0xFFFFFFEA.
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<std::uint32_t>(code));
  return buf;
}

}  // namespace

bool media_debug_enabled() {
  const char* v = std::getenv("TW_MF_DEBUG");
  return v != nullptr && common::valid_utf8(v);
}

void av_startup() {
  static std::once_flag once;
  // The variable is read here once; changing it later does not move the log level.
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
  // A non-zero return means the library has no description, so the code alone follows the label.
  if (av_strerror(code, message, sizeof message) == 0) {
    text += message;
    text += " (" + hex_code(code) + ")";
  } else {
    text += hex_code(code);
  }
  return CodecError::media_foundation(std::move(text));
}

}  // namespace tw::codec::detail
