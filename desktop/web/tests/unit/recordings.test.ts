import { describe, expect, it } from "vitest";
import { CANNOT_PLAY, fetchRecording, recordingUrl } from "../../src/bridge/recordings";

describe("recording playback", () => {
  it("names the recording in the path of the recordings scheme", () => {
    expect(recordingUrl("1700000000-0a1b2c3d")).toBe("twrec://recording/1700000000-0a1b2c3d.mp4");
  });

  it("shows the scheme's own refusal text, and plays fetched bytes from a blob", async () => {
    const answers: Record<string, Response> = {
      "twrec://recording/gone.mp4": new Response("unknown recording", { status: 404, headers: { "Content-Type": "text/plain" } }),
      "twrec://recording/busy.mp4": new Response("", { status: 503 }),
      "twrec://recording/ok.mp4": new Response(new Uint8Array([0, 0, 0, 24, 102, 116, 121, 112]), { status: 200 }),
    };
    const fetcher = (async (url: string) => {
      const answer = answers[url];
      if (!answer) throw new TypeError("unsupported scheme");
      return answer;
    }) as typeof fetch;

    await expect(fetchRecording("twrec://recording/gone.mp4", fetcher)).resolves.toEqual({ error: "unknown recording" });
    await expect(fetchRecording("twrec://recording/busy.mp4", fetcher)).resolves.toEqual({ error: CANNOT_PLAY });
    await expect(fetchRecording("twrec://recording/none.mp4", fetcher)).resolves.toEqual({ error: CANNOT_PLAY });
    const played = await fetchRecording("twrec://recording/ok.mp4", fetcher);
    expect("src" in played && played.src.startsWith("blob:")).toBe(true);
  });
});
