import { describe, expect, it } from "vitest";
import type { EngineEvent, EventOf, TransferInfo } from "../../src/bridge/records";
import { applyEvent, applyEvents } from "../../src/state/events";
import { initialState, type AppState } from "../../src/state/model";

const prefs = { apiBase: "http://x", installationId: "i", theme: "system", updateChannel: "stable", touchMode: false } as const;
const NOW = 1_000_000;

function started(id: string, peerId = "123456789", extra: Partial<EventOf<"session-started">> = {}): EngineEvent {
  return {
    t: "session-started",
    id,
    peer_name: "Office PC",
    peer_id: peerId,
    mode: "full",
    width: 1920,
    height: 1080,
    monitors: 2,
    can_input: true,
    can_clipboard: true,
    can_files: false,
    can_restart: false,
    ...extra,
  };
}

function run(...events: EngineEvent[]): AppState {
  return applyEvents(initialState({ ...prefs }), events, NOW);
}

function withPending(state: AppState, request: string, remoteId: string): AppState {
  return { ...state, pending: [...state.pending, { request, remoteId, mode: "full" }] };
}

const notices = (s: AppState) => s.notices.map((n) => (n.detail ? `${n.text} | ${n.detail}` : n.text));

describe("viewer sessions", () => {
  it("start on session-started, settling the pending request to that PC and showing the session", () => {
    let state = withPending(withPending(initialState({ ...prefs }), "r1", "123456789"), "r2", "987654321");
    state = applyEvent(state, started("s1", "123456789", { can_clipboard: false }), NOW);
    expect(state.pending.map((p) => p.request)).toEqual(["r2"]);
    expect(state.route).toEqual({ screen: "session", id: "s1" });
    expect(state.viewers).toMatchObject([{ id: "s1", peerName: "Office PC", monitors: 2, canClipboard: false, clipboard: false }]);
  });

  it("carry statistics, privacy and recording state per session", () => {
    const state = run(
      started("s1"),
      started("s2", "111222333"),
      { t: "session-stats", id: "s2", path: "relay", rtt_ms: 42, fps: 30, width: 1280, height: 720 },
      { t: "privacy", id: "s1", on: true },
      { t: "recording", id: "s2", on: true, reason: null, recording: null },
      { t: "session-stats", id: "gone", path: "lan", rtt_ms: 1, fps: 1, width: 1, height: 1 },
    );
    expect(state.viewers.map((v) => [v.id, v.stats?.path ?? null, v.privacy, v.recording])).toEqual([
      ["s1", null, true, false],
      ["s2", "relay", false, true],
    ]);
    expect(state.viewers[1]!.stats).toEqual({ path: "relay", rttMs: 42, fps: 30, width: 1280, height: 720 });
  });

  it("end on session-ended with the reason shown, leaving the session's screen", () => {
    const state = run(started("s1"), { t: "session-ended", id: "s1", reason: "you disconnected" });
    expect(state.viewers).toEqual([]);
    expect(state.route).toEqual({ screen: "home" });
    expect(notices(state)).toEqual(["The session with Office PC (123 456 789) ended: you disconnected"]);
    // A second end for the same session says nothing more.
    expect(applyEvent(state, { t: "session-ended", id: "s1", reason: "closed" }, NOW)).toBe(state);
  });

  it("report a stopped recording with its reason, or the saved file", () => {
    const recording = { id: "1-a", peer_name: "p", peer_id: "1", started: 1, duration_ms: 1, bytes: 1, width: 1, height: 1, complete: true };
    const stopped = run(started("s1"), { t: "recording", id: "s1", on: true, reason: null, recording: null }, {
      t: "recording",
      id: "s1",
      on: false,
      reason: "the recording storage limit was reached",
      recording,
    });
    expect(stopped.viewers[0]!.recording).toBe(false);
    expect(notices(stopped)).toEqual(["The recording stopped: the recording storage limit was reached"]);
    const saved = run(started("s1"), { t: "recording", id: "s1", on: false, reason: null, recording });
    expect(saved.notices.map((n) => n.tone)).toEqual(["success"]);
  });
});

describe("connect failures", () => {
  it.each([
    ["offline", "That device is offline.", "123 456 789: The remote PC cannot be reached: it is offline, or this PC is not connected to the Tarnwick service. | That device is offline."],
    ["error", "No device with that ID.", "123 456 789: No device with that ID."],
    ["denied", "Declined.", "123 456 789: The remote PC declined the connection. | Declined."],
  ])("%s ends the pending request with a notice", (code, message, shown) => {
    const state = applyEvent(withPending(initialState({ ...prefs }), "r1", "123456789"), { t: "connect-failed", request: "r1", code, message }, NOW);
    expect(state.pending).toEqual([]);
    expect(notices(state)).toEqual([shown]);
    expect(state.passwordPrompt).toBeNull();
  });

  it("ask for a password when the host wants one, and again with the reason when it was wrong", () => {
    let state = withPending(initialState({ ...prefs }), "r1", "123456789");
    state = applyEvent(state, { t: "connect-failed", request: "r1", code: "password_required", message: "This device needs a password." }, NOW);
    expect(state.passwordPrompt).toEqual({ remoteId: "123456789", mode: "full", error: null });
    expect(state.notices).toEqual([]);

    state = withPending({ ...state, passwordPrompt: null }, "r2", "123456789");
    state = applyEvent(state, { t: "connect-failed", request: "r2", code: "wrong_password", message: "wrong password" }, NOW);
    expect(state.passwordPrompt).toEqual({ remoteId: "123456789", mode: "full", error: { text: "That password was not accepted.", detail: "wrong password" } });
  });

  it("of a reconnect end the reconnect, and name the PC when only one was being reconnected", () => {
    const one = run({ t: "reconnecting", remote_id: "555666777", attempt: 3 }, { t: "connect-failed", request: "", code: "password_required", message: "This device needs a password." });
    expect(one.reconnecting).toEqual([]);
    expect(one.passwordPrompt).toEqual({ remoteId: "555666777", mode: "full", error: null });

    const two = run(
      { t: "reconnecting", remote_id: "555666777", attempt: 3 },
      { t: "reconnecting", remote_id: "111222333", attempt: 1 },
      { t: "connect-failed", request: "", code: "denied", message: "Declined." },
    );
    expect(two.reconnecting).toEqual([]);
    expect(two.passwordPrompt).toBeNull();
    expect(notices(two)).toEqual(["The remote PC declined the connection. | Declined."]);
  });
});

describe("reconnecting", () => {
  it("tracks the attempt per PC until the PC is back or the attempts are used up", () => {
    const trying = run({ t: "reconnecting", remote_id: "555666777", attempt: 1 }, { t: "reconnecting", remote_id: "555666777", attempt: 2 });
    expect(trying.reconnecting).toEqual([{ remoteId: "555666777", attempt: 2 }]);
    expect(applyEvent(trying, started("s9", "555666777"), NOW).reconnecting).toEqual([]);
    const failed = applyEvent(trying, { t: "reconnect-failed", remote_id: "555666777" }, NOW);
    expect(failed.reconnecting).toEqual([]);
    expect(notices(failed)).toEqual(["Could not connect to 555 666 777 again after its restart."]);
  });

  it("marks a session whose host announced a restart", () => {
    const state = run(started("s1"), { t: "host-restarting", id: "s1" });
    expect(state.viewers[0]!.restarting).toBe(true);
    expect(notices(state)).toEqual(["Office PC (123 456 789) is restarting. Tarnwick connects again when it is back."]);
  });
});

describe("incoming requests", () => {
  const incoming = (request: string, expires = 30): EngineEvent => ({
    t: "incoming",
    request,
    peer_name: "Laptop",
    peer_id: "999888777",
    peer_os: "linux",
    peer_place: null,
    verified_email: "bo@example.test",
    in_address_book: true,
    expires_in_secs: expires,
    preset: null,
  });

  it("queue in arrival order with their local expiry, once each, until answered or cancelled", () => {
    const state = run(incoming("a", 30), incoming("b", 1), incoming("a", 30));
    expect(state.incoming.map((r) => [r.request, r.expiresAt])).toEqual([
      ["a", NOW + 30_000],
      ["b", NOW + 1_000],
    ]);
    expect(state.incoming[0]).toMatchObject({ peerName: "Laptop", verifiedEmail: "bo@example.test", inAddressBook: true, preset: null });
    expect(applyEvent(state, { t: "incoming-cancelled", request: "a" }, NOW).incoming.map((r) => r.request)).toEqual(["b"]);
  });
});

describe("hosted sessions", () => {
  it("start, show recording by the viewer and end with the reason", () => {
    let state = run({ t: "host-session-started", id: "h1", peer_name: "Laptop", peer_id: "999888777", mode: "view" }, { t: "host-recording", id: "h1", on: true });
    expect(state.hosted).toMatchObject([{ id: "h1", mode: "view", recording: true }]);
    state = applyEvent(state, { t: "host-session-ended", id: "h1", reason: "the other side ended the session" }, NOW);
    expect(state.hosted).toEqual([]);
    expect(notices(state)).toEqual([
      "Laptop (999 888 777) is viewing this PC.",
      "The session of Laptop (999 888 777) on this PC ended: the other side ended the session",
    ]);
  });
});

describe("chat", () => {
  it("goes to the viewer or hosted session of its id, counting what arrived unread", () => {
    const state = run(
      started("s1"),
      { t: "host-session-started", id: "h1", peer_name: "Laptop", peer_id: "999888777", mode: "full" },
      { t: "chat", id: "s1", from: "them", text: "hi", ts: 10 },
      { t: "chat", id: "s1", from: "me", text: "hello", ts: 11 },
      { t: "chat", id: "h1", from: "them", text: "can you see it?", ts: 12 },
      { t: "chat", id: "nobody", from: "them", text: "lost", ts: 13 },
    );
    expect(state.viewers[0]!.chat).toEqual([
      { from: "them", text: "hi", ts: 10 },
      { from: "me", text: "hello", ts: 11 },
    ]);
    expect(state.viewers[0]!.unread).toBe(1);
    expect(state.hosted[0]!.chat).toEqual([{ from: "them", text: "can you see it?", ts: 12 }]);
  });
});

describe("other events", () => {
  it("replace the transfer list whole, and leave the state alone for service and unknown kinds", () => {
    const item: TransferInfo = {
      id: 1, session: "s1", direction: "upload", name: "a.txt", target: "/tmp", state: "running",
      done: 5, total: 10, bytes_per_sec: 5, eta_secs: 1, error: null, sha256: null, resumed_from: 0,
    };
    const state = run({ t: "transfers", items: [item] });
    expect(state.transfers).toEqual([item]);
    expect(run({ t: "transfers", items: [item] }, { t: "transfers", items: [] }).transfers).toEqual([]);
    expect(applyEvent(state, { t: "service", installed: true, running: true }, NOW)).toBe(state);
    expect(applyEvent(state, { t: "from-the-future" } as unknown as EngineEvent, NOW)).toBe(state);
  });
});
