// The JSON records that cross the bridge, as the native side writes and reads them.

export const PERMISSION_KEYS = ["screen", "input", "clipboard", "files", "audio", "restart"] as const;
export type PermissionKey = (typeof PERMISSION_KEYS)[number];
export type Permissions = Record<PermissionKey, boolean>;

export type AccessMode = "ask" | "password" | "deny";
export type QualityPreset = "speed" | "balanced" | "quality";
export type ConnectMode = "full" | "view";

export interface EngineConfig {
  device_name: string;
  access_mode: AccessMode;
  unattended: boolean;
  password_set: boolean;
  password_changed_at: string | null;
  require_confirm: boolean;
  address_book_only: boolean;
  default_permissions: Permissions;
  start_with_windows: boolean;
  start_minimized: boolean;
  close_to_tray: boolean;
  quality: QualityPreset;
  max_fps: number;
  fit_to_window: boolean;
  allow_direct: boolean;
  privacy_mode: boolean;
  lock_on_end: boolean;
  allow_recording: boolean;
  recording_quota_mb: number;
  version: string;
}

export type ConfigPatch = Partial<Omit<EngineConfig, "password_set" | "password_changed_at" | "version">>;

export interface OwnIdentity {
  device_id: string | null;
  public_id: string | null;
  fingerprint: string;
  name: string;
  os: string;
  one_time_password: string;
  hosting: boolean;
  unattended: boolean;
}

export interface AppInfo {
  version: string;
  dev_release_key: boolean;
  /** Whether a notification area can bring a hidden window back; without one, closing quits. */
  notification_area: boolean;
}

export interface LastUpdateResult {
  version: string;
  code: number;
}

export interface ConnectArgs {
  remote_id: string;
  mode: ConnectMode;
  password?: string;
}

export interface RectIn {
  x: number;
  y: number;
  w: number;
  h: number;
  dpr: number;
  fit: boolean;
}

/** An update offer: the service's answer and the argument of `update_install`, field for field. */
export interface Offer {
  version: string;
  url: string;
  sha256: string;
  size_bytes: number;
  signature: string;
}

export type TransferState = "queued" | "running" | "paused" | "done" | "error" | "cancelled";
export type TransferDirection = "upload" | "download";

export interface TransferInfo {
  id: number;
  session: string;
  direction: TransferDirection;
  name: string;
  target: string;
  state: TransferState;
  done: number;
  total: number;
  bytes_per_sec: number;
  eta_secs: number | null;
  error: string | null;
  sha256: string | null;
  resumed_from: number;
}

export interface RecordingInfo {
  id: string;
  peer_name: string;
  peer_id: string;
  started: number;
  duration_ms: number;
  bytes: number;
  width: number;
  height: number;
  complete: boolean;
}

export type EntryKind = "drive" | "dir" | "file";

export interface FileEntry {
  name: string;
  path: string;
  kind: EntryKind;
  size: number;
  modified: number;
}

export interface FileListing {
  path: string;
  parent: string | null;
  entries: FileEntry[];
  truncated: boolean;
}

/** What a transfer does when its target name exists; any other word keeps both. */
export type ConflictPolicy = "keep_both" | "overwrite" | "fail";

export type ConnectFailedCode =
  | "denied"
  | "timeout"
  | "offline"
  | "wrong_password"
  | "password_required"
  | "version_mismatch"
  | "error";

/** The events `engine_poll_events` returns, tagged by "t". */
export type EngineEvent =
  | {
      t: "session-started";
      id: string;
      peer_name: string;
      peer_id: string;
      mode: string;
      width: number;
      height: number;
      monitors: number;
      can_input: boolean;
      can_clipboard: boolean;
      can_files: boolean;
      can_restart: boolean;
    }
  | { t: "session-stats"; id: string; path: string; rtt_ms: number; fps: number; width: number; height: number }
  | { t: "session-ended"; id: string; reason: string }
  | { t: "connect-failed"; request: string; code: string; message: string }
  | {
      t: "incoming";
      request: string;
      peer_name: string;
      peer_id: string;
      peer_os: string;
      peer_place: string | null;
      verified_email: string | null;
      in_address_book: boolean;
      expires_in_secs: number;
      preset: Permissions | null;
    }
  | { t: "incoming-cancelled"; request: string }
  | { t: "host-session-started"; id: string; peer_name: string; peer_id: string; mode: string }
  | { t: "host-session-ended"; id: string; reason: string }
  | { t: "transfers"; items: TransferInfo[] }
  | { t: "chat"; id: string; from: "me" | "them"; text: string; ts: number }
  | { t: "host-restarting"; id: string }
  | { t: "reconnecting"; remote_id: string; attempt: number }
  | { t: "reconnect-failed"; remote_id: string }
  | { t: "privacy"; id: string; on: boolean }
  | { t: "service"; installed: boolean; running: boolean }
  | { t: "recording"; id: string; on: boolean; reason: string | null; recording: RecordingInfo | null }
  | { t: "host-recording"; id: string; on: boolean };

export type EngineEventKind = EngineEvent["t"];
export type EventOf<K extends EngineEventKind> = Extract<EngineEvent, { t: K }>;
