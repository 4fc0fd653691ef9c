import type { PermissionKey, Permissions } from "../../bridge/records";

export const PERMISSION_LABELS: Record<PermissionKey, string> = {
  screen: "See the screen",
  input: "Control mouse and keyboard",
  clipboard: "Share the clipboard",
  files: "Transfer files",
  audio: "Hear the sound",
  restart: "Restart this PC",
};

export const DEFAULT_PERMISSIONS: Permissions = {
  screen: true,
  input: true,
  clipboard: true,
  files: false,
  audio: false,
  restart: false,
};
