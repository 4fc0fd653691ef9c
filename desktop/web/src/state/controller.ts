// The page's controller: it owns the store, the signed-in account, the polling and the update
// check, and offers the actions the screens call.

import { AuthSession, SIGN_IN_REFUSED } from "../api/auth";
import type { AccountApi, User } from "../api/client";
import { call } from "../bridge";
import { EventPoller } from "../bridge/events";
import type {
  ConfigPatch,
  ConflictPolicy,
  ConnectMode,
  EngineConfig,
  EngineEvent,
  Offer,
  OwnIdentity,
  Permissions,
  QualityPreset,
  TransferDirection,
} from "../bridge/records";
import { messageOf } from "./errors";
import { applyEvents } from "./events";
import { addNotice, dismissNotice, initialState, signedOutState, type AppState, type Route } from "./model";
import { loadPrefs, savePref, type Prefs } from "./prefs";
import { Store } from "./store";

/** The arguments of one `transfer_start`. */
export interface TransferStart {
  id: string;
  direction: TransferDirection;
  source: string;
  target: string;
  conflict: ConflictPolicy;
}

export const UPDATE_CHECK_INTERVAL_MS = 6 * 60 * 60 * 1000;

/** The engine's refusal of a recording, and what the page adds beneath it. */
export const RECORDING_NOT_ALLOWED = "this PC does not allow recording. Its owner can switch it on in Settings > Privacy";
export const RECORDING_NEXT_SESSION =
  "A change of that setting applies to the other PC's next session: after it is switched on, disconnect and connect again.";

/** A refused sign-in is renewed at most this often, so that a service that keeps refusing is not asked without end. */
export const REFUSAL_RENEW_GAP_MS = 60_000;

/** Installer exit codes that mean the update went in (the second asks for a restart). */
const INSTALLER_SUCCESS = new Set([0, 3010]);

export class AppController {
  readonly store: Store<AppState>;
  private readonly auth: AuthSession;
  private readonly poller: EventPoller;
  private updateTimer: ReturnType<typeof setInterval> | undefined;
  private accountApi: AccountApi | null = null;
  /** Single-file transfers by id, so one that met an existing name can be started again. */
  private readonly transferStarts = new Map<number, TransferStart>();
  private lastRefusalRenew = Number.NEGATIVE_INFINITY;

  constructor(prefs: Prefs = loadPrefs()) {
    this.store = new Store(initialState(prefs));
    this.auth = new AuthSession({
      signedIn: (user, api) => this.onSignedIn(user, api),
      signedOut: (reason) => this.onSignedOut(reason),
    });
    this.poller = new EventPoller({
      onEvents: (events) => this.receive(events),
      onIdentity: (identity) => this.onIdentity(identity),
      onIdentityError: (text) => this.onIdentityError(text),
    });
  }

  get state(): AppState {
    return this.store.get();
  }

  /** The account API of the signed-in account; null while signed out. */
  get api(): AccountApi | null {
    return this.accountApi;
  }

  /** Start-up: what the native side knows, the last update's outcome, then the kept sign-in. */
  async start(): Promise<void> {
    await Promise.allSettled([this.loadAppInfo(), this.loadConfig(), this.reportLastUpdate()]);
    try {
      if (await this.auth.restore(this.state.prefs.apiBase)) return;
      this.setAuth({ phase: "signed-out", error: null });
    } catch (e) {
      this.setAuth({ phase: "signed-out", error: messageOf(e) });
    }
  }

  receive(events: readonly EngineEvent[]): void {
    this.store.update((s) => applyEvents(s, events, Date.now()));
  }

  // --- account -------------------------------------------------------------------------------

  async signIn(address: string, email: string, password: string): Promise<void> {
    try {
      const step = await this.auth.signIn(address, email, password);
      this.rememberAddress(address);
      if (!step.done) this.setAuth({ phase: "two-step", challenge: step.challenge, email, error: null });
    } catch (e) {
      this.setAuth({ phase: "signed-out", error: messageOf(e) });
    }
  }

  async verifyCode(code: string): Promise<void> {
    const auth = this.state.auth;
    if (auth.phase !== "two-step") return;
    try {
      await this.auth.verifyCode(this.state.prefs.apiBase, auth.challenge, code);
    } catch (e) {
      this.setAuth({ ...auth, error: messageOf(e) });
    }
  }

  cancelTwoStep(): void {
    this.setAuth({ phase: "signed-out", error: null });
  }

  signOut(): Promise<void> {
    return this.auth.signOut();
  }

  setUser(user: User): void {
    this.store.update((s) => (s.auth.phase === "signed-in" ? { ...s, auth: { phase: "signed-in", user } } : s));
  }

  private onSignedIn(user: User, api: AccountApi): void {
    this.accountApi = api;
    this.setAuth({ phase: "signed-in", user });
    this.poller.start();
    void this.loadConfig();
    void this.checkForUpdate();
    clearInterval(this.updateTimer);
    this.updateTimer = setInterval(() => void this.checkForUpdate(), UPDATE_CHECK_INTERVAL_MS);
  }

  private onSignedOut(reason: string | null): void {
    this.accountApi = null;
    this.poller.stop();
    clearInterval(this.updateTimer);
    this.updateTimer = undefined;
    this.store.update((s) => signedOutState(s, reason));
  }

  // An identity read that changed nothing changes no state, so the page does not render again.
  private onIdentity(identity: OwnIdentity): void {
    this.store.update((s) =>
      s.identityError === null && s.identity !== null && sameIdentity(s.identity, identity)
        ? s
        : { ...s, identity, identityError: null },
    );
  }

  private onIdentityError(text: string): void {
    this.store.update((s) => (s.identity === null && s.identityError === text ? s : { ...s, identity: null, identityError: text }));
    if (text === SIGN_IN_REFUSED) void this.renewRefusedSignIn();
  }

  // The service refused the engine's access token (it restarted, or the token was revoked): a new
  // one from the refresh token is attached, or, when that is refused too, the person is signed out.
  private async renewRefusedSignIn(): Promise<void> {
    const now = Date.now();
    if (now - this.lastRefusalRenew < REFUSAL_RENEW_GAP_MS) return;
    this.lastRefusalRenew = now;
    if (await this.auth.renew()) this.poller.settle();
  }

  private rememberAddress(address: string): void {
    const apiBase = address.trim();
    savePref("apiBase", apiBase);
    this.store.update((s) => ({ ...s, prefs: { ...s.prefs, apiBase } }));
  }

  private setAuth(auth: AppState["auth"]): void {
    this.store.update((s) => ({ ...s, auth }));
  }

  // --- preferences and settings --------------------------------------------------------------

  setPref<K extends "theme" | "updateChannel" | "touchMode" | "apiBase">(key: K, value: Prefs[K]): void {
    savePref(key, value);
    this.store.update((s) => ({ ...s, prefs: { ...s.prefs, [key]: value } }));
  }

  async loadConfig(): Promise<void> {
    try {
      const config = await call("config_get");
      this.store.update((s) => ({ ...s, config }));
    } catch (e) {
      this.notify("error", messageOf(e));
    }
  }

  /** Applies a settings change; resolves to the native side's refusal text, or null. */
  async saveConfig(patch: ConfigPatch): Promise<string | null> {
    return this.applyConfig(call("config_set", { patch }));
  }

  async setPermanentPassword(password: string): Promise<string | null> {
    return this.applyConfig(call("config_set_password", { password }));
  }

  private async applyConfig(answer: Promise<EngineConfig>): Promise<string | null> {
    try {
      const config = await answer;
      this.store.update((s) => ({ ...s, config }));
      // Whether this PC takes connections follows the access mode; show it without waiting 15 s.
      if (this.poller.running) this.poller.settle();
      return null;
    } catch (e) {
      return messageOf(e);
    }
  }

  async loadAppInfo(): Promise<void> {
    try {
      const appInfo = await call("app_info");
      this.store.update((s) => ({ ...s, appInfo }));
    } catch (e) {
      this.notify("error", messageOf(e));
    }
  }

  // --- this PC -------------------------------------------------------------------------------

  async refreshIdentity(): Promise<void> {
    await this.poller.refreshIdentity();
  }

  async rotatePassword(): Promise<void> {
    try {
      const password = await call("engine_rotate_otp");
      this.store.update((s) => (s.identity ? { ...s, identity: { ...s.identity, one_time_password: password } } : s));
    } catch (e) {
      this.notify("error", messageOf(e));
    }
  }

  // --- connecting ----------------------------------------------------------------------------

  /** Asks the engine to connect; the outcome arrives later as an event. */
  async connect(remoteId: string, mode: ConnectMode, password?: string): Promise<void> {
    const args = password === undefined ? { remote_id: remoteId, mode } : { remote_id: remoteId, mode, password };
    try {
      const request = await call("engine_connect", { args });
      this.store.update((s) => ({ ...s, pending: [...s.pending, { request, remoteId, mode }] }));
    } catch (e) {
      this.notify("error", messageOf(e));
    }
  }

  async submitPassword(password: string): Promise<void> {
    const prompt = this.state.passwordPrompt;
    if (!prompt) return;
    this.store.update((s) => ({ ...s, passwordPrompt: null }));
    await this.connect(prompt.remoteId, prompt.mode, password);
  }

  cancelPasswordPrompt(): void {
    this.store.update((s) => ({ ...s, passwordPrompt: null }));
  }

  // --- incoming requests and hosted sessions -------------------------------------------------

  async respondIncoming(request: string, accept: boolean, permissions: Permissions, remember: boolean): Promise<void> {
    this.store.update((s) => ({ ...s, incoming: s.incoming.filter((r) => r.request !== request) }));
    try {
      await call("engine_respond_incoming", { request, accept, permissions, remember });
    } catch (e) {
      this.notify("error", messageOf(e));
    }
  }

  /** The request's time ran out on the page; the engine says the same with "incoming-cancelled". */
  expireIncoming(request: string): void {
    this.store.update((s) => ({ ...s, incoming: s.incoming.filter((r) => r.request !== request) }));
  }

  async endHostedSession(id: string): Promise<void> {
    try {
      const found = await call("engine_end_host_session", { id });
      if (!found) this.store.update((s) => ({ ...s, hosted: s.hosted.filter((h) => h.id !== id) }));
    } catch (e) {
      this.notify("error", messageOf(e));
    }
  }

  // --- viewer sessions -----------------------------------------------------------------------

  disconnect(id: string): Promise<boolean> {
    return this.run(call("engine_disconnect", { id }));
  }

  async setQuality(id: string, preset: QualityPreset): Promise<void> {
    if (await this.run(call("engine_set_quality", { id, preset }))) {
      this.store.update((s) => ({ ...s, viewers: s.viewers.map((v) => (v.id === id ? { ...v, quality: preset } : v)) }));
    }
  }

  async selectMonitor(id: string, monitor: number): Promise<void> {
    if (await this.run(call("engine_select_monitor", { id, monitor }))) {
      this.store.update((s) => ({ ...s, viewers: s.viewers.map((v) => (v.id === id ? { ...v, monitor } : v)) }));
    }
  }

  async setClipboard(id: string, on: boolean): Promise<void> {
    if (await this.run(call("engine_set_clipboard", { id, on }))) {
      this.store.update((s) => ({ ...s, viewers: s.viewers.map((v) => (v.id === id ? { ...v, clipboard: on } : v)) }));
    }
  }

  sendCtrlAltDel(id: string): Promise<boolean> {
    return this.run(call("engine_send_sas", { id }));
  }

  setPrivacy(id: string, on: boolean): Promise<boolean> {
    return this.run(call("engine_set_privacy", { id, on }));
  }

  restartRemote(id: string): Promise<boolean> {
    return this.run(call("engine_restart_remote", { id }));
  }

  async screenshot(id: string): Promise<void> {
    try {
      const path = await call("engine_screenshot", { id });
      this.notify("success", `Screenshot saved: ${path}`);
    } catch (e) {
      this.notify("error", messageOf(e));
    }
  }

  async startRecording(id: string): Promise<boolean> {
    try {
      await call("engine_record_start", { id });
      return true;
    } catch (e) {
      const text = messageOf(e);
      this.notify("error", text, text === RECORDING_NOT_ALLOWED ? RECORDING_NEXT_SESSION : null);
      return false;
    }
  }

  stopRecording(id: string): Promise<boolean> {
    return this.run(call("engine_record_stop", { id }));
  }

  /** Sends a chat line to a viewer or hosted session; resolves to the refusal text, or null. */
  async sendChat(id: string, text: string): Promise<string | null> {
    try {
      await call("engine_chat_send", { id, text });
      return null;
    } catch (e) {
      return messageOf(e);
    }
  }

  markChatRead(id: string): void {
    this.store.update((s) => {
      if (![...s.viewers, ...s.hosted].some((x) => x.id === id && x.unread > 0)) return s;
      return {
        ...s,
        viewers: s.viewers.map((v) => (v.id === id ? { ...v, unread: 0 } : v)),
        hosted: s.hosted.map((h) => (h.id === id ? { ...h, unread: 0 } : h)),
      };
    });
  }

  // --- transfers -----------------------------------------------------------------------------

  /** Queues a transfer; `single` says the source is one file. Resolves to the refusal text, or null. */
  async startTransfer(start: TransferStart, single: boolean): Promise<string | null> {
    try {
      const ids = await call("transfer_start", { ...start });
      if (single && ids.length === 1) this.transferStarts.set(ids[0]!, start);
      if (ids.length === 0) this.notify("info", "Nothing was queued: the transfer list is full, or the folder is empty.");
      return null;
    } catch (e) {
      return messageOf(e);
    }
  }

  canRestartTransfer(id: number): boolean {
    return this.transferStarts.has(id);
  }

  /** Starts a finished single-file transfer again with another conflict policy. */
  async restartTransfer(id: number, conflict: ConflictPolicy): Promise<void> {
    const start = this.transferStarts.get(id);
    if (!start) return;
    const refusal = await this.startTransfer({ ...start, conflict }, true);
    if (refusal) this.notify("error", refusal);
  }

  async loadTransfers(): Promise<void> {
    try {
      const transfers = await call("transfers_list");
      this.store.update((s) => ({ ...s, transfers }));
    } catch (e) {
      this.notify("error", messageOf(e));
    }
  }

  transferAction(action: "transfer_pause" | "transfer_resume" | "transfer_cancel", id: number): Promise<boolean> {
    return this.run(call(action, { id }));
  }

  clearTransfers(): Promise<boolean> {
    return this.run(call("transfers_clear"));
  }

  // --- updates -------------------------------------------------------------------------------

  async checkForUpdate(): Promise<void> {
    const api = this.accountApi;
    const version = this.state.appInfo?.version;
    if (!api || !version) return;
    try {
      const offer = await api.latestUpdate(this.state.prefs.updateChannel, version);
      this.store.update((s) => ({ ...s, update: { ...s.update, offer, error: null, checkedAt: Date.now() } }));
    } catch (e) {
      this.store.update((s) => ({ ...s, update: { ...s.update, error: messageOf(e), checkedAt: Date.now() } }));
    }
  }

  async installUpdate(offer: Offer): Promise<void> {
    if (this.state.update.installing) return;
    this.store.update((s) => ({ ...s, update: { ...s.update, installing: true, error: null } }));
    try {
      await call("update_install", { offer });
      this.notify("info", `Installing version ${offer.version}. Tarnwick closes now and starts again when it is done.`);
    } catch (e) {
      this.store.update((s) => ({ ...s, update: { ...s.update, installing: false, error: messageOf(e) } }));
    }
  }

  private async reportLastUpdate(): Promise<void> {
    const result = await call("update_last_result");
    if (!result) return;
    if (INSTALLER_SUCCESS.has(result.code)) {
      this.notify("success", `Tarnwick was updated to version ${result.version}.`);
    } else {
      this.notify("error", `The update to version ${result.version} failed (installer code ${result.code}).`);
    }
  }

  // --- page ----------------------------------------------------------------------------------

  navigate(route: Route): void {
    this.store.update((s) => ({ ...s, route }));
  }

  openOverlay(): void {
    this.store.update((s) => ({ ...s, overlays: s.overlays + 1 }));
  }

  closeOverlay(): void {
    this.store.update((s) => ({ ...s, overlays: Math.max(0, s.overlays - 1) }));
  }

  notify(tone: "info" | "success" | "error", text: string, detail: string | null = null): void {
    this.store.update((s) => addNotice(s, tone, text, detail));
  }

  dismiss(id: number): void {
    this.store.update((s) => dismissNotice(s, id));
  }

  /** Runs a command whose only answer is success; a refusal becomes a notice. */
  private async run(answer: Promise<unknown>): Promise<boolean> {
    try {
      await answer;
      return true;
    } catch (e) {
      this.notify("error", messageOf(e));
      return false;
    }
  }
}

function sameIdentity(a: OwnIdentity, b: OwnIdentity): boolean {
  return (Object.keys(b) as (keyof OwnIdentity)[]).every((key) => a[key] === b[key]) && Object.keys(a).length === Object.keys(b).length;
}
