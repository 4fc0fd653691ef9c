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

/** The state after a sign-out: everything the account or its sessions brought is dropped. */
export function signedOutState(state: AppState, error: string | null): AppState {
  return {
    ...initialState(state.prefs),
    auth: { phase: "signed-out", error },
    appInfo: state.appInfo,
    config: state.config,
    notices: state.notices,
    nextNoticeId: state.nextNoticeId,
  };
}

export function addNotice(state: AppState, tone: NoticeTone, text: string, detail: string | null = null): AppState {
  const notice: Notice = { id: state.nextNoticeId, tone, text, detail };
  // Only the latest few stay on screen.
  return { ...state, notices: [...state.notices, notice].slice(-4), nextNoticeId: state.nextNoticeId + 1 };
}

export function dismissNotice(state: AppState, id: number): AppState {
  return { ...state, notices: state.notices.filter((n) => n.id !== id) };
}
