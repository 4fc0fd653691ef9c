// Clipboard bytes come from any other X client.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tw/input/clipboard.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = tw::input::clipboard_text_from_bytes(bytes);
  // The result is valid UTF-8: decoding it again finds no replacement that was not already there.
  const std::string again = tw::input::clipboard_text_from_bytes(text);
  if (again != text) __builtin_trap();
  return 0;
}
