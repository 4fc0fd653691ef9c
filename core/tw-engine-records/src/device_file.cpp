/*
 * Connects the enrolment records to the shared JSON reader and writer; the json_type tables in the
 * header set the field names, so format changes belong there.
 */
#include "tw/engine/device_file.hpp"

namespace tw::engine {

Result<DeviceFile> deserialize_device_file(std::string_view text) { return json::from_text<DeviceFile>(text); }
Result<DeviceRecord> deserialize_device_record(std::string_view text) { return json::from_text<DeviceRecord>(text); }
Result<DeviceOut> deserialize_device_out(const json::Value& answer) { return json::from_value<DeviceOut>(answer); }

std::string serialize_device_file(const DeviceFile& file) { return json::to_indented_text(file); }

}  // namespace tw::engine
