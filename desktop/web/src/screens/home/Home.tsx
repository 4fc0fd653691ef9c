// Home: this PC's ID and one-time password, connecting to another PC, and who is connected here.

import type { JSX } from "preact";
import { useState } from "preact/hooks";
import type { ConnectMode } from "../../bridge/records";
import { digitsOnly, formatId } from "../../state/format";
import type { HostedSession } from "../../state/model";
import { Chat } from "../../ui/Chat";
import { Button, Card, Empty, IconButton } from "../../ui/components";
import { useApp, useAppState } from "../../ui/context";

export function Home(): JSX.Element {
  return (
    <div class="screen home">
      <div class="home-top">
        <ThisPc />
        <Connect />
      </div>
      <Hosted />
    </div>
  );
}

function ThisPc(): JSX.Element {
  const app = useApp();
  const identity = useAppState((s) => s.identity);
  const identityError = useAppState((s) => s.identityError);
  const accessOff = useAppState((s) => s.config?.access_mode === "deny");
  const [rotating, setRotating] = useState(false);
  const rotate = async () => {
    setRotating(true);
    await app.rotatePassword();
    setRotating(false);
  };
  let status: JSX.Element;
  if (identityError) {
    status = (
      <p class="status error" role="alert">
        {identityError}
      </p>
    );
  } else if (!identity?.public_id) {
    status = <p class="status pending">Registering this PC with the Tarnwick service…</p>;
  } else if (identity.hosting) {
    status = <p class="status ready">Ready for connections</p>;
  } else if (accessOff) {
    status = <p class="status off">Not accepting connections: switched off in Settings, under Incoming connections</p>;
  } else {
    status = <p class="status offline">Not connected to the Tarnwick service. Tarnwick keeps trying to reach it.</p>;
  }
  return (
    <Card title="This PC" class="this-pc">
      <dl class="identity">
        <div>
          <dt>Your ID</dt>
          <dd class="big-id" aria-label="Your ID">
            {identity?.public_id ? formatId(identity.public_id) : "— — —"}
          </dd>
        </div>
        <div>
          <dt>One-time password</dt>
          <dd class="otp">
            <span class="mono" aria-label="One-time password">
              {identity?.one_time_password ?? ""}
            </span>
            <IconButton icon="refresh" label="New one-time password" onClick={() => void rotate()} disabled={rotating || !identity} />
          </dd>
        </div>
      </dl>
      {status}
      {identity && <p class="muted small">{identity.name}</p>}
    </Card>
  );
}

function Connect(): JSX.Element {
  const app = useApp();
  const pending = useAppState((s) => s.pending);
  const reconnecting = useAppState((s) => s.reconnecting);
  const [id, setId] = useState("");
  const [mode, setMode] = useState<ConnectMode>("full");
  const submit = (e: Event) => {
    e.preventDefault();
    if (id.length !== 9) return;
    void app.connect(id, mode);
  };
  return (
    <Card title="Connect to a PC" class="connect">
      <form class="stack" onSubmit={submit} aria-label="Connect to a PC">
        <input
          class="input big-input mono"
          aria-label="Remote ID"
          placeholder="123 456 789"
          inputMode="numeric"
          autocomplete="off"
          value={formatId(id)}
          onInput={(e) => {
            const digits = digitsOnly(e.currentTarget.value).slice(0, 9);
            setId(digits);
            e.currentTarget.value = formatId(digits);
          }}
        />
        <div class="segmented" role="radiogroup" aria-label="Mode">
          {(["full", "view"] as const).map((m) => (
            <label key={m} class={mode === m ? "active" : ""}>
              <input type="radio" name="mode" value={m} checked={mode === m} onChange={() => setMode(m)} />
              {m === "full" ? "Full control" : "View only"}
            </label>
          ))}
        </div>
        <Button kind="primary" type="submit" icon="arrowRight" disabled={id.length !== 9}>
          Connect
        </Button>
      </form>
      {(pending.length > 0 || reconnecting.length > 0) && (
        <ul class="progress-list" aria-label="Connecting">
          {pending.map((p) => (
            <li key={p.request}>
              <span class="spinner" aria-hidden="true" /> Connecting to {formatId(p.remoteId)}…
            </li>
          ))}
          {reconnecting.map((r) => (
            <li key={r.remoteId}>
              <span class="spinner" aria-hidden="true" /> Reconnecting to {formatId(r.remoteId)} (attempt {r.attempt} of 40)…
            </li>
          ))}
        </ul>
      )}
    </Card>
  );
}

function Hosted(): JSX.Element {
  const hosted = useAppState((s) => s.hosted);
  return (
    <Card title="Connected to this PC" class="hosted">
      {hosted.length === 0 ? <Empty>Nobody is connected to this PC.</Empty> : hosted.map((h) => <HostedRow key={h.id} session={h} />)}
    </Card>
  );
}

function HostedRow({ session }: { session: HostedSession }): JSX.Element {
  const app = useApp();
  const [chat, setChat] = useState(false);
  const [ending, setEnding] = useState(false);
  const peer = session.peerName || formatId(session.peerId);
  return (
    <div class="hosted-row" aria-label={`Session of ${peer}`}>
      <div class="hosted-head">
        <div>
          <strong>{peer}</strong> <span class="muted mono">{formatId(session.peerId)}</span>
          <span class="tag">{session.mode === "view" ? "Viewing" : "Controlling"}</span>
          {session.recording && <span class="tag rec">Recording</span>}
        </div>
        <div class="row">
          <IconButton icon="chat" label="Chat" active={chat} badge={session.unread} onClick={() => setChat(!chat)} />
          <Button
            kind="danger"
            busy={ending}
            onClick={async () => {
              setEnding(true);
              await app.endHostedSession(session.id);
              setEnding(false);
            }}
          >
            End session
          </Button>
        </div>
      </div>
      {chat && <Chat id={session.id} lines={session.chat} peer={peer} />}
    </div>
  );
}
