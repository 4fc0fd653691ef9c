// The signed-in account: name, password, two-step verification, reports filed, sign-out.

import type { JSX } from "preact";
import { useCallback, useEffect, useState } from "preact/hooks";
import type { Report, ReportReason } from "../../api/client";
import { messageOf } from "../../state/errors";
import { digitsOnly, formatDate, formatId } from "../../state/format";
import { Button, Card, Empty, ErrorText, Field, useAction } from "../../ui/components";
import { useApp, useAppState } from "../../ui/context";
import { REASON_TEXT, ReportFields } from "../contacts/Contacts";

export function Account(): JSX.Element {
  const app = useApp();
  const user = useAppState((s) => (s.auth.phase === "signed-in" ? s.auth.user : null));
  useEffect(() => {
    app.api
      ?.me()
      .then((me) => app.setUser(me))
      .catch(() => {});
  }, [app]);
  if (!user) return <div class="screen" />;
  return (
    <div class="screen account">
      <header class="screen-head">
        <h1>Account</h1>
        <Button icon="logout" onClick={() => void app.signOut()}>
          Sign out
        </Button>
      </header>
      <div class="settings-grid">
        <Profile />
        <Password />
        <TwoStep />
        <Reports />
      </div>
    </div>
  );
}

function Profile(): JSX.Element {
  const app = useApp();
  const user = useAppState((s) => (s.auth.phase === "signed-in" ? s.auth.user : null))!;
  const [name, setName] = useState(user.display_name);
  const action = useAction();
  const submit = async (e: Event) => {
    e.preventDefault();
    await action.run(async () => app.setUser(await app.api!.updateMe(name.trim())));
  };
  return (
    <Card title="Profile">
      <dl class="about">
        <dt>E-mail</dt>
        <dd>
          {user.email} {user.email_verified ? <span class="tag ok">Verified</span> : <span class="tag warn">Not verified</span>}
        </dd>
      </dl>
      <form class="stack" onSubmit={submit} aria-label="Profile">
        <Field label="Display name" error={action.error}>
          <input class="input" value={name} onInput={(e) => setName(e.currentTarget.value)} />
        </Field>
        <div class="row end">
          <Button type="submit" busy={action.busy} disabled={name.trim() === user.display_name}>
            Save
          </Button>
        </div>
      </form>
    </Card>
  );
}

function Password(): JSX.Element {
  const app = useApp();
  const [current, setCurrent] = useState("");
  const [next, setNext] = useState("");
  const action = useAction();
  const submit = async (e: Event) => {
    e.preventDefault();
    if (await action.run(() => app.api!.changePassword(current, next))) {
      setCurrent("");
      setNext("");
      app.notify("success", "Your password was changed.");
    }
  };
  return (
    <Card title="Password">
      <form class="stack" onSubmit={submit} aria-label="Change password">
        <Field label="Current password">
          <input class="input" type="password" autocomplete="current-password" value={current} onInput={(e) => setCurrent(e.currentTarget.value)} />
        </Field>
        <Field label="New password" hint="At least 10 characters.">
          <input class="input" type="password" autocomplete="new-password" value={next} onInput={(e) => setNext(e.currentTarget.value)} />
        </Field>
        <ErrorText text={action.error} />
        <div class="row end">
          <Button type="submit" busy={action.busy} disabled={!current || !next}>
            Change password
          </Button>
        </div>
      </form>
    </Card>
  );
}

function TwoStep(): JSX.Element {
  const app = useApp();
  const user = useAppState((s) => (s.auth.phase === "signed-in" ? s.auth.user : null))!;
  const [secret, setSecret] = useState<string | null>(null);
  const [code, setCode] = useState("");
  const [password, setPassword] = useState("");
  const action = useAction();

  const refresh = async () => app.setUser(await app.api!.me());
  const begin = () => action.run(async () => setSecret((await app.api!.setupTwoFactor()).secret));
  const enable = async (e: Event) => {
    e.preventDefault();
    if (await action.run(async () => {
      await app.api!.enableTwoFactor(code);
      await refresh();
    })) {
      setSecret(null);
      setCode("");
      app.notify("success", "Two-step verification is on.");
    }
  };
  const disable = async (e: Event) => {
    e.preventDefault();
    if (await action.run(async () => {
      await app.api!.disableTwoFactor(password, code);
      await refresh();
    })) {
      setPassword("");
      setCode("");
      app.notify("success", "Two-step verification is off.");
    }
  };
  const codeInput = (
    <Field label="Code from the authenticator app">
      <input class="input mono" inputMode="numeric" autocomplete="one-time-code" maxLength={6} value={code} onInput={(e) => setCode(digitsOnly(e.currentTarget.value))} />
    </Field>
  );

  return (
    <Card title="Two-step verification">
      {user.two_factor ? (
        // Each state has its own key: reusing one form's inputs for the other would carry their
        // attributes (a code field's length limit) over to the password field.
        <form key="off" class="stack" onSubmit={disable} aria-label="Turn two-step verification off">
          <p>
            <span class="tag ok">On</span> Signing in asks for a code from your authenticator app.
          </p>
          <Field label="Password">
            <input class="input" type="password" autocomplete="current-password" value={password} onInput={(e) => setPassword(e.currentTarget.value)} />
          </Field>
          {codeInput}
          <ErrorText text={action.error} />
          <div class="row end">
            <Button kind="danger" type="submit" busy={action.busy} disabled={!password || code.length !== 6}>
              Turn off
            </Button>
          </div>
        </form>
      ) : secret ? (
        <form key="on" class="stack" onSubmit={enable} aria-label="Turn two-step verification on">
          <p>Add this key to your authenticator app, then enter the code it shows.</p>
          <p class="secret mono" aria-label="Key">
            {secret.replace(/(.{4})/g, "$1 ").trim()}
          </p>
          {codeInput}
          <ErrorText text={action.error} />
          <div class="row end">
            <Button kind="ghost" onClick={() => setSecret(null)}>
              Cancel
            </Button>
            <Button kind="primary" type="submit" busy={action.busy} disabled={code.length !== 6}>
              Turn on
            </Button>
          </div>
        </form>
      ) : (
        <div key="setup" class="stack">
          <p class="muted">Off. With it on, signing in also asks for a code from an authenticator app.</p>
          <ErrorText text={action.error} />
          <div class="row end">
            <Button kind="primary" busy={action.busy} onClick={() => void begin()}>
              Set up
            </Button>
          </div>
        </div>
      )}
    </Card>
  );
}

function Reports(): JSX.Element {
  const app = useApp();
  const [reports, setReports] = useState<Report[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [id, setId] = useState("");
  const [reason, setReason] = useState<ReportReason>("spam");
  const [details, setDetails] = useState("");
  const action = useAction();

  const load = useCallback(async () => {
    try {
      setReports(await app.api!.reports());
      setError(null);
    } catch (e) {
      setError(messageOf(e));
    }
  }, [app]);
  useEffect(() => {
    void load();
  }, [load]);

  const submit = async (e: Event) => {
    e.preventDefault();
    if (await action.run(() => app.api!.fileReport(id, reason, details.trim()))) {
      setId("");
      setDetails("");
      await load();
    }
  };

  return (
    <Card title="Reports">
      <form class="stack" onSubmit={submit} aria-label="Report a PC">
        <Field label="ID of the PC">
          <input
            class="input mono"
            inputMode="numeric"
            placeholder="123 456 789"
            value={formatId(id)}
            onInput={(e) => {
              const digits = digitsOnly(e.currentTarget.value).slice(0, 9);
              setId(digits);
              e.currentTarget.value = formatId(digits);
            }}
          />
        </Field>
        <ReportFields reason={reason} setReason={setReason} details={details} setDetails={setDetails} />
        <ErrorText text={action.error} />
        <div class="row end">
          <Button kind="danger" type="submit" busy={action.busy} disabled={id.length !== 9}>
            Report
          </Button>
        </div>
      </form>
      <ErrorText text={error} />
      {reports !== null &&
        (reports.length === 0 ? (
          <Empty>You have not reported anyone.</Empty>
        ) : (
          <ul class="report-list" aria-label="Filed reports">
            {reports.map((r) => (
              <li key={r.id}>
                <span class="mono">{formatId(r.public_id)}</span> · {REASON_TEXT[r.reason] ?? r.reason} · {formatDate(r.created_at)}
                {r.details && <div class="muted small">{r.details}</div>}
              </li>
            ))}
          </ul>
        ))}
    </Card>
  );
}
