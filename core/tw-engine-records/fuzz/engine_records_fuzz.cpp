// Every record read from bytes that arrive from outside: signaling messages and their bodies, the
// files in the data directory. Readers must fail cleanly; what reads must survive a write and read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tw/common/json.hpp"
#include "tw/engine/device_file.hpp"
#include "tw/engine/envelope_json.hpp"
#include "tw/engine/recording_info.hpp"
#include "tw/engine/session_ready.hpp"
#include "tw/engine/session_records.hpp"
#include "tw/engine/settings.hpp"

namespace {

// Compares records, not texts, since accepted input may differ from the written form in spacing
// alone. T needs operator==, and read must accept what write returns.
template <class T, class Write, class Read>
void round_trip(const tw::Result<T>& got, Write write, Read read) {
  // Refused input is a normal outcome, so it ends here without a crash.
  if (!got) return;
  const auto again = read(write(*got));
  // A failed second read is tested first because it leaves no value to compare; abort() makes
  // either failure visible to the fuzzer.
  if (!again || !(*again == *got)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tw::engine;
  // The bytes have no terminating zero, so the length must travel with the view.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip(deserialize_envelope(text), serialize_envelope,
             [](const std::string& t) { return deserialize_envelope(t); });
  round_trip(deserialize_candidates(text), serialize_candidates,
             [](const std::string& t) { return deserialize_candidates(t); });
  // Uses the indented file form; the compact one for the front end is not exercised here.
  round_trip(deserialize_engine_config(text), serialize_engine_config_file,
             [](const std::string& t) { return deserialize_engine_config(t); });
  round_trip(deserialize_device_file(text), serialize_device_file,
             [](const std::string& t) { return deserialize_device_file(t); });
  round_trip(deserialize_recording_info(text), serialize_recording_info,
             [](const std::string& t) { return deserialize_recording_info(t); });
  (void)deserialize_session_request(text);
  (void)deserialize_session_ready(text);
  (void)deserialize_ended(text);
  // These readers take a parsed value, so they run only on well-formed JSON; their results are
  // dropped.
  if (auto value = tw::json::parse(text)) {
    (void)deserialize_config_patch(*value);
    (void)deserialize_session_ready(*value);
    (void)deserialize_relay_list(*value);
    (void)deserialize_device_out(*value);
  }
  return 0;
}
