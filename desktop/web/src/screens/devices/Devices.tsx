// The account's devices: connect to one, wake an offline one on the local network, rename or
// remove one.

import type { JSX } from "preact";
import { useCallback, useEffect, useState } from "preact/hooks";
import type { Device } from "../../api/client";
import { call } from "../../bridge";
import { messageOf } from "../../state/errors";
import { formatDate, formatId } from "../../state/format";
import { Button, Card, Dialog, Empty, ErrorText, Field, useAction } from "../../ui/components";
import { useApp, useAppState } from "../../ui/context";

export function Devices(): JSX.Element {
  const app = useApp();
  const ownId = useAppState((s) => s.identity?.public_id ?? null);
  const [devices, setDevices] = useState<Device[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [renaming, setRenaming] = useState<Device | null>(null);
  const [removing, setRemoving] = useState<Device | null>(null);

  const load = useCallback(async () => {
    if (!app.api) return;
    try {
      setDevices(await app.api.devices());
      setError(null);
    } catch (e) {
      setError(messageOf(e));
    }
  }, [app]);
  useEffect(() => {
    void load();
  }, [load]);

  const wake = async (device: Device) => {
    if (!device.mac) return;
    try {
      const sent = await call("engine_wake", { mac: device.mac });
      app.notify("success", `Wake-up sent to ${device.name} (${sent} ${sent === 1 ? "network" : "networks"}).`);
    } catch (e) {
      app.notify("error", messageOf(e));
    }
  };

  return (
    <div class="screen devices">
      <header class="screen-head">
        <h1>Devices</h1>
        <Button kind="ghost" icon="refresh" onClick={() => void load()}>
          Refresh
        </Button>
      </header>
      <ErrorText text={error} />
      <Card>
        {devices === null ? null : devices.length === 0 ? (
          <Empty>No devices yet. Sign in on another PC to see it here.</Empty>
        ) : (
          <ul class="device-list" aria-label="Devices">
            {devices.map((d) => (
              <li key={d.id} class="device" aria-label={d.name}>
                <span class={`dot ${d.online ? "online" : "offline"}`} title={d.online ? "Online" : "Offline"} />
                <div class="device-main">
                  <strong>{d.name}</strong>
                  {d.public_id === ownId && <span class="tag ok">This PC</span>}
                  <div class="muted small">
                    <span class="mono">{formatId(d.public_id)}</span> · {d.os} {d.version}
                    {!d.online && d.last_seen ? ` · last seen ${formatDate(d.last_seen)}` : ""}
                  </div>
                </div>
                <div class="row">
                  {d.public_id !== ownId && (
                    <Button kind="primary" disabled={!d.online} onClick={() => void app.connect(d.public_id, "full")}>
                      Connect
                    </Button>
                  )}
                  {!d.online && d.mac && (
                    <Button icon="wake" onClick={() => void wake(d)}>
                      Wake
                    </Button>
                  )}
                  <Button kind="ghost" onClick={() => setRenaming(d)}>
                    Rename
                  </Button>
                  <Button kind="ghost" onClick={() => setRemoving(d)}>
                    Remove
                  </Button>
                </div>
              </li>
            ))}
          </ul>
        )}
      </Card>
      {renaming && <RenameDialog device={renaming} onDone={() => setRenaming(null)} onSaved={load} />}
      {removing && <RemoveDialog device={removing} onDone={() => setRemoving(null)} onRemoved={load} />}
    </div>
  );
}

function RenameDialog({ device, onDone, onSaved }: { device: Device; onDone: () => void; onSaved: () => Promise<void> }): JSX.Element {
  const app = useApp();
  const [name, setName] = useState(device.name);
  const action = useAction();
  const submit = async (e: Event) => {
    e.preventDefault();
    if (await action.run(() => app.api!.renameDevice(device.id, name.trim()))) {
      await onSaved();
      onDone();
    }
  };
  return (
    <Dialog title="Rename device" onClose={onDone}>
      <form class="stack" onSubmit={submit} aria-label="Rename device">
        <Field label="Name" error={action.error}>
          <input class="input" autofocus value={name} onInput={(e) => setName(e.currentTarget.value)} />
        </Field>
        <div class="row end">
          <Button kind="ghost" onClick={onDone}>
            Cancel
          </Button>
          <Button kind="primary" type="submit" busy={action.busy} disabled={!name.trim()}>
            Save
          </Button>
        </div>
      </form>
    </Dialog>
  );
}

function RemoveDialog({ device, onDone, onRemoved }: { device: Device; onDone: () => void; onRemoved: () => Promise<void> }): JSX.Element {
  const app = useApp();
  const action = useAction();
  return (
    <Dialog
      title="Remove this device?"
      onClose={onDone}
      actions={
        <>
          <Button kind="ghost" onClick={onDone}>
            Cancel
          </Button>
          <Button
            kind="danger"
            busy={action.busy}
            onClick={async () => {
              if (await action.run(() => app.api!.removeDevice(device.id))) {
                await onRemoved();
                onDone();
              }
            }}
          >
            Remove
          </Button>
        </>
      }
    >
      <p>
        {device.name} ({formatId(device.public_id)}) leaves your account. It registers again when someone signs in on it.
      </p>
      <ErrorText text={action.error} />
    </Dialog>
  );
}
