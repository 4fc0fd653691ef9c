// Files: this PC's and the remote PC's folders side by side, transfers between them, and the
// transfer list with progress, pause, resume and cancel.

import type { JSX } from "preact";
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { call } from "../../bridge";
import type { ConflictPolicy, FileEntry, FileListing, TransferInfo } from "../../bridge/records";
import { messageOf } from "../../state/errors";
import { formatBytes, formatDate, formatDay, formatDuration } from "../../state/format";
import { Button, Card, Empty, ErrorText, IconButton, Progress } from "../../ui/components";
import { sessionLabels } from "../../state/model";
import { useApp, useAppState } from "../../ui/context";
import { Icon } from "../../ui/icons";

type View = { kind: "roots"; entries: FileEntry[] } | { kind: "folder"; listing: FileListing };

interface Lister {
  roots(): Promise<FileEntry[]>;
  list(path: string): Promise<FileListing>;
}

interface Pane {
  view: View | null;
  selected: FileEntry | null;
  busy: boolean;
  error: string | null;
  select(entry: FileEntry | null): void;
  open(entry: FileEntry): void;
  up(): void;
  roots(): void;
  refresh(): void;
  /** Lists the shown folder again, keeping the selection where its entry is still there. */
  reload(): void;
}

/** The state of one side: what it shows, what is selected, and how to move around. */
function usePane(lister: Lister | null, key: string): Pane {
  const [view, setView] = useState<View | null>(null);
  const [selected, select] = useState<FileEntry | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  // Only the newest listing asked for is shown: an older answer arriving late is dropped.
  const latest = useRef(0);
  const load = useCallback(
    async (path: string | null, keepSelection = false) => {
      if (!lister) return;
      const ask = ++latest.current;
      setBusy(true);
      setError(null);
      try {
        const next: View = path === null ? { kind: "roots", entries: await lister.roots() } : { kind: "folder", listing: await lister.list(path) };
        if (ask !== latest.current) return;
        setView(next);
        const entries = next.kind === "roots" ? next.entries : next.listing.entries;
        select((was) => (keepSelection && was ? (entries.find((e) => e.path === was.path) ?? null) : null));
      } catch (e) {
        if (ask === latest.current) setError(messageOf(e));
      } finally {
        if (ask === latest.current) setBusy(false);
      }
    },
    // A new lister comes with a new key (another session); the key is what matters.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [key],
  );

  useEffect(() => {
    setView(null);
    select(null);
    void load(null);
  }, [load]);

  return {
    view,
    selected,
    busy,
    error,
    select,
    open: (entry) => {
      if (entry.kind !== "file") void load(entry.path);
    },
    up: () => void load(view?.kind === "folder" ? view.listing.parent : null),
    roots: () => void load(null),
    refresh: () => void load(view?.kind === "folder" ? view.listing.path : null),
    reload: () => {
      if (view?.kind === "folder") void load(view.listing.path, true);
    },
  };
}

/**
 * Where a transfer writes, the same way for both directions: the folder, and the file in it. An
 * upload's target is the remote folder; a download's is the local file itself.
 */
export function transferDestination(t: Pick<TransferInfo, "direction" | "name" | "target">): { folder: string; file: string } {
  if (t.direction === "upload") {
    const sep = t.target.includes("\\") && !t.target.includes("/") ? "\\" : "/";
    return { folder: t.target, file: t.target.endsWith(sep) ? t.target + t.name : t.target + sep + t.name };
  }
  const cut = Math.max(t.target.lastIndexOf("/"), t.target.lastIndexOf("\\"));
  const folder = cut < 0 ? t.target : cut === 0 ? t.target.slice(0, 1) : t.target.slice(0, cut);
  return { folder, file: t.target };
}

/** Whether `path` is `folder` or lies below it, with either separator. */
export function within(path: string, folder: string): boolean {
  if (path === folder) return true;
  const prefix = folder.endsWith("/") || folder.endsWith("\\") ? folder : null;
  return prefix ? path.startsWith(prefix) : path.startsWith(folder + "/") || path.startsWith(folder + "\\");
}

const localLister: Lister = {
  roots: () => call("local_roots"),
  list: (path) => call("local_list", { path }),
};

function remoteLister(id: string): Lister {
  return {
    roots: () => call("files_roots", { id }),
    list: (path) => call("files_list", { id, path }),
  };
}

export function Files({ session }: { session: string | null }): JSX.Element {
  const app = useApp();
  const viewers = useAppState((s) => s.viewers);
  const current = viewers.find((v) => v.id === session) ?? viewers[0] ?? null;
  const labels = sessionLabels(viewers);
  const local = usePane(localLister, "local");
  const remote = usePane(current ? remoteLister(current.id) : null, current?.id ?? "none");
  const [conflict, setConflict] = useState<ConflictPolicy>("keep_both");
  const [starting, setStarting] = useState(false);
  const [startError, setStartError] = useState<string | null>(null);

  useEffect(() => {
    void app.loadTransfers();
  }, [app]);

  const folderOf = (pane: Pane) => (pane.view?.kind === "folder" ? pane.view.listing.path : null);

  // A transfer that ends changes the folder it wrote into: a pane showing that folder (or one
  // above it, where a sent folder appears) lists it again. An upload's target is the remote
  // folder, a download's the local file.
  const transfers = useAppState((s) => s.transfers);
  const ended = useRef<Set<number> | null>(null);
  useEffect(() => {
    const over = transfers.filter((t) => t.state === "done" || t.state === "error" || t.state === "cancelled");
    const seen = ended.current;
    ended.current = new Set(over.map((t) => t.id));
    if (seen === null) return;
    const fresh = over.filter((t) => !seen.has(t.id));
    const touches = (pane: Pane, into: (t: TransferInfo) => boolean) => {
      const folder = folderOf(pane);
      return folder !== null && fresh.some((t) => into(t) && within(t.target, folder));
    };
    if (touches(remote, (t) => t.direction === "upload" && t.session === current?.id)) remote.reload();
    if (touches(local, (t) => t.direction === "download")) local.reload();
    // Each pane's folder is read when transfers change; the panes themselves are not a cause.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [transfers]);

  const transfer = async (direction: "upload" | "download") => {
    if (!current) return;
    const from = direction === "upload" ? local : remote;
    const to = direction === "upload" ? remote : local;
    const source = from.selected;
    const target = folderOf(to);
    if (!source || target === null) return;
    setStarting(true);
    const refusal = await app.startTransfer(
      { id: current.id, direction, source: source.path, target, conflict },
      source.kind === "file",
    );
    setStarting(false);
    setStartError(refusal);
  };

  const canUpload = Boolean(current && local.selected && local.selected.kind !== "drive" && folderOf(remote) !== null);
  const canDownload = Boolean(current && remote.selected && remote.selected.kind !== "drive" && folderOf(local) !== null);

  return (
    <div class="screen files">
      <header class="screen-head">
        <h1>Files</h1>
        {viewers.length > 1 && (
          <select
            class="select"
            aria-label="Session"
            value={current?.id ?? ""}
            onChange={(e) => app.navigate({ screen: "files", session: e.currentTarget.value })}
          >
            {viewers.map((v) => (
              <option key={v.id} value={v.id}>
                {labels.get(v.id)}
              </option>
            ))}
          </select>
        )}
      </header>
      <div class="panes">
        <PaneView title="This PC" pane={local} label="This PC" />
        <div class="pane-actions">
          <Button icon="arrowRight" disabled={!canUpload} busy={starting} onClick={() => void transfer("upload")}>
            Send
          </Button>
          <Button icon="arrowLeft" disabled={!canDownload} busy={starting} onClick={() => void transfer("download")}>
            Receive
          </Button>
          <label class="field">
            <span class="field-label">If the name exists</span>
            <select class="select" aria-label="If the name exists" value={conflict} onChange={(e) => setConflict(e.currentTarget.value as ConflictPolicy)}>
              <option value="keep_both">Keep both</option>
              <option value="overwrite">Replace</option>
              <option value="fail">Do not copy</option>
            </select>
          </label>
          <ErrorText text={startError} />
        </div>
        {current ? (
          <PaneView
            title={labels.get(current.id)!}
            pane={remote}
            label="Remote PC"
            note={current.canFiles ? null : "The other side did not allow file transfer in this session."}
          />
        ) : (
          <section class="pane" aria-label="Remote PC">
            <Empty>Connect to a PC to see its files.</Empty>
          </section>
        )}
      </div>
      <Transfers />
    </div>
  );
}

function PaneView({ title, pane, label, note }: { title: string; pane: Pane; label: string; note?: string | null }): JSX.Element {
  const view = pane.view;
  const entries = view ? (view.kind === "roots" ? view.entries : view.listing.entries) : [];
  const path = view?.kind === "folder" ? view.listing.path : null;
  // Another folder starts at its top; the same one listed again keeps its place.
  const list = useRef<HTMLUListElement>(null);
  const shown = view === null ? null : (path ?? "");
  useEffect(() => {
    if (list.current) list.current.scrollTop = 0;
  }, [shown]);
  return (
    <section class="pane" aria-label={label} aria-busy={pane.busy ? "true" : undefined}>
      <header class="pane-head">
        <strong>{title}</strong>
        <div class="row">
          <IconButton icon="up" label="Up" disabled={!path} onClick={pane.up} />
          <IconButton icon="drive" label="Start" onClick={pane.roots} />
          <IconButton icon="refresh" label="Refresh" onClick={pane.refresh} />
        </div>
      </header>
      <div class="pane-path mono" title={path ?? ""}>
        {path ?? "Places"}
      </div>
      {note && <p class="muted small pane-note">{note}</p>}
      <ErrorText text={pane.error} />
      <ul class="entries" role="listbox" aria-label={`Files of ${label}`} ref={list}>
        {entries.map((entry) => (
          <li key={entry.path}>
            <button
              type="button"
              role="option"
              aria-selected={pane.selected?.path === entry.path}
              class={`entry${pane.selected?.path === entry.path ? " selected" : ""}`}
              title={entry.modified ? `${entry.name}\n${formatDate(entry.modified)}` : entry.name}
              onClick={() => pane.select(entry)}
              onDblClick={() => pane.open(entry)}
              onKeyDown={(e) => {
                if (e.key === "Enter") pane.open(entry);
              }}
            >
              <Icon name={entry.kind === "file" ? "file" : entry.kind === "drive" ? "drive" : "folder"} size={16} />
              <span class="entry-name">{entry.name}</span>
              <span class="entry-size">{entry.kind === "file" ? formatBytes(entry.size) : ""}</span>
              <span class="entry-date">{entry.modified ? formatDay(entry.modified) : ""}</span>
            </button>
          </li>
        ))}
        {view && entries.length === 0 && <li class="empty">This folder is empty.</li>}
      </ul>
      {view?.kind === "folder" && view.listing.truncated && <p class="muted small">Only the first 5000 items are shown.</p>}
    </section>
  );
}

const STATE_TEXT: Record<TransferInfo["state"], string> = {
  queued: "Waiting",
  running: "Copying",
  paused: "Paused",
  done: "Done",
  error: "Failed",
  cancelled: "Cancelled",
};

const EXISTS = "A file with that name already exists.";

function Transfers(): JSX.Element {
  const app = useApp();
  const transfers = useAppState((s) => s.transfers);
  const finished = transfers.some((t) => t.state === "done" || t.state === "error" || t.state === "cancelled");
  // A transfer added since the last look is brought into view: the list may lie below the fold.
  const list = useRef<HTMLUListElement>(null);
  const known = useRef<Set<number> | null>(null);
  useEffect(() => {
    const seen = known.current;
    known.current = new Set(transfers.map((t) => t.id));
    // The list as first loaded is not news.
    if (seen === null || seen.size === 0) return;
    const added = transfers.filter((t) => !seen.has(t.id)).at(-1);
    if (added) list.current?.querySelector(`[data-transfer="${added.id}"]`)?.scrollIntoView({ block: "nearest" });
  }, [transfers]);
  return (
    <Card
      title="Transfers"
      class="transfers"
      actions={
        <Button kind="ghost" disabled={!finished} onClick={() => void app.clearTransfers()}>
          Clear finished
        </Button>
      }
    >
      {transfers.length === 0 ? (
        <Empty>No transfers.</Empty>
      ) : (
        <ul class="transfer-list" aria-label="Transfers" ref={list}>
          {transfers.map((t) => (
            <TransferRow key={t.id} transfer={t} />
          ))}
        </ul>
      )}
    </Card>
  );
}

function TransferRow({ transfer: t }: { transfer: TransferInfo }): JSX.Element {
  const app = useApp();
  const open = t.state === "queued" || t.state === "running" || t.state === "paused";
  const conflictRetry = t.state === "error" && t.error === EXISTS && app.canRestartTransfer(t.id);
  const destination = transferDestination(t);
  return (
    <li
      class={`transfer ${t.state}`}
      data-transfer={t.id}
      aria-label={`${t.direction === "upload" ? "Sending" : "Receiving"} ${t.name}`}
    >
      <Icon name={t.direction === "upload" ? "arrowRight" : "arrowLeft"} size={16} />
      <div class="transfer-main">
        <div class="transfer-line">
          <span class="transfer-name">{t.name}</span>
          <span class="transfer-state">{STATE_TEXT[t.state]}</span>
        </div>
        <Progress value={t.done} max={t.total} />
        <div class="transfer-line small muted">
          <span class="mono transfer-target" title={destination.file}>
            to {destination.folder}
          </span>
          <span>
            {formatBytes(t.done)} of {formatBytes(t.total)}
            {t.state === "running" && t.bytes_per_sec > 0 && ` · ${formatBytes(t.bytes_per_sec)}/s`}
            {t.state === "running" && t.eta_secs !== null && ` · ${formatDuration(t.eta_secs)} left`}
          </span>
        </div>
        {t.error && <ErrorText text={t.error} />}
        {conflictRetry && (
          <div class="row">
            <Button onClick={() => void app.restartTransfer(t.id, "overwrite")}>Replace it</Button>
            <Button onClick={() => void app.restartTransfer(t.id, "keep_both")}>Keep both</Button>
          </div>
        )}
      </div>
      <div class="row">
        {(t.state === "running" || t.state === "queued") && (
          <IconButton icon="pause" label="Pause" onClick={() => void app.transferAction("transfer_pause", t.id)} />
        )}
        {t.state === "paused" && <IconButton icon="play" label="Resume" onClick={() => void app.transferAction("transfer_resume", t.id)} />}
        {open && <IconButton icon="x" label="Cancel" onClick={() => void app.transferAction("transfer_cancel", t.id)} />}
      </div>
    </li>
  );
}
