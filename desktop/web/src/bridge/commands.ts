// The native commands: every name the page may call, the argument keys it sends (in the order the
// native side reads them; the window, application and state arguments are supplied natively) and
// whether the native side answers inside the call or from a task. This table is the one list of
// commands on the page; `CommandTypes` gives each its argument and result types, and the type
// check at the end keeps the two in step.

import type {
  AppInfo,
  ConfigPatch,
  ConflictPolicy,
  ConnectArgs,
  EngineConfig,
  EngineEvent,
  FileEntry,
  FileListing,
  LastUpdateResult,
  Offer,
  OwnIdentity,
  Permissions,
  QualityPreset,
  RecordingInfo,
  RectIn,
  TransferDirection,
  TransferInfo,
} from "./records";

export type CommandMode = "sync" | "async";

interface CommandSpec {
  readonly mode: CommandMode;
  readonly args: readonly string[];
}

const sync = <const A extends readonly string[]>(...args: A) => ({ mode: "sync" as const, args });
const task = <const A extends readonly string[]>(...args: A) => ({ mode: "async" as const, args });

export const COMMANDS = {
  app_info: sync(),
  window_minimize: sync(),
  window_toggle_maximize: sync(),
  window_close: sync(),
  config_get: sync(),
  config_set: sync("patch"),
  config_set_password: task("password"),
  secure_get: sync("key"),
  secure_set: sync("key", "value"),
  secure_remove: sync("key"),
  engine_identity: sync(),
  engine_rotate_otp: sync(),
  engine_attach_account: sync("apiBase", "accessToken", "userId"),
  engine_clear_account: sync(),
  engine_connect: sync("args"),
  engine_disconnect: task("id"),
  engine_poll_events: sync(),
  engine_respond_incoming: sync("request", "accept", "permissions", "remember"),
  engine_end_host_session: sync("id"),
  engine_set_clipboard: sync("id", "on"),
  engine_set_quality: task("id", "preset"),
  engine_select_monitor: task("id", "monitor"),
  engine_chat_send: task("id", "text"),
  engine_send_sas: task("id"),
  engine_screenshot: task("id"),
  engine_record_start: task("id"),
  engine_record_stop: task("id"),
  engine_set_privacy: task("id", "on"),
  engine_restart_remote: task("id"),
  engine_wake: sync("mac"),
  files_roots: task("id"),
  files_list: task("id", "path"),
  local_roots: task(),
  local_list: task("path"),
  transfer_start: task("id", "direction", "source", "target", "conflict"),
  transfer_pause: sync("id"),
  transfer_resume: sync("id"),
  transfer_cancel: sync("id"),
  transfers_clear: sync(),
  transfers_list: sync(),
  surface_set: sync("id", "rect"),
  recordings_list: sync(),
  recording_delete: sync("id"),
  recording_export: task("id"),
  recording_release: sync(),
  open_external: sync("url"),
  save_export: sync("name", "content"),
  update_install: task("offer"),
  update_last_result: sync(),
} as const satisfies Record<string, CommandSpec>;

export type CommandName = keyof typeof COMMANDS;

type None = Record<never, never>;
interface Sig<A, R> {
  args: A;
  result: R;
}

export interface CommandTypes {
  app_info: Sig<None, AppInfo>;
  window_minimize: Sig<None, null>;
  window_toggle_maximize: Sig<None, null>;
  window_close: Sig<None, null>;
  config_get: Sig<None, EngineConfig>;
  config_set: Sig<{ patch: ConfigPatch }, EngineConfig>;
  config_set_password: Sig<{ password: string }, EngineConfig>;
  secure_get: Sig<{ key: string }, string | null>;
  secure_set: Sig<{ key: string; value: string }, null>;
  secure_remove: Sig<{ key: string }, null>;
  engine_identity: Sig<None, OwnIdentity>;
  engine_rotate_otp: Sig<None, string>;
  engine_attach_account: Sig<{ apiBase: string; accessToken: string; userId: string }, null>;
  engine_clear_account: Sig<None, null>;
  engine_connect: Sig<{ args: ConnectArgs }, string>;
  engine_disconnect: Sig<{ id: string }, null>;
  engine_poll_events: Sig<None, EngineEvent[]>;
  engine_respond_incoming: Sig<
    { request: string; accept: boolean; permissions: Permissions; remember: boolean },
    null
  >;
  engine_end_host_session: Sig<{ id: string }, boolean>;
  engine_set_clipboard: Sig<{ id: string; on: boolean }, null>;
  engine_set_quality: Sig<{ id: string; preset: QualityPreset }, null>;
  engine_select_monitor: Sig<{ id: string; monitor: number }, null>;
  engine_chat_send: Sig<{ id: string; text: string }, null>;
  engine_send_sas: Sig<{ id: string }, null>;
  engine_screenshot: Sig<{ id: string }, string>;
  engine_record_start: Sig<{ id: string }, null>;
  engine_record_stop: Sig<{ id: string }, null>;
  engine_set_privacy: Sig<{ id: string; on: boolean }, null>;
  engine_restart_remote: Sig<{ id: string }, null>;
  engine_wake: Sig<{ mac: string }, number>;
  files_roots: Sig<{ id: string }, FileEntry[]>;
  files_list: Sig<{ id: string; path: string }, FileListing>;
  local_roots: Sig<None, FileEntry[]>;
  local_list: Sig<{ path: string }, FileListing>;
  transfer_start: Sig<
    { id: string; direction: TransferDirection; source: string; target: string; conflict: ConflictPolicy },
    number[]
  >;
  transfer_pause: Sig<{ id: number }, null>;
  transfer_resume: Sig<{ id: number }, null>;
  transfer_cancel: Sig<{ id: number }, null>;
  transfers_clear: Sig<None, null>;
  transfers_list: Sig<None, TransferInfo[]>;
  surface_set: Sig<{ id: string; rect: RectIn | null }, null>;
  recordings_list: Sig<None, RecordingInfo[]>;
  recording_delete: Sig<{ id: string }, null>;
  recording_export: Sig<{ id: string }, string>;
  recording_release: Sig<None, null>;
  open_external: Sig<{ url: string }, null>;
  save_export: Sig<{ name: string; content: string }, string>;
  update_install: Sig<{ offer: Offer }, null>;
  update_last_result: Sig<None, LastUpdateResult | null>;
}

export type ArgsOf<K extends CommandName> = CommandTypes[K]["args"];
export type ResultOf<K extends CommandName> = CommandTypes[K]["result"];

// Compile-time agreement between the table and the types: the same names, and per command the
// argument record has exactly the table's keys.
type Same<A, B> = [A] extends [B] ? ([B] extends [A] ? true : false) : false;
type KeysAgree = {
  [K in CommandName]: Same<keyof ArgsOf<K>, (typeof COMMANDS)[K]["args"][number]>;
};
const namesAgree: Same<CommandName, keyof CommandTypes> = true;
type AllTrue<T> = false extends T ? false : true;
const keysAgree: AllTrue<KeysAgree[CommandName]> = true;
void namesAgree;
void keysAgree;
