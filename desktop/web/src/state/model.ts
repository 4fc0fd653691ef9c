// The page's picture of the native side and of the signed-in account.

import type { User } from "../api/client";
import type {
  AppInfo,
  ConnectMode,
  EngineConfig,
  Offer,
  OwnIdentity,
  Permissions,
  QualityPreset,
  TransferInfo,
} from "../bridge/records";
import type { FailureText } from "./connect-failed";
import { formatId } from "./format";
import type { Prefs } from "./prefs";

export interface ChatLine {
  from: "me" | "them";
  text: string;
  ts: number;
}

export interface SessionStats {
  path: string;
  rttMs: number;
  fps: number;
  width: number;
  height: number;
}

/** A session in which this PC views or controls another. */
export interface ViewerSession {
  id: string;
  peerName: string;
  peerId: string;
  mode: string;
  width: number;
  height: number;
  monitors: number;
  monitor: number;
  /** The quality preset last asked for in this session; null until the user picks one. */
  quality: QualityPreset | null;
  canInput: boolean;
  canClipboard: boolean;
  canFiles: boolean;
  canRestart: boolean;
  clipboard: boolean;
  privacy: boolean;
  recording: boolean;
  restarting: boolean;
  stats: SessionStats | null;
  chat: ChatLine[];
  unread: number;
}

/** A session in which someone views or controls this PC. */
export interface HostedSession {
  id: string;
  peerName: string;
  peerId: string;
  mode: string;
  recording: boolean;
  chat: ChatLine[];
  unread: number;
}

export interface IncomingRequest {
  request: string;
  peerName: string;
  peerId: string;
  peerOs: string;
  peerPlace: string | null;
  verifiedEmail: string | null;
  inAddressBook: boolean;
  /** Local time (ms) when the request stops waiting. */
  expiresAt: number;
  preset: Permissions | null;
}

/** A connect request that has neither started a session nor failed yet. */
export interface PendingConnect {
  request: string;
  remoteId: string;
  mode: ConnectMode;
}

export interface Reconnect {
  remoteId: string;
  attempt: number;
}

export interface PasswordPrompt {
  remoteId: string;
  mode: ConnectMode;
  /** Why the last password did not do, with the engine's message beneath. */
  error: FailureText | null;
}

export type NoticeTone = "info" | "success" | "error";

export interface Notice {
  id: number;
  tone: NoticeTone;
  text: string;
  detail: string | null;
}

export type Route =
  | { screen: "home" }
  | { screen: "session"; id: string }
  | { screen: "files"; session: string | null }
  | { screen: "recordings" }
  | { screen: "devices" }
  | { screen: "contacts" }
  | { screen: "account" }
  | { screen: "settings" };

export type AuthState =
  | { phase: "starting" }
  | { phase: "signed-out"; error: string | null }
  | { phase: "two-step"; challenge: string; email: string; error: string | null }
  | { phase: "signed-in"; user: User };

export interface UpdateState {
  offer: Offer | null;
  installing: boolean;
  error: string | null;
  checkedAt: number | null;
}

export interface AppState {
  auth: AuthState;
  prefs: Prefs;
  appInfo: AppInfo | null;
  config: EngineConfig | null;
  identity: OwnIdentity | null;
  identityError: string | null;
  route: Route;
  viewers: ViewerSession[];
  hosted: HostedSession[];
  incoming: IncomingRequest[];
  pending: PendingConnect[];
  reconnecting: Reconnect[];
  passwordPrompt: PasswordPrompt | null;
  transfers: TransferInfo[];
  notices: Notice[];
  nextNoticeId: number;
  /** Open modal dialogs; the native video surface hides while any is open, since it would cover them. */
  overlays: number;
  update: UpdateState;
}

export function initialState(prefs: Prefs): AppState {
  return {
    auth: { phase: "starting" },
    prefs,
    appInfo: null,
    config: null,
    identity: null,
    identityError: null,
    route: { screen: "home" },
    viewers: [],
    hosted: [],
    incoming: [],
    pending: [],
    reconnecting: [],
    passwordPrompt: null,
    transfers: [],
    notices: [],
    nextNoticeId: 1,
    overlays: 0,
    update: { offer: null, installing: false, error: null, checkedAt: null },
  };
}

/**
 * The state after a sign-out: everything the account or its sessions brought is dropped. The
 * engine ends the viewer sessions with the sign-out, while sessions hosted here go on; a notice
 * names both, so that none ends or stays unseen without a word.
 */
export function signedOutState(state: AppState, error: string | null): AppState {
  let next: AppState = {
    ...initialState(state.prefs),
    auth: { phase: "signed-out", error },
    appInfo: state.appInfo,
    config: state.config,
    notices: state.notices,
    nextNoticeId: state.nextNoticeId,
  };
  const why = error === null ? "Signing out" : "The sign-out";
  if (state.viewers.length > 0) {
    const plural = state.viewers.length > 1 ? "sessions" : "session";
    next = addNotice(next, "info", `${why} ended the ${plural} with ${listOf(state.viewers.map(peerLabel))}.`);
  }
  if (state.hosted.length > 0) {
    const who = listOf(state.hosted.map(peerLabel));
    const [verb, those] = state.hosted.length > 1 ? ["stay", "those sessions"] : ["stays", "that session"];
    next = addNotice(next, "info", `${who} ${verb} connected to this PC: sign in again to see or end ${those}.`);
  }
  return next;
}

/** "A", "A and B", "A, B and C". */
export function listOf(items: readonly string[]): string {
  if (items.length <= 1) return items.join("");
  return `${items.slice(0, -1).join(", ")} and ${items.at(-1)!}`;
}

/** How a peer is named in a sentence: its name and its grouped ID, or the ID alone. */
export function peerLabel(peer: { peerName: string; peerId: string }): string {
  const id = formatId(peer.peerId);
  return peer.peerName ? `${peer.peerName} (${id})` : id;
}

export function addNotice(state: AppState, tone: NoticeTone, text: string, detail: string | null = null): AppState {
  const notice: Notice = { id: state.nextNoticeId, tone, text, detail };
  // Only the latest few stay on screen.
  return { ...state, notices: [...state.notices, notice].slice(-4), nextNoticeId: state.nextNoticeId + 1 };
}

export function dismissNotice(state: AppState, id: number): AppState {
  return { ...state, notices: state.notices.filter((n) => n.id !== id) };
}

/**
 * The name of each viewer session on tabs and lists: the PC's name (or ID), and where several
 * sessions go to PCs of the same name, " · 1", " · 2"... in the order they started.
 */
export function sessionLabels(viewers: readonly ViewerSession[]): Map<string, string> {
  const base = (v: ViewerSession) => v.peerName || formatId(v.peerId);
  const counts = new Map<string, number>();
  for (const v of viewers) counts.set(base(v), (counts.get(base(v)) ?? 0) + 1);
  const seen = new Map<string, number>();
  const labels = new Map<string, string>();
  for (const v of viewers) {
    const name = base(v);
    const n = (seen.get(name) ?? 0) + 1;
    seen.set(name, n);
    labels.set(v.id, counts.get(name)! > 1 ? `${name} · ${n}` : name);
  }
  return labels;
}
