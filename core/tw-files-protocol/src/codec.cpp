// The JSON forms of the file-transfer messages and of the partial-file records.

#include "tw/common/json.hpp"
#include "tw/files/protocol.hpp"

namespace tw::files {

namespace json = tw::json;
using json::field;
using json::record;
using json::Tag;

// The words name no enumerator, so they match EntryKind by position: drive, dir, file. Reordering
// either list alone would still compile but would change what an entry means on the wire.
constexpr auto json_type(Tag<EntryKind>) { return json::unit_enum<EntryKind>("drive", "dir", "file"); }
// Same positional rule, in the order ErrorCode declares. The words are repeated in kCodes of
// error.cpp, so a new code has to be added in both places.
constexpr auto json_type(Tag<ErrorCode>) {
  return json::unit_enum<ErrorCode>("denied", "not_found", "not_a_file", "not_a_directory", "invalid_name", "exists",
                                    "io", "changed", "integrity", "busy", "protocol");
}
// The field order is also the order of the array form: ["x","/a/x",{"dir":null},0,1] reads as
// name, path, kind, size, modified. Moving a field changes both the written text and what such an
// array means.
constexpr auto json_type(Tag<Entry>) {
  return record<Entry>("Entry", field("name", &Entry::name), field("path", &Entry::path), field("kind", &Entry::kind),
                       field("size", &Entry::size), field("modified", &Entry::modified));
}
// An empty parent is written as null, and on reading the key may be null or absent. The other
// fields are required: a listing without truncated is refused.
constexpr auto json_type(Tag<Listing>) {
  return record<Listing>("Listing", field("path", &Listing::path), field("parent", &Listing::parent),
                         field("entries", &Listing::entries), field("truncated", &Listing::truncated));
}
// Unknown keys are skipped on reading, so the text of a DownloadPartMeta also reads as this
// record. The reverse fails, because source is required there.
constexpr auto json_type(Tag<HostPartMeta>) {
  return record<HostPartMeta>("PartMeta", field("size", &HostPartMeta::size),
                              field("modified", &HostPartMeta::modified));
}
constexpr auto json_type(Tag<DownloadPartMeta>) {
  return record<DownloadPartMeta>("PartMeta", field("size", &DownloadPartMeta::size),
                                  field("modified", &DownloadPartMeta::modified),
                                  field("source", &DownloadPartMeta::source));
}

namespace req {
// These overloads stand in the namespace of their message type because argument-dependent lookup
// on Tag<T> also searches the namespace of T. Roots has no fields, so its written form is just the
// op key.
constexpr auto json_type(Tag<Roots>) { return record<Roots>("Roots"); }
constexpr auto json_type(Tag<List>) { return record<List>("List", field("path", &List::path)); }
constexpr auto json_type(Tag<Stat>) { return record<Stat>("Stat", field("path", &Stat::path)); }
constexpr auto json_type(Tag<Mkdir>) {
  return record<Mkdir>("Mkdir", field("dir", &Mkdir::dir), field("name", &Mkdir::name));
}
constexpr auto json_type(Tag<Download>) {
  return record<Download>("Download", field("path", &Download::path), field("offset", &Download::offset));
}
constexpr auto json_type(Tag<Upload>) {
  return record<Upload>("Upload", field("dir", &Upload::dir), field("name", &Upload::name),
                        field("size", &Upload::size), field("modified", &Upload::modified),
                        field("overwrite", &Upload::overwrite));
}
constexpr auto json_type(Tag<Digest>) { return record<Digest>("Digest", field("sha256", &Digest::sha256)); }
}  // namespace req

namespace resp {
// Listing has no overload in this namespace: resp::Listing is an alias of tw::files::Listing and
// uses the description given for that type above.
constexpr auto json_type(Tag<Roots>) { return record<Roots>("Roots", field("roots", &Roots::roots)); }
constexpr auto json_type(Tag<Stat>) {
  return record<Stat>("Stat", field("size", &Stat::size), field("modified", &Stat::modified),
                      field("is_dir", &Stat::is_dir));
}
constexpr auto json_type(Tag<DownloadStart>) {
  return record<DownloadStart>("DownloadStart", field("size", &DownloadStart::size),
                               field("modified", &DownloadStart::modified), field("offset", &DownloadStart::offset));
}
constexpr auto json_type(Tag<Digest>) { return record<Digest>("Digest", field("sha256", &Digest::sha256)); }
constexpr auto json_type(Tag<UploadReady>) {
  return record<UploadReady>("UploadReady", field("offset", &UploadReady::offset));
}
constexpr auto json_type(Tag<Done>) {
  return record<Done>("Done", field("path", &Done::path), field("sha256", &Done::sha256));
}
constexpr auto json_type(Tag<Error>) {
  return record<Error>("Error", field("code", &Error::code), field("message", &Error::message));
}
}  // namespace resp

namespace {
// Request is only an alias of a std::variant, so this wrapper gives the tagged form a type of its
// own on which json_type can be overloaded.
struct RequestMessage {
  Request value;
};
struct ResponseMessage {
  Response value;
};
// The op words follow the alternatives of the variant by position: index 4 is req::Download, hence
// "download". The name "Request" appears in the reader's error texts.
constexpr auto json_type(Tag<RequestMessage>) {
  return json::tagged(&RequestMessage::value, "op", "Request", "roots", "list", "stat", "mkdir", "download", "upload",
                      "digest");
}
constexpr auto json_type(Tag<ResponseMessage>) {
  return json::tagged(&ResponseMessage::value, "op", "Response", "roots", "listing", "stat", "download_start", "digest",
                      "upload_ready", "done", "error");
}

// Shared by the four readers below. It reduces the JSON reader's error object to its text, so
// callers of the public functions need no JSON types.
template <class T>
std::expected<T, std::string> decode(std::string_view text) {
  auto r = json::from_text<T>(text);
  if (!r) return std::unexpected(r.error().text());
  return std::move(*r);
}
}  // namespace

// Building the wrapper copies the whole message, which for a response includes the entries of a
// listing.
std::string serialize_request(const Request& request) { return json::to_text(RequestMessage{request}); }
std::string serialize_response(const Response& response) { return json::to_text(ResponseMessage{response}); }

std::expected<Request, std::string> deserialize_request(std::string_view body) {
  auto m = decode<RequestMessage>(body);
  if (!m) return std::unexpected(m.error());
  return std::move(m->value);
}

std::expected<Response, std::string> deserialize_response(std::string_view body) {
  auto m = decode<ResponseMessage>(body);
  if (!m) return std::unexpected(m.error());
  return std::move(m->value);
}

std::string serialize_part_meta(const HostPartMeta& meta) { return json::to_text(meta); }
std::expected<HostPartMeta, std::string> deserialize_part_meta(std::string_view text) {
  return decode<HostPartMeta>(text);
}
std::string serialize_download_part_meta(const DownloadPartMeta& meta) { return json::to_text(meta); }
// The reading side of serialize_download_part_meta, despite the different name;
// deserialize_part_meta reads the host's shorter record.
std::expected<DownloadPartMeta, std::string> deserialize_app_part_meta(std::string_view text) {
  return decode<DownloadPartMeta>(text);
}

}  // namespace tw::files

namespace tw::files {
std::string serialize_entry_ui(const std::vector<Entry>& entries) { return tw::json::to_text(entries); }
// Uses the same field description as the wire answer; without the ResponseMessage wrapper no op
// key is written.
std::string serialize_listing_ui(const Listing& listing) { return tw::json::to_text(listing); }
}  // namespace tw::files
