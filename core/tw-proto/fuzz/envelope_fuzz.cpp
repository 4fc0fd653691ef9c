// Envelope text from the signaling socket: parse, verify, decode the body, write back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tw/proto/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto env = tw::json::from_text<tw::proto::Envelope>(text);
  if (!env) return 0;
  // Passing the envelope's own ts as the current time makes the skew zero, so the time check does
  // not end verification before the signature is looked at.
  const tw::proto::Ed25519PublicKey key{};
  (void)tw::proto::verify_envelope(*env, key, env->ts);
  (void)env->decode_body<tw::json::Value>();
  (void)tw::proto::envelope_signing_text(*env);
  auto again = tw::json::from_text<tw::proto::Envelope>(tw::json::to_text(*env));
  // again is tested first because only a successful parse may be dereferenced.
  if (!again || !(*again == *env)) __builtin_trap();
  return 0;
}
