// The page's reaction to each engine event, dispatched by its "t". Pure: the state before, the
// event and the local time in, the state after out.

import type { EngineEvent, EventOf } from "../bridge/records";
import { asksForPassword, connectFailedText } from "./connect-failed";
import { formatId } from "./format";
import { addNotice, peerLabel, type AppState, type ChatLine, type HostedSession, type ViewerSession } from "./model";

type Handlers = { [K in EngineEvent["t"]]: (state: AppState, event: EventOf<K>, now: number) => AppState };

const handlers: Handlers = {
  "session-started": (state, e) => {
    const session: ViewerSession = {
      id: e.id,
      peerName: e.peer_name,
      peerId: e.peer_id,
      mode: e.mode,
      width: e.width,
      height: e.height,
      monitors: e.monitors,
      monitor: 0,
      quality: null,
      canInput: e.can_input,
      canClipboard: e.can_clipboard,
      canFiles: e.can_files,
      canRestart: e.can_restart,
      clipboard: e.can_clipboard,
      privacy: false,
      recording: false,
      restarting: false,
      stats: null,
      chat: [],
      unread: 0,
    };
    // The event names no request: the oldest pending request to that PC is the one that succeeded.
    const pendingIndex = state.pending.findIndex((p) => p.remoteId === e.peer_id);
    return {
      ...state,
      viewers: [...state.viewers.filter((v) => v.id !== e.id), session],
      pending: pendingIndex < 0 ? state.pending : state.pending.filter((_, i) => i !== pendingIndex),
      reconnecting: state.reconnecting.filter((r) => r.remoteId !== e.peer_id),
      route: { screen: "session", id: e.id },
    };
  },

  "session-stats": (state, e) =>
    updateViewer(state, e.id, (v) => ({
      ...v,
      stats: { path: e.path, rttMs: e.rtt_ms, fps: e.fps, width: e.width, height: e.height },
    })),

  "session-ended": (state, e) => {
    const session = state.viewers.find((v) => v.id === e.id);
    if (!session) return state;
    const next: AppState = {
      ...state,
      viewers: state.viewers.filter((v) => v.id !== e.id),
      route: leaveSessionRoute(state, e.id),
    };
    return addNotice(next, "info", `The session with ${peerLabel(session)} ended: ${e.reason}`);
  },

  "connect-failed": (state, e) => {
    const failure = connectFailedText(e.code, e.message);
    let target = state.pending.find((p) => p.request === e.request);
    let next: AppState = { ...state, pending: state.pending.filter((p) => p.request !== e.request) };
    if (e.request === "") {
      // A reconnect attempt that stopped for good; it names no request, so the PC being
      // reconnected to is known only when there is exactly one.
      const only = state.reconnecting.length === 1 ? state.reconnecting[0] : undefined;
      if (only) target = { request: "", remoteId: only.remoteId, mode: "full" };
      next = { ...next, reconnecting: [] };
    }
    if (target && asksForPassword(e.code)) {
      const error = e.code === "wrong_password" ? failure : null;
      return { ...next, passwordPrompt: { remoteId: target.remoteId, mode: target.mode, error } };
    }
    const about = target ? `${formatId(target.remoteId)}: ` : "";
    return addNotice(next, "error", about + failure.text, failure.detail);
  },

  incoming: (state, e, now) => {
    if (state.incoming.some((r) => r.request === e.request)) return state;
    return {
      ...state,
      incoming: [
        ...state.incoming,
        {
          request: e.request,
          peerName: e.peer_name,
          peerId: e.peer_id,
          peerOs: e.peer_os,
          peerPlace: e.peer_place,
          verifiedEmail: e.verified_email,
          inAddressBook: e.in_address_book,
          expiresAt: now + e.expires_in_secs * 1000,
          preset: e.preset,
        },
      ],
    };
  },

  "incoming-cancelled": (state, e) => ({
    ...state,
    incoming: state.incoming.filter((r) => r.request !== e.request),
  }),

  "host-session-started": (state, e) => {
    const session: HostedSession = {
      id: e.id,
      peerName: e.peer_name,
      peerId: e.peer_id,
      mode: e.mode,
      recording: false,
      chat: [],
      unread: 0,
    };
    const next = { ...state, hosted: [...state.hosted.filter((h) => h.id !== e.id), session] };
    const what = e.mode === "view" ? "is viewing this PC" : "is controlling this PC";
    return addNotice(next, "info", `${peerLabel(session)} ${what}.`);
  },

  "host-session-ended": (state, e) => {
    const session = state.hosted.find((h) => h.id === e.id);
    if (!session) return state;
    const next = { ...state, hosted: state.hosted.filter((h) => h.id !== e.id) };
    return addNotice(next, "info", `The session of ${peerLabel(session)} on this PC ended: ${e.reason}`);
  },

  transfers: (state, e) => ({ ...state, transfers: e.items }),

  chat: (state, e) => {
    const line: ChatLine = { from: e.from, text: e.text, ts: e.ts };
    const unread = e.from === "them" ? 1 : 0;
    if (state.viewers.some((v) => v.id === e.id)) {
      return updateViewer(state, e.id, (v) => ({ ...v, chat: [...v.chat, line], unread: v.unread + unread }));
    }
    return {
      ...state,
      hosted: state.hosted.map((h) =>
        h.id === e.id ? { ...h, chat: [...h.chat, line], unread: h.unread + unread } : h,
      ),
    };
  },

  "host-restarting": (state, e) => {
    const session = state.viewers.find((v) => v.id === e.id);
    if (!session) return state;
    const next = updateViewer(state, e.id, (v) => ({ ...v, restarting: true }));
    return addNotice(next, "info", `${peerLabel(session)} is restarting. Tarnwick connects again when it is back.`);
  },

  reconnecting: (state, e) => ({
    ...state,
    reconnecting: [...state.reconnecting.filter((r) => r.remoteId !== e.remote_id), { remoteId: e.remote_id, attempt: e.attempt }],
  }),

  "reconnect-failed": (state, e) => {
    const next = { ...state, reconnecting: state.reconnecting.filter((r) => r.remoteId !== e.remote_id) };
    return addNotice(next, "error", `Could not connect to ${formatId(e.remote_id)} again after its restart.`);
  },

  privacy: (state, e) => updateViewer(state, e.id, (v) => ({ ...v, privacy: e.on })),

  // Reserved for a system service; nothing to show.
  service: (state) => state,

  recording: (state, e) => {
    const next = updateViewer(state, e.id, (v) => ({ ...v, recording: e.on }));
    if (e.on) return next;
    if (e.reason) return addNotice(next, "error", `The recording stopped: ${e.reason}`);
    if (e.recording) return addNotice(next, "success", "The recording was saved. Find it under Recordings.");
    return next;
  },

  "host-recording": (state, e) => ({
    ...state,
    hosted: state.hosted.map((h) => (h.id === e.id ? { ...h, recording: e.on } : h)),
  }),
};

export function applyEvent(state: AppState, event: EngineEvent, now: number): AppState {
  const handler = (handlers as Record<string, ((s: AppState, e: EngineEvent, n: number) => AppState) | undefined>)[
    event.t
  ];
  return handler ? handler(state, event, now) : state;
}

export function applyEvents(state: AppState, events: readonly EngineEvent[], now: number): AppState {
  return events.reduce((s, e) => applyEvent(s, e, now), state);
}

function updateViewer(state: AppState, id: string, change: (v: ViewerSession) => ViewerSession): AppState {
  if (!state.viewers.some((v) => v.id === id)) return state;
  return { ...state, viewers: state.viewers.map((v) => (v.id === id ? change(v) : v)) };
}

function leaveSessionRoute(state: AppState, id: string): AppState["route"] {
  const route = state.route;
  if (route.screen === "session" && route.id === id) return { screen: "home" };
  if (route.screen === "files" && route.session === id) return { screen: "files", session: null };
  return route;
}
