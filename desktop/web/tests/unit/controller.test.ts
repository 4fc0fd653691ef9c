import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { REFRESH_TOKEN_KEY, SESSION_ENDED, SIGN_IN_REFUSED } from "../../src/api/auth";
import { IDENTITY_INTERVAL_MS, POLL_INTERVAL_MS } from "../../src/bridge/events";
import type { Offer } from "../../src/bridge/records";
import {
  AppController,
  RECORDING_NEXT_SESSION,
  RECORDING_NOT_ALLOWED,
  UPDATE_CHECK_INTERVAL_MS,
} from "../../src/state/controller";
import { AccountApiServer } from "../support/account-api";
import { ScriptedBridge, defaultIdentity, refuse } from "../support/scripted-bridge";

const prefs = (apiBase: string) =>
  ({ apiBase, installationId: "i", theme: "system", updateChannel: "beta", touchMode: false }) as const;

const offer: Offer = { version: "0.10.0", url: "https://example.test/t.msi", sha256: "a".repeat(64), size_bytes: 10, signature: "s" };

describe("the page controller", () => {
  let service: AccountApiServer;
  let bridge: ScriptedBridge;
  let app: AppController;

  beforeEach(async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
    service = await new AccountApiServer().start();
    bridge = new ScriptedBridge();
    globalThis.twScriptedBridge = bridge;
    app = new AppController({ ...prefs(service.base) });
  });

  afterEach(async () => {
    await app.signOut().catch(() => {});
    vi.useRealTimers();
    await service.stop();
    globalThis.twScriptedBridge = undefined;
  });

  async function signIn(): Promise<void> {
    await app.start();
    await app.signIn(service.base, "ann@example.test", "correct horse");
    expect(app.state.auth.phase).toBe("signed-in");
  }

  it("polls only while signed in, and forgets the account's sessions on sign-out", async () => {
    await app.start();
    expect(app.state.auth).toEqual({ phase: "signed-out", error: null });
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS * 5);
    expect(bridge.callsOf("engine_poll_events")).toEqual([]);

    await app.signIn(service.base, "ann@example.test", "correct horse");
    bridge.push({ t: "host-session-started", id: "h1", peer_name: "Laptop", peer_id: "999888777", mode: "full" });
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    expect(app.state.hosted.map((h) => h.id)).toEqual(["h1"]);
    expect(app.state.identity?.public_id).toBe("482193765");

    await app.signOut();
    const polls = bridge.callsOf("engine_poll_events").length;
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS * 5);
    expect(bridge.callsOf("engine_poll_events")).toHaveLength(polls);
    expect(app.state.auth).toEqual({ phase: "signed-out", error: null });
    expect(app.state.hosted).toEqual([]);
    expect(app.state.identity).toBeNull();
  });

  it("says which sessions a sign-out ended and which go on here", async () => {
    await signIn();
    const started = (id: string, peer: string) =>
      ({ t: "session-started", id, peer_name: peer, peer_id: "123456789", mode: "full", width: 8, height: 8, monitors: 1,
         can_input: true, can_clipboard: true, can_files: true, can_restart: true }) as const;
    bridge.push(started("v1", "Office"), started("v2", ""));
    bridge.push({ t: "host-session-started", id: "h1", peer_name: "Laptop", peer_id: "999888777", mode: "view" });
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    await app.signOut();
    expect(app.state.notices.slice(-2).map((n) => n.text)).toEqual([
      "Signing out ended the sessions with Office (123 456 789) and 123 456 789.",
      "Laptop (999 888 777) stays connected to this PC: sign in again to see or end that session.",
    ]);
  });

  it("renews a sign-in the service refused, and signs out when the renewal is refused too", async () => {
    await signIn();
    const attached = () => bridge.callsOf("engine_attach_account").map((a) => a.accessToken);
    expect(attached()).toHaveLength(1);

    // The service forgot the engine's token: the next identity read says so, and a new token from
    // the refresh token is attached at once; the identity is then read again within seconds.
    bridge.identity = refuse(SIGN_IN_REFUSED);
    await vi.advanceTimersByTimeAsync(IDENTITY_INTERVAL_MS);
    await vi.waitFor(() => expect(attached()).toHaveLength(2));
    expect(attached()[1]).not.toBe(attached()[0]);
    bridge.identity = defaultIdentity();
    await vi.advanceTimersByTimeAsync(1000);
    expect(app.state.identityError).toBeNull();
    expect(app.state.identity?.hosting).toBe(true);

    // Refused again at once: one renewal a minute at most, so nothing happens yet.
    bridge.identity = refuse(SIGN_IN_REFUSED);
    await vi.advanceTimersByTimeAsync(IDENTITY_INTERVAL_MS);
    expect(attached()).toHaveLength(2);
    expect(app.state.identityError).toBe(SIGN_IN_REFUSED);

    // A minute on, the service refuses the refresh token as well: signed out, and told why.
    service.fail("POST /v1/auth/refresh", 401, "unauthorized", "Sign in again.");
    await vi.advanceTimersByTimeAsync(IDENTITY_INTERVAL_MS * 3);
    await vi.waitFor(() => expect(app.state.auth).toEqual({ phase: "signed-out", error: SESSION_ENDED }));
    expect(bridge.callsOf("engine_clear_account")).toHaveLength(1);
    expect(bridge.secure.has(REFRESH_TOKEN_KEY)).toBe(false);
  });

  it("leaves the state alone when a poll brings nothing and the identity is unchanged", async () => {
    await signIn();
    await vi.waitFor(() => expect(app.state.update.checkedAt).not.toBeNull());
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    let changes = 0;
    app.store.subscribe(() => changes++);
    await vi.advanceTimersByTimeAsync(IDENTITY_INTERVAL_MS * 2);
    expect(bridge.callsOf("engine_poll_events").length).toBeGreaterThan(50);
    expect(changes).toBe(0);

    bridge.identity = { ...defaultIdentity(), one_time_password: "n3wPassw" };
    await vi.advanceTimersByTimeAsync(IDENTITY_INTERVAL_MS);
    expect(changes).toBe(1);
  });

  it("adds to a refused recording that the setting applies to the other PC's next session", async () => {
    await signIn();
    bridge.script("engine_record_start", refuse(RECORDING_NOT_ALLOWED));
    expect(await app.startRecording("v1")).toBe(false);
    bridge.script("engine_record_start", refuse("the other PC did not answer the recording request"));
    await app.startRecording("v1");
    expect(app.state.notices.map((n) => [n.text, n.detail])).toEqual([
      [RECORDING_NOT_ALLOWED, RECORDING_NEXT_SESSION],
      ["the other PC did not answer the recording request", null],
    ]);
  });

  it("starts signed in from a kept refresh token, and shows why when it cannot", async () => {
    bridge.secure.set(REFRESH_TOKEN_KEY, service.issueRefreshToken());
    await app.start();
    expect(app.state.auth).toMatchObject({ phase: "signed-in", user: { id: "u-1" } });
    await app.signOut();

    bridge.secure.set(REFRESH_TOKEN_KEY, "rt-unknown");
    await app.start();
    expect(app.state.auth).toEqual({ phase: "signed-out", error: "Sign in again." });
  });

  it("walks through the two-step step and back", async () => {
    service.accounts[0]!.two_factor = true;
    await app.start();
    await app.signIn(service.base, "ann@example.test", "correct horse");
    expect(app.state.auth).toMatchObject({ phase: "two-step", email: "ann@example.test", error: null });
    await app.verifyCode("111111");
    expect(app.state.auth).toMatchObject({ phase: "two-step", error: "That code is not right." });
    await app.verifyCode("246810");
    expect(app.state.auth.phase).toBe("signed-in");
  });

  it("checks for an update at sign-in and every six hours on the chosen channel", async () => {
    service.offer = offer;
    await signIn();
    await vi.waitFor(() => expect(app.state.update.offer).toEqual(offer));
    const checks = () => service.calls("GET /v1/updates/latest");
    expect(checks()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(UPDATE_CHECK_INTERVAL_MS - 1000);
    expect(checks()).toHaveLength(1);
    service.offer = null;
    await vi.advanceTimersByTimeAsync(1000);
    await vi.waitFor(() => expect(app.state.update.offer).toBeNull());
    expect(checks()).toHaveLength(2);
    expect(checks()[0]!.query).toBe("?platform=linux&channel=beta&version=0.9.0");
  });

  it("installs an offer once at a time and shows the updater's refusal unchanged", async () => {
    let answer: () => void = () => {};
    bridge.script("update_install", () => new Promise<null>((resolve) => (answer = () => resolve(null))));
    await signIn();
    const first = app.installUpdate(offer);
    await app.installUpdate(offer);
    expect(bridge.callsOf("update_install")).toEqual([{ offer }]);
    answer();
    await first;

    bridge.script("update_install", refuse("version 0.9.0 is not newer than 0.9.0"));
    app.store.update((s) => ({ ...s, update: { ...s.update, installing: false } }));
    await app.installUpdate(offer);
    expect(app.state.update).toMatchObject({ installing: false, error: "version 0.9.0 is not newer than 0.9.0" });
  });

  it.each([
    [0, "success", "Tarnwick was updated to version 0.10.0."],
    [3010, "success", "Tarnwick was updated to version 0.10.0."],
    [1603, "error", "The update to version 0.10.0 failed (installer code 1603)."],
  ])("reports the last update's installer code %i at start", async (code, tone, text) => {
    bridge.script("update_last_result", { version: "0.10.0", code });
    await app.start();
    expect(app.state.notices).toMatchObject([{ tone, text }]);
  });

  it("asks again with the password the user gives after the host asked for one", async () => {
    await signIn();
    await app.connect("123456789", "view");
    const [pending] = app.state.pending;
    bridge.push({ t: "connect-failed", request: pending!.request, code: "password_required", message: "This device needs a password." });
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    expect(app.state.passwordPrompt).toEqual({ remoteId: "123456789", mode: "view", error: null });
    await app.submitPassword("k7Hq3mZp");
    expect(bridge.callsOf("engine_connect")).toEqual([
      { args: { remote_id: "123456789", mode: "view" } },
      { args: { remote_id: "123456789", mode: "view", password: "k7Hq3mZp" } },
    ]);
    expect(app.state.passwordPrompt).toBeNull();
    expect(app.state.pending).toHaveLength(1);
    expect(app.state.pending[0]!.request).not.toBe(pending!.request);
  });
});
