// Recordings play through the application's own URI scheme; the native side reads the
// recording's id from the address's path (leading "/" and a trailing ".mp4" removed).

export const RECORDING_SCHEME = "twrec";

export function recordingUrl(id: string): string {
  return `${RECORDING_SCHEME}://recording/${encodeURIComponent(id)}.mp4`;
}
