// A live viewer session: the remote picture's place, the session's tools, statistics and chat.

import type { JSX } from "preact";
import { useState } from "preact/hooks";
import type { QualityPreset } from "../../bridge/records";
import { formatId } from "../../state/format";
import { sessionLabels, type SessionStats, type ViewerSession } from "../../state/model";
import { Notices } from "../../shell/Notices";
import { Chat } from "../../ui/Chat";
import { Button, Dialog, Empty, IconButton } from "../../ui/components";
import { useApp, useAppState } from "../../ui/context";
import { VideoArea } from "./VideoArea";

const PATH_TEXT: Record<string, string> = {
  connecting: "Connecting",
  lan: "Local network",
  direct: "Direct",
  relay: "Relay",
};

const QUALITY_TEXT: Record<QualityPreset, string> = { speed: "Speed", balanced: "Balanced", quality: "Quality" };

export function SessionView({ id }: { id: string }): JSX.Element {
  const session = useAppState((s) => s.viewers.find((v) => v.id === id));
  const label = useAppState((s) => sessionLabels(s.viewers).get(id));
  if (!session) return <Empty>This session has ended.</Empty>;
  return <Session session={session} label={label ?? session.peerName} />;
}

function Session({ session, label }: { session: ViewerSession; label: string }): JSX.Element {
  const app = useApp();
  const fit = useAppState((s) => s.config?.fit_to_window ?? true);
  const overlays = useAppState((s) => s.overlays);
  const [chat, setChat] = useState(false);
  const [confirmRestart, setConfirmRestart] = useState(false);
  const [recordBusy, setRecordBusy] = useState(false);
  const [shotBusy, setShotBusy] = useState(false);
  const peer = session.peerName || formatId(session.peerId);
  const id = session.id;

  const toggleRecording = async () => {
    setRecordBusy(true);
    await (session.recording ? app.stopRecording(id) : app.startRecording(id));
    setRecordBusy(false);
  };
  const screenshot = async () => {
    setShotBusy(true);
    await app.screenshot(id);
    setShotBusy(false);
  };

  return (
    <div class="screen session">
      <header class="session-bar">
        <div class="session-title">
          <strong>{label}</strong>
          <span class="mono muted">{formatId(session.peerId)}</span>
          {session.mode === "view" && <span class="tag">View only</span>}
          {session.recording && <span class="tag rec">Recording</span>}
          {session.privacy && <span class="tag">Privacy on</span>}
          {session.restarting && <span class="tag warn">Restarting</span>}
        </div>
        <Stats stats={session.stats} />
      </header>
      <div class="toolbar" role="toolbar" aria-label="Session tools">
        {/* Until the viewer picks a preset, the picture comes as the other PC's settings offer it. */}
        <label class="toolbar-field">
          <span class="toolbar-label">Picture</span>
          <select
            class="select"
            aria-label="Picture quality"
            value={session.quality ?? ""}
            onChange={(e) => void app.setQuality(id, e.currentTarget.value as QualityPreset)}
          >
            <option value="" disabled>
              As the other PC offers
            </option>
            {(Object.keys(QUALITY_TEXT) as QualityPreset[]).map((q) => (
              <option key={q} value={q}>
                {QUALITY_TEXT[q]}
              </option>
            ))}
          </select>
        </label>
        {session.monitors > 1 && (
          <div class="segmented small" role="group" aria-label="Monitor">
            {Array.from({ length: session.monitors }, (_, i) => (
              <button
                key={i}
                type="button"
                class={session.monitor === i ? "active" : ""}
                aria-pressed={session.monitor === i}
                title={`Monitor ${i + 1}`}
                aria-label={`Monitor ${i + 1}`}
                onClick={() => void app.selectMonitor(id, i)}
              >
                {i + 1}
              </button>
            ))}
          </div>
        )}
        <span class="toolbar-sep" />
        <IconButton icon="keyboard" label="Send Ctrl+Alt+Del" disabled={!session.canInput} onClick={() => void app.sendCtrlAltDel(id)} />
        <IconButton
          icon={session.privacy ? "eyeOff" : "eye"}
          label={session.privacy ? "Switch privacy mode off" : "Switch privacy mode on"}
          active={session.privacy}
          disabled={!session.canInput}
          onClick={() => void app.setPrivacy(id, !session.privacy)}
        />
        <IconButton
          icon="clipboard"
          label={session.clipboard ? "Stop sharing the clipboard" : "Share the clipboard"}
          active={session.clipboard}
          disabled={!session.canClipboard}
          onClick={() => void app.setClipboard(id, !session.clipboard)}
        />
        <IconButton icon="fit" label={fit ? "Show at 100 %" : "Fit to window"} active={fit} onClick={() => void app.saveConfig({ fit_to_window: !fit })} />
        <span class="toolbar-sep" />
        <IconButton icon="camera" label="Save a screenshot" disabled={shotBusy} onClick={() => void screenshot()} />
        <IconButton
          icon={session.recording ? "stop" : "record"}
          label={session.recording ? "Stop recording" : "Record this session"}
          active={session.recording}
          class={session.recording ? "recording" : ""}
          disabled={recordBusy}
          onClick={() => void toggleRecording()}
        />
        <IconButton icon="folder" label="Files" onClick={() => app.navigate({ screen: "files", session: id })} />
        <IconButton icon="power" label="Restart the remote PC" disabled={!session.canRestart} onClick={() => setConfirmRestart(true)} />
        <IconButton icon="chat" label="Chat" active={chat} badge={chat ? 0 : session.unread} onClick={() => setChat(!chat)} />
        <span class="toolbar-fill" />
        <Button kind="danger" icon="x" onClick={() => void app.disconnect(id)}>
          Disconnect
        </Button>
      </div>
      <Notices inline />
      <div class="session-body">
        <VideoArea
          session={id}
          fit={fit}
          hidden={overlays > 0}
          label={`Remote screen of ${peer}${session.width ? ` · ${session.width} × ${session.height}` : ""}`}
        />
        {chat && (
          <aside class="session-chat" aria-label="Chat">
            <Chat id={id} lines={session.chat} peer={peer} />
          </aside>
        )}
      </div>
      {confirmRestart && (
        <Dialog
          title="Restart the remote PC?"
          onClose={() => setConfirmRestart(false)}
          actions={
            <>
              <Button kind="ghost" onClick={() => setConfirmRestart(false)}>
                Cancel
              </Button>
              <Button
                kind="danger"
                onClick={() => {
                  setConfirmRestart(false);
                  void app.restartRemote(id);
                }}
              >
                Restart
              </Button>
            </>
          }
        >
          <p>
            {peer} restarts now. The session ends, and Tarnwick connects again when the PC is back.
          </p>
        </Dialog>
      )}
    </div>
  );
}

function Stats({ stats }: { stats: SessionStats | null }): JSX.Element {
  if (!stats) return <div class="stats muted">Waiting for statistics…</div>;
  return (
    <dl class="stats" aria-label="Statistics">
      <div>
        <dt>Path</dt>
        <dd>{PATH_TEXT[stats.path] ?? stats.path}</dd>
      </div>
      <div>
        <dt>Round trip</dt>
        <dd>{stats.rttMs} ms</dd>
      </div>
      <div>
        <dt>Frames</dt>
        <dd>{stats.fps} fps</dd>
      </div>
      <div>
        <dt>Picture</dt>
        <dd>
          {stats.width} × {stats.height}
        </dd>
      </div>
    </dl>
  );
}
