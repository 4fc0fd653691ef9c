#pragma once
/// Every command the page may call, in the table's order: whether it runs on the main thread
/// (sync) or as a task (async), its name, its body, and its argument keys in reading order. The
/// argument types are the body's parameters after the call. The table binds the bodies
/// (commands.cpp); a reader that only checks arguments takes their types from the bodies'
/// declarations and links none of them.
///
/// X(mode, name, body, keys...)

// clang-format off
#define TW_SHELL_COMMANDS(X) \
  X(sync, app_info, app_info) \
  X(sync, window_minimize, window_minimize) \
  X(sync, window_toggle_maximize, window_toggle_maximize) \
  X(sync, window_close, window_close) \
  X(sync, config_get, config_get) \
  X(sync, config_set, config_set, "patch") \
  X(async, config_set_password, config_set_password, "password") \
  X(sync, secure_get, secure_get, "key") \
  X(sync, secure_set, secure_set, "key", "value") \
  X(sync, secure_remove, secure_remove, "key") \
  X(sync, engine_identity, engine_identity) \
  X(sync, engine_rotate_otp, engine_rotate_otp) \
  X(sync, engine_attach_account, engine_attach_account, "apiBase", "accessToken", "userId") \
  X(sync, engine_clear_account, engine_clear_account) \
  X(sync, engine_connect, engine_connect, "args") \
  X(async, engine_disconnect, engine_disconnect, "id") \
  X(sync, engine_poll_events, engine_poll_events) \
  X(sync, engine_respond_incoming, engine_respond_incoming, "request", "accept", "permissions", "remember") \
  X(sync, engine_end_host_session, engine_end_host_session, "id") \
  X(sync, engine_set_clipboard, engine_set_clipboard, "id", "on") \
  X(async, engine_set_quality, engine_set_quality, "id", "preset") \
  X(async, engine_select_monitor, engine_select_monitor, "id", "monitor") \
  X(async, engine_chat_send, engine_chat_send, "id", "text") \
  X(async, engine_send_sas, engine_send_sas, "id") \
  X(async, engine_screenshot, engine_screenshot, "id") \
  X(async, engine_record_start, engine_record_start, "id") \
  X(async, engine_record_stop, engine_record_stop, "id") \
  X(async, engine_set_privacy, engine_set_privacy, "id", "on") \
  X(async, engine_restart_remote, engine_restart_remote, "id") \
  X(sync, engine_wake, engine_wake, "mac") \
  X(async, files_roots, files_roots, "id") \
  X(async, files_list, files_list, "id", "path") \
  X(async, local_roots, local_roots) \
  X(async, local_list, local_list, "path") \
  X(async, transfer_start, transfer_start, "id", "direction", "source", "target", "conflict") \
  X(sync, transfer_pause, transfer_pause, "id") \
  X(sync, transfer_resume, transfer_resume, "id") \
  X(sync, transfer_cancel, transfer_cancel, "id") \
  X(sync, transfers_clear, transfers_clear) \
  X(sync, transfers_list, transfers_list) \
  X(sync, surface_set, surface_set, "id", "rect") \
  X(sync, recordings_list, recordings_list) \
  X(sync, recording_delete, recording_delete, "id") \
  X(async, recording_export, recording_export, "id") \
  X(sync, recording_release, recording_release) \
  X(sync, open_external, open_external_command, "url") \
  X(sync, save_export, save_export_command, "name", "content") \
  X(async, update_install, update_install, "offer") \
  X(sync, update_last_result, update_last_result)
// clang-format on
