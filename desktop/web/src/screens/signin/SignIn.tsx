// Sign-in to the service, with the two-step step when the account has it.

import type { JSX } from "preact";
import { useState } from "preact/hooks";
import { useApp, useAppState } from "../../ui/context";
import { Button, ErrorText, Field } from "../../ui/components";

export function SignIn(): JSX.Element {
  const auth = useAppState((s) => s.auth);
  return (
    <div class="signin">
      <div class="signin-card">
        <div class="signin-brand">
          <span class="brand-mark large" aria-hidden="true" />
          <h1>Tarnwick</h1>
        </div>
        {auth.phase === "two-step" ? <TwoStep email={auth.email} error={auth.error} /> : <Credentials error={auth.phase === "signed-out" ? auth.error : null} />}
      </div>
    </div>
  );
}

function Credentials({ error }: { error: string | null }): JSX.Element {
  const app = useApp();
  const apiBase = useAppState((s) => s.prefs.apiBase);
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [address, setAddress] = useState(apiBase);
  const [busy, setBusy] = useState(false);
  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    await app.signIn(address, email.trim(), password);
    setBusy(false);
  };
  return (
    <form class="stack" onSubmit={submit} aria-label="Sign in">
      <p class="muted">Sign in to reach your PCs and let them reach this one.</p>
      <Field label="E-mail address">
        <input class="input" type="email" autocomplete="username" required value={email} onInput={(e) => setEmail(e.currentTarget.value)} />
      </Field>
      <Field label="Password">
        <input class="input" type="password" autocomplete="current-password" required value={password} onInput={(e) => setPassword(e.currentTarget.value)} />
      </Field>
      <details class="advanced">
        <summary>Service</summary>
        <Field label="Service address" hint="Where this PC finds the Tarnwick service.">
          <input class="input mono" type="url" required value={address} onInput={(e) => setAddress(e.currentTarget.value)} />
        </Field>
      </details>
      <ErrorText text={error} />
      <Button kind="primary" type="submit" busy={busy}>
        Sign in
      </Button>
    </form>
  );
}

function TwoStep({ email, error }: { email: string; error: string | null }): JSX.Element {
  const app = useApp();
  const [code, setCode] = useState("");
  const [busy, setBusy] = useState(false);
  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    await app.verifyCode(code);
    setBusy(false);
  };
  return (
    <form class="stack" onSubmit={submit} aria-label="Two-step verification">
      <h2>Two-step verification</h2>
      <p class="muted">Enter the 6-digit code from the authenticator app for {email}.</p>
      <Field label="Code">
        <input
          class="input mono code-input"
          inputMode="numeric"
          autocomplete="one-time-code"
          maxLength={7}
          required
          autofocus
          value={code}
          onInput={(e) => setCode(e.currentTarget.value.replace(/[^0-9 ]/g, ""))}
        />
      </Field>
      <ErrorText text={error} />
      <div class="row end">
        <Button kind="ghost" onClick={() => app.cancelTwoStep()}>
          Back
        </Button>
        <Button kind="primary" type="submit" busy={busy}>
          Verify
        </Button>
      </div>
    </form>
  );
}
