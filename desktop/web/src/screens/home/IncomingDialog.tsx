// Someone asks to connect to this PC. One request at a time, with its time running out, the
// permissions to grant and whether to remember them for that PC.

import type { JSX } from "preact";
import { useEffect, useState } from "preact/hooks";
import { PERMISSION_KEYS, type Permissions } from "../../bridge/records";
import { formatId } from "../../state/format";
import type { IncomingRequest } from "../../state/model";
import { Button, Dialog } from "../../ui/components";
import { useApp, useAppState } from "../../ui/context";
import { DEFAULT_PERMISSIONS, PERMISSION_LABELS } from "./permissions";

export function IncomingDialog(): JSX.Element | null {
  const request = useAppState((s) => s.incoming[0]);
  const waiting = useAppState((s) => Math.max(0, s.incoming.length - 1));
  const defaults = useAppState((s) => s.config?.default_permissions ?? DEFAULT_PERMISSIONS);
  if (!request) return null;
  return <Incoming key={request.request} request={request} waiting={waiting} defaults={defaults} />;
}

const KNOWN_TEXT = {
  account: "A PC of your account",
  "address-book": "In your address book",
  either: "Your account or your address book",
} as const;

/**
 * Why the request counts as known (the engine's flag covers both a PC of this account and one in
 * the address book): the account's own PCs are asked of the service; until it has answered
 * nothing is said, and when it cannot answer, both reasons are named.
 */
function useKnownBy(request: IncomingRequest): keyof typeof KNOWN_TEXT | null {
  const app = useApp();
  const email = useAppState((s) => (s.auth.phase === "signed-in" ? s.auth.user.email : null));
  const [own, setOwn] = useState<boolean | "unknown" | null>(null);
  const sameEmail = request.verifiedEmail !== null && request.verifiedEmail === email;
  useEffect(() => {
    if (!request.inAddressBook || sameEmail) return;
    let live = true;
    const api = app.api;
    if (!api) {
      setOwn("unknown");
      return;
    }
    api.devices().then(
      (devices) => live && setOwn(devices.some((d) => d.public_id === request.peerId)),
      () => live && setOwn("unknown"),
    );
    return () => {
      live = false;
    };
  }, [app, request.inAddressBook, request.peerId, sameEmail]);
  if (!request.inAddressBook) return null;
  if (sameEmail || own === true) return "account";
  if (own === false) return "address-book";
  return own === "unknown" ? "either" : null;
}

function secondsLeft(request: IncomingRequest): number {
  return Math.max(0, Math.ceil((request.expiresAt - Date.now()) / 1000));
}

function Incoming({ request, waiting, defaults }: { request: IncomingRequest; waiting: number; defaults: Permissions }): JSX.Element {
  const app = useApp();
  const [permissions, setPermissions] = useState<Permissions>({ ...(request.preset ?? defaults), screen: true });
  const [remember, setRemember] = useState(false);
  const [left, setLeft] = useState(() => secondsLeft(request));

  useEffect(() => {
    const timer = setInterval(() => {
      const now = secondsLeft(request);
      setLeft(now);
      if (now <= 0) app.expireIncoming(request.request);
    }, 250);
    return () => clearInterval(timer);
  }, [app, request]);

  const answer = (accept: boolean) => void app.respondIncoming(request.request, accept, { ...permissions, screen: true }, remember);
  const who = request.peerName || formatId(request.peerId);
  const known = useKnownBy(request);

  return (
    <Dialog
      title="Connection request"
      label={`Connection request from ${who}`}
      actions={
        <>
          <span class="countdown" aria-label="Seconds left">
            {left} s
          </span>
          <Button kind="secondary" onClick={() => answer(false)}>
            Decline
          </Button>
          <Button kind="primary" onClick={() => answer(true)}>
            Accept
          </Button>
        </>
      }
    >
      <p class="incoming-lead">
        <strong class="incoming-name">{who}</strong> wants to connect to this PC.
      </p>
      <div class="incoming-peer">
        <span class="mono muted">{formatId(request.peerId)}</span>
        <span class="muted">
          {request.peerOs}
          {request.peerPlace ? ` · ${request.peerPlace}` : ""}
        </span>
        {request.verifiedEmail ? <span class="tag ok">{request.verifiedEmail}</span> : <span class="tag">E-mail not verified</span>}
        {known && <span class="tag ok">{KNOWN_TEXT[known]}</span>}
      </div>
      <fieldset class="permissions">
        <legend>Choose what they may do on this PC if you accept.</legend>
        {PERMISSION_KEYS.map((key) => (
          <label key={key} class="check">
            <input
              type="checkbox"
              name={key}
              checked={key === "screen" ? true : permissions[key]}
              disabled={key === "screen"}
              onChange={(e) => setPermissions({ ...permissions, [key]: (e.currentTarget as HTMLInputElement).checked })}
            />
            {PERMISSION_LABELS[key]}
          </label>
        ))}
      </fieldset>
      <label class="check">
        <input type="checkbox" name="remember" checked={remember} onChange={(e) => setRemember((e.currentTarget as HTMLInputElement).checked)} />
        Remember these permissions for this PC
      </label>
      {waiting > 0 && <p class="muted small">{waiting === 1 ? "One more request is waiting." : `${waiting} more requests are waiting.`}</p>}
    </Dialog>
  );
}
