/*
 * Converts envelopes to and from JSON text; text that cannot be read yields an error.
 */
#include "tw/engine/envelope_json.hpp"

namespace tw::engine {

std::string serialize_envelope(const Envelope& envelope) { return json::to_text(envelope); }

Result<Envelope> deserialize_envelope(std::string_view text) { return json::from_text<Envelope>(text); }

}  // namespace tw::engine
