// While a viewer records a session hosted on this PC, the person here sees it on every screen
// until the recording stops or the session ends.

import type { JSX } from "preact";
import { listOf, peerLabel } from "../state/model";
import { useAppState } from "../ui/context";

export function HostRecordingNotice(): JSX.Element | null {
  // One text, so that the notice renders again only when who records changes.
  const who = useAppState((s) => listOf(s.hosted.filter((h) => h.recording).map(peerLabel)));
  const many = useAppState((s) => s.hosted.filter((h) => h.recording).length > 1);
  if (!who) return null;
  return (
    <div class="host-recording" role="status" aria-label="Recording this PC">
      <span class="rec-dot" aria-hidden="true" />
      <span>
        <strong>{who}</strong> {many ? "are" : "is"} recording this PC's screen. The recording stops when they stop it or
        the session ends; you can end the session under Home.
      </span>
    </div>
  );
}
