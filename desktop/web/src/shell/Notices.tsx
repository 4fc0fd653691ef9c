// Short messages; errors stay until closed, the rest fade after a while. They sit in a corner of
// the window, except on a session's screen: there the remote picture is a native window above the
// page, which would hide them, so they take a strip above the picture instead.

import type { JSX } from "preact";
import { useEffect } from "preact/hooks";
import type { Notice } from "../state/model";
import { useApp, useAppState } from "../ui/context";
import { Icon } from "../ui/icons";

const LINGER_MS = 7000;

export function Notices({ inline = false }: { inline?: boolean }): JSX.Element | null {
  const notices = useAppState((s) => s.notices);
  const inSession = useAppState((s) => s.route.screen === "session" && s.auth.phase === "signed-in");
  if (inline !== inSession) return null;
  return (
    <div class={inline ? "notices inline" : "notices"} aria-live="polite">
      {notices.map((n) => (
        <NoticeItem key={n.id} notice={n} />
      ))}
    </div>
  );
}

function NoticeItem({ notice }: { notice: Notice }): JSX.Element {
  const app = useApp();
  useEffect(() => {
    if (notice.tone === "error") return;
    const timer = setTimeout(() => app.dismiss(notice.id), LINGER_MS);
    return () => clearTimeout(timer);
  }, [app, notice.id, notice.tone]);
  return (
    <div class={`notice ${notice.tone}`} role={notice.tone === "error" ? "alert" : "status"}>
      <div class="notice-text">
        <p>{notice.text}</p>
        {notice.detail && <p class="notice-detail">{notice.detail}</p>}
      </div>
      <button type="button" class="icon-btn" aria-label="Dismiss" title="Dismiss" onClick={() => app.dismiss(notice.id)}>
        <Icon name="x" size={14} />
      </button>
    </div>
  );
}
