// The window's own title bar: the window has no system frame, so the page draws it. A press on an
// element marked as drag region lets the shell move the window (and a double press there
// maximizes or restores it); the window buttons lie outside every marked element.

import type { JSX } from "preact";
import { call } from "../bridge";
import { messageOf } from "../state/errors";
import { useApp, useAppState } from "../ui/context";
import { Icon } from "../ui/icons";

export function TitleBar(): JSX.Element {
  const app = useApp();
  const devBuild = useAppState((s) => s.appInfo?.dev_release_key === true);
  const windowCommand = (name: "window_minimize" | "window_toggle_maximize" | "window_close") => {
    call(name).catch((e: unknown) => app.notify("error", messageOf(e)));
  };
  return (
    <header class="titlebar">
      <span class="brand" data-tw-drag-region>
        <span class="brand-mark" aria-hidden="true" />
        Tarnwick
      </span>
      {devBuild && (
        <span class="dev-note" data-tw-drag-region title="This build trusts a development release key for updates.">
          Development build
        </span>
      )}
      <span class="titlebar-fill" data-tw-drag-region />
      <div class="window-buttons">
        <button type="button" class="window-btn" aria-label="Minimize" title="Minimize" onClick={() => windowCommand("window_minimize")}>
          <Icon name="minimize" size={14} />
        </button>
        <button
          type="button"
          class="window-btn"
          aria-label="Maximize"
          title="Maximize"
          onClick={() => windowCommand("window_toggle_maximize")}
        >
          <Icon name="maximize" size={12} />
        </button>
        <button type="button" class="window-btn close" aria-label="Close" title="Close" onClick={() => windowCommand("window_close")}>
          <Icon name="close" size={14} />
        </button>
      </div>
    </header>
  );
}
