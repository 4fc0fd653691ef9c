// Recordings play through the application's own URI scheme; the native side reads the
// recording's id from the address's path (leading "/" and a trailing ".mp4" removed).

export const RECORDING_SCHEME = "twrec";

export const CANNOT_PLAY = "This recording cannot be played here. Export it and open the file instead.";

export function recordingUrl(id: string): string {
  return `${RECORDING_SCHEME}://recording/${encodeURIComponent(id)}.mp4`;
}

export type Playable = { src: string } | { error: string };

/**
 * For a player that could not stream the address itself: fetches the recording whole. A refusal
 * comes back with the scheme's own text (an unknown or undecryptable recording), which the player
 * shows; the bytes play from a blob address, which the caller revokes when done.
 */
export async function fetchRecording(url: string, fetcher: typeof fetch = fetch): Promise<Playable> {
  let response: Response;
  try {
    response = await fetcher(url);
  } catch {
    return { error: CANNOT_PLAY };
  }
  if (!response.ok) {
    const text = (await response.text().catch(() => "")).trim();
    return { error: text || CANNOT_PLAY };
  }
  const blob = await response.blob();
  return { src: URL.createObjectURL(new Blob([blob], { type: "video/mp4" })) };
}
