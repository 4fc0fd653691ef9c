// Recordings of viewer sessions: the list, playback through the application's own scheme, export
// to a plain video file, and deletion.

import type { JSX } from "preact";
import { useEffect, useState } from "preact/hooks";
import { call } from "../../bridge";
import type { RecordingInfo } from "../../bridge/records";
import { CANNOT_PLAY, fetchRecording, recordingUrl } from "../../bridge/recordings";
import { messageOf } from "../../state/errors";
import { formatBytes, formatDate, formatDuration, formatId } from "../../state/format";
import { Button, Card, Dialog, Empty, ErrorText } from "../../ui/components";
import { useApp } from "../../ui/context";

export function Recordings(): JSX.Element {
  const app = useApp();
  const [recordings, setRecordings] = useState<RecordingInfo[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [playing, setPlaying] = useState<RecordingInfo | null>(null);
  const [deleting, setDeleting] = useState<RecordingInfo | null>(null);
  // Recordings being exported: one export of a recording at a time.
  const [exporting, setExporting] = useState<ReadonlySet<string>>(new Set());

  const load = async () => {
    try {
      const list = await call("recordings_list");
      setRecordings([...list].sort((a, b) => b.started - a.started));
      setError(null);
    } catch (e) {
      setError(messageOf(e));
    }
  };
  useEffect(() => {
    void load();
  }, []);

  const exportOne = async (recording: RecordingInfo) => {
    setExporting((was) => new Set(was).add(recording.id));
    try {
      const path = await call("recording_export", { id: recording.id });
      app.notify("success", `Exported to ${path}`);
    } catch (e) {
      app.notify("error", messageOf(e));
    } finally {
      setExporting((was) => {
        const next = new Set(was);
        next.delete(recording.id);
        return next;
      });
    }
  };

  const remove = async (recording: RecordingInfo) => {
    setDeleting(null);
    try {
      await call("recording_delete", { id: recording.id });
    } catch (e) {
      app.notify("error", messageOf(e));
    }
    await load();
  };

  return (
    <div class="screen recordings">
      <header class="screen-head">
        <h1>Recordings</h1>
        <Button kind="ghost" icon="refresh" onClick={() => void load()}>
          Refresh
        </Button>
      </header>
      <ErrorText text={error} />
      <Card>
        {recordings === null ? null : recordings.length === 0 ? (
          <Empty>No recordings yet. Record a session with the record button of its toolbar.</Empty>
        ) : (
          <table class="table" aria-label="Recordings">
            <thead>
              <tr>
                <th>PC</th>
                <th>Started</th>
                <th>Length</th>
                <th>Size</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {recordings.map((r) => (
                <tr key={r.id}>
                  <td>
                    <strong>{r.peer_name || formatId(r.peer_id)}</strong>
                    <div class="muted small mono">{formatId(r.peer_id)}</div>
                  </td>
                  <td>{formatDate(r.started)}</td>
                  <td>{r.complete ? formatDuration(r.duration_ms / 1000) : <span class="tag warn">Unfinished</span>}</td>
                  <td>{r.bytes ? formatBytes(r.bytes) : ""}</td>
                  <td class="actions">
                    <Button icon="play" onClick={() => setPlaying(r)}>
                      Play
                    </Button>
                    <Button icon="download" busy={exporting.has(r.id)} onClick={() => void exportOne(r)}>
                      {exporting.has(r.id) ? "Exporting…" : "Export"}
                    </Button>
                    <Button kind="danger" onClick={() => setDeleting(r)}>
                      Delete
                    </Button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </Card>
      {playing && <Player recording={playing} onClose={() => setPlaying(null)} />}
      {deleting && (
        <Dialog
          title="Delete this recording?"
          onClose={() => setDeleting(null)}
          actions={
            <>
              <Button kind="ghost" onClick={() => setDeleting(null)}>
                Keep it
              </Button>
              <Button kind="danger" onClick={() => void remove(deleting)}>
                Delete
              </Button>
            </>
          }
        >
          <p>
            The recording of {deleting.peer_name || formatId(deleting.peer_id)} from {formatDate(deleting.started)} is deleted from this PC.
          </p>
        </Dialog>
      )}
    </div>
  );
}

function Player({ recording, onClose }: { recording: RecordingInfo; onClose: () => void }): JSX.Element {
  const address = recordingUrl(recording.id);
  const [src, setSrc] = useState(address);
  const [error, setError] = useState<string | null>(null);
  // The native side decrypts the whole recording before the first picture, which takes a while.
  const [loading, setLoading] = useState(true);
  // The decrypted copy the native side keeps for playback is let go when the player closes, and
  // so is a blob made from it.
  useEffect(() => () => void call("recording_release").catch(() => {}), []);
  useEffect(() => () => {
    if (src !== address) URL.revokeObjectURL(src);
  }, [src, address]);

  const failed = async () => {
    if (src !== address) {
      setError(CANNOT_PLAY);
      return;
    }
    const playable = await fetchRecording(address);
    if ("src" in playable) {
      setSrc(playable.src);
    } else {
      setError(playable.error);
      setLoading(false);
    }
  };

  return (
    <Dialog title={`Recording of ${recording.peer_name || formatId(recording.peer_id)}`} onClose={onClose} wide>
      {error ? (
        <ErrorText text={error} />
      ) : (
        <div class="player-frame" aria-busy={loading ? "true" : undefined}>
          <video
            class="player"
            src={src}
            controls
            autoplay
            onLoadedData={() => setLoading(false)}
            onError={() => void failed()}
          />
          {loading && (
            <p class="player-loading" role="status">
              <span class="spinner" aria-hidden="true" /> Loading the recording…
            </p>
          )}
        </div>
      )}
    </Dialog>
  );
}
