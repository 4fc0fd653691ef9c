// The page's own preferences, kept in the webview's local storage. Device settings live on the
// native side; these never leave the page.

declare const __TW_DEFAULT_API_BASE__: string;

export const KEY_API_BASE = "tw.apiBase";
export const KEY_INSTALLATION_ID = "tw.installation-id";
export const KEY_THEME = "tw.theme";
export const KEY_UPDATE_CHANNEL = "tw.updateChannel";
export const KEY_TOUCH_MODE = "tw.touchMode";

export type Theme = "system" | "light" | "dark";
export type UpdateChannel = "stable" | "beta";

export const DEFAULT_API_BASE: string =
  typeof __TW_DEFAULT_API_BASE__ === "string" ? __TW_DEFAULT_API_BASE__ : "http://127.0.0.1:8470";

export interface Prefs {
  apiBase: string;
  installationId: string;
  theme: Theme;
  updateChannel: UpdateChannel;
  touchMode: boolean;
}

function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

function read(key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function write(key: string, value: string): void {
  try {
    storage()?.setItem(key, value);
  } catch {
    // storage full or disabled: the preference lasts for this run only
  }
}

function newInstallationId(): string {
  const bytes = new Uint8Array(16);
  globalThis.crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

/** Reads every preference; the installation id is made once and kept. */
export function loadPrefs(): Prefs {
  let installationId = read(KEY_INSTALLATION_ID);
  if (!installationId) {
    installationId = newInstallationId();
    write(KEY_INSTALLATION_ID, installationId);
  }
  const theme = read(KEY_THEME);
  const channel = read(KEY_UPDATE_CHANNEL);
  return {
    apiBase: read(KEY_API_BASE) || DEFAULT_API_BASE,
    installationId,
    theme: theme === "light" || theme === "dark" ? theme : "system",
    updateChannel: channel === "beta" ? "beta" : "stable",
    touchMode: read(KEY_TOUCH_MODE) === "true",
  };
}

export function savePref<K extends Exclude<keyof Prefs, "installationId">>(key: K, value: Prefs[K]): void {
  const keys = { apiBase: KEY_API_BASE, theme: KEY_THEME, updateChannel: KEY_UPDATE_CHANNEL, touchMode: KEY_TOUCH_MODE };
  write(keys[key], String(value));
}
