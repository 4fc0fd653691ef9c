// Stand-in until the shared JSON layer lands: every body fails to decode.
#include "tw/files/protocol.hpp"

namespace tw::files {
// The serialisers ignore their argument and return the same empty object, and the deserialisers
// return an error whatever text they get. Nothing written through these functions can be read
// back, so callers end up in their error branch for each kind of message.
std::string serialize_request(const Request&) { return "{}"; }
std::string serialize_response(const Response&) { return "{}"; }
std::expected<Request, std::string> deserialize_request(std::string_view) { return std::unexpected("no JSON layer yet"); }
std::expected<Response, std::string> deserialize_response(std::string_view) { return std::unexpected("no JSON layer yet"); }
std::string serialize_part_meta(const HostPartMeta&) { return "{}"; }
std::expected<HostPartMeta, std::string> deserialize_part_meta(std::string_view) { return std::unexpected("no JSON layer yet"); }
std::string serialize_download_part_meta(const DownloadPartMeta&) { return "{}"; }
std::expected<DownloadPartMeta, std::string> deserialize_app_part_meta(std::string_view) { return std::unexpected("no JSON layer yet"); }
}  // namespace tw::files
