// The remote PC asked for a password: ask the user and connect again with it.

import type { JSX } from "preact";
import { useState } from "preact/hooks";
import type { FailureText } from "../../state/connect-failed";
import { formatId } from "../../state/format";
import { Button, Dialog, ErrorText, Field } from "../../ui/components";
import { useApp, useAppState } from "../../ui/context";

export function PasswordDialog(): JSX.Element | null {
  const prompt = useAppState((s) => s.passwordPrompt);
  if (!prompt) return null;
  return <Prompt key={`${prompt.remoteId}:${prompt.error?.detail ?? ""}`} remoteId={prompt.remoteId} error={prompt.error} />;
}

function Prompt({ remoteId, error }: { remoteId: string; error: FailureText | null }): JSX.Element {
  const app = useApp();
  const [password, setPassword] = useState("");
  const submit = (e: Event) => {
    e.preventDefault();
    if (password) void app.submitPassword(password);
  };
  return (
    <Dialog title="Password needed" onClose={() => app.cancelPasswordPrompt()}>
      <form class="stack" onSubmit={submit} aria-label="Password for the remote PC">
        <p>{formatId(remoteId)} asks for its one-time or permanent password.</p>
        <Field label="Password">
          <input class="input mono" type="password" autocomplete="off" autofocus value={password} onInput={(e) => setPassword(e.currentTarget.value)} />
        </Field>
        <ErrorText text={error?.text} />
        {error?.detail && <p class="muted small">{error.detail}</p>}
        <div class="row end">
          <Button kind="ghost" onClick={() => app.cancelPasswordPrompt()}>
            Cancel
          </Button>
          <Button kind="primary" type="submit" disabled={!password}>
            Connect
          </Button>
        </div>
      </form>
    </Dialog>
  );
}
