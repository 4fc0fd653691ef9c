// The address book: PCs the account knows by ID, with their remembered permissions; add, remove,
// connect, report, and export the list to a file.

import type { JSX } from "preact";
import { useCallback, useEffect, useState } from "preact/hooks";
import { REPORT_REASONS, type Contact, type ReportReason } from "../../api/client";
import { call } from "../../bridge";
import { PERMISSION_KEYS } from "../../bridge/records";
import { messageOf } from "../../state/errors";
import { digitsOnly, formatDate, formatId } from "../../state/format";
import { Button, Card, Dialog, Empty, ErrorText, Field, useAction } from "../../ui/components";
import { useApp } from "../../ui/context";
import { PERMISSION_LABELS } from "../home/permissions";

export function Contacts(): JSX.Element {
  const app = useApp();
  const [contacts, setContacts] = useState<Contact[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [reporting, setReporting] = useState<string | null>(null);

  const load = useCallback(async () => {
    if (!app.api) return;
    try {
      setContacts(await app.api.contacts());
      setError(null);
    } catch (e) {
      setError(messageOf(e));
    }
  }, [app]);
  useEffect(() => {
    void load();
  }, [load]);

  const remove = async (contact: Contact) => {
    try {
      await app.api?.removeContact(contact.public_id);
    } catch (e) {
      app.notify("error", messageOf(e));
    }
    await load();
  };

  const exportList = async () => {
    const day = new Date().toISOString().slice(0, 10);
    const content = JSON.stringify({ address_book: contacts ?? [] }, null, 2);
    try {
      const path = await call("save_export", { name: `tarnwick-export-${day}.json`, content });
      app.notify("success", `Saved to ${path}`);
    } catch (e) {
      app.notify("error", messageOf(e));
    }
  };

  return (
    <div class="screen contacts">
      <header class="screen-head">
        <h1>Address book</h1>
        <Button kind="ghost" icon="download" disabled={!contacts?.length} onClick={() => void exportList()}>
          Export
        </Button>
      </header>
      <AddContact onAdded={load} />
      <ErrorText text={error} />
      <Card>
        {contacts === null ? null : contacts.length === 0 ? (
          <Empty>The address book is empty.</Empty>
        ) : (
          <ul class="device-list" aria-label="Address book">
            {contacts.map((c) => (
              <li key={c.public_id} class="device" aria-label={c.name || formatId(c.public_id)}>
                <div class="device-main">
                  <strong>{c.name || formatId(c.public_id)}</strong>
                  <div class="muted small">
                    <span class="mono">{formatId(c.public_id)}</span> · added {formatDate(c.added_at)}
                  </div>
                  {c.preset && (
                    <div class="muted small">
                      Allowed:{" "}
                      {PERMISSION_KEYS.filter((k) => c.preset?.[k])
                        .map((k) => PERMISSION_LABELS[k].toLowerCase())
                        .join(", ") || "the screen only"}
                    </div>
                  )}
                </div>
                <div class="row">
                  <Button kind="primary" onClick={() => void app.connect(c.public_id, "full")}>
                    Connect
                  </Button>
                  <Button kind="ghost" onClick={() => setReporting(c.public_id)}>
                    Report
                  </Button>
                  <Button kind="ghost" onClick={() => void remove(c)}>
                    Remove
                  </Button>
                </div>
              </li>
            ))}
          </ul>
        )}
      </Card>
      {reporting && <ReportDialog publicId={reporting} onDone={() => setReporting(null)} />}
    </div>
  );
}

function AddContact({ onAdded }: { onAdded: () => Promise<void> }): JSX.Element {
  const app = useApp();
  const [id, setId] = useState("");
  const [name, setName] = useState("");
  const action = useAction();
  const submit = async (e: Event) => {
    e.preventDefault();
    if (await action.run(() => app.api!.addContact(id, name.trim() || undefined))) {
      setId("");
      setName("");
      await onAdded();
    }
  };
  return (
    <Card title="Add a PC">
      <form class="row wrap" onSubmit={submit} aria-label="Add a PC">
        <input
          class="input mono id-input"
          aria-label="ID"
          placeholder="123 456 789"
          inputMode="numeric"
          value={formatId(id)}
          onInput={(e) => {
            const digits = digitsOnly(e.currentTarget.value).slice(0, 9);
            setId(digits);
            e.currentTarget.value = formatId(digits);
          }}
        />
        <input class="input" aria-label="Name" placeholder="Name (optional)" value={name} onInput={(e) => setName(e.currentTarget.value)} />
        <Button kind="primary" type="submit" busy={action.busy} disabled={id.length !== 9}>
          Add
        </Button>
      </form>
      <ErrorText text={action.error} />
    </Card>
  );
}

export function ReportDialog({ publicId, onDone }: { publicId: string; onDone: () => void }): JSX.Element {
  const app = useApp();
  const [reason, setReason] = useState<ReportReason>("spam");
  const [details, setDetails] = useState("");
  const action = useAction();
  const submit = async (e: Event) => {
    e.preventDefault();
    if (await action.run(() => app.api!.fileReport(publicId, reason, details.trim()))) {
      app.notify("success", `Thank you. ${formatId(publicId)} has been reported.`);
      onDone();
    }
  };
  return (
    <Dialog title={`Report ${formatId(publicId)}`} onClose={onDone}>
      <form class="stack" onSubmit={submit} aria-label="Report">
        <ReportFields reason={reason} setReason={setReason} details={details} setDetails={setDetails} />
        <ErrorText text={action.error} />
        <div class="row end">
          <Button kind="ghost" onClick={onDone}>
            Cancel
          </Button>
          <Button kind="danger" type="submit" busy={action.busy}>
            Report
          </Button>
        </div>
      </form>
    </Dialog>
  );
}

export const REASON_TEXT: Record<ReportReason, string> = { spam: "Spam", scam: "Scam", abuse: "Abuse", other: "Something else" };

export function ReportFields(props: {
  reason: ReportReason;
  setReason: (r: ReportReason) => void;
  details: string;
  setDetails: (d: string) => void;
}): JSX.Element {
  return (
    <>
      <Field label="Reason">
        <select class="select" value={props.reason} onChange={(e) => props.setReason(e.currentTarget.value as ReportReason)}>
          {REPORT_REASONS.map((r) => (
            <option key={r} value={r}>
              {REASON_TEXT[r]}
            </option>
          ))}
        </select>
      </Field>
      <Field label="What happened">
        <textarea class="input" rows={3} value={props.details} onInput={(e) => props.setDetails(e.currentTarget.value)} />
      </Field>
    </>
  );
}
