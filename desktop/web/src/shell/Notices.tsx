// Short messages in a corner; errors stay until closed, the rest fade after a while.

import type { JSX } from "preact";
import { useEffect } from "preact/hooks";
import type { Notice } from "../state/model";
import { useApp, useAppState } from "../ui/context";
import { Icon } from "../ui/icons";

const LINGER_MS = 7000;

export function Notices(): JSX.Element {
  const notices = useAppState((s) => s.notices);
  return (
    <div class="notices" aria-live="polite">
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
