#include "tw/engine/envelope_json.hpp"

namespace tw::engine {

namespace {

// The envelope's own table, read so that no error quotes a string it found: a body shifted into
// the wrong place can carry a session ticket or relay tokens.
struct EnvelopeText : Envelope {};

constexpr auto json_type(json::Tag<EnvelopeText>) {
  using json::field;
  using E = Envelope;
  return json::record<EnvelopeText>("Envelope", field("v", &E::v), field("id", &E::id), field("type", &E::type),
                                    field("sid", &E::sid).defaulted().omit_empty(), field("from", &E::from),
                                    field("to", &E::to).defaulted().omit_empty(), field("ts", &E::ts),
                                    field("body", &E::body), field("sig", &E::sig).defaulted())
      .redact_strings();
}

}  // namespace

std::string serialize_envelope(const Envelope& envelope) { return json::to_text(envelope); }

Result<Envelope> deserialize_envelope(std::string_view text) {
  auto read = json::from_text<EnvelopeText>(text);
  if (!read) return fail(read.error());
  return static_cast<Envelope&&>(std::move(*read));
}

}  // namespace tw::engine
