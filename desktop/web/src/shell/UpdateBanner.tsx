// An offered update, with the way to install it.

import type { JSX } from "preact";
import { useState } from "preact/hooks";
import { formatBytes } from "../state/format";
import { useApp, useAppState } from "../ui/context";
import { Button, ErrorText } from "../ui/components";

export function UpdateBanner(): JSX.Element | null {
  const app = useApp();
  const update = useAppState((s) => s.update);
  const [hidden, setHidden] = useState<string | null>(null);
  const offer = update.offer;
  if (!offer || hidden === offer.version) return null;
  return (
    <div class="update-banner" role="region" aria-label="Update">
      <div>
        <strong>Tarnwick {offer.version} is available</strong>
        <span class="muted"> ({formatBytes(offer.size_bytes)})</span>
        <ErrorText text={update.error} />
      </div>
      <div class="row">
        <Button kind="ghost" onClick={() => setHidden(offer.version)} disabled={update.installing}>
          Later
        </Button>
        <Button kind="primary" busy={update.installing} onClick={() => void app.installUpdate(offer)}>
          {update.installing ? "Installing…" : "Install and restart"}
        </Button>
      </div>
    </div>
  );
}
