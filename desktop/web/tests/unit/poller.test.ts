import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { EventPoller } from "../../src/bridge/events";
import type { EngineEvent, OwnIdentity } from "../../src/bridge/records";
import { ScriptedBridge, defaultIdentity, refuse } from "../support/scripted-bridge";

// The engine is drained every 300 ms and the identity read every 15 s.
const POLL_INTERVAL_MS = 300;
const IDENTITY_INTERVAL_MS = 15_000;

const ended = (id: string): EngineEvent => ({ t: "session-ended", id, reason: "closed" });

describe("event polling", () => {
  let bridge: ScriptedBridge;
  let received: EngineEvent[][];
  let identities: OwnIdentity[];
  let identityErrors: string[];
  let poller: EventPoller;

  beforeEach(() => {
    vi.useFakeTimers();
    bridge = new ScriptedBridge();
    globalThis.twScriptedBridge = bridge;
    received = [];
    identities = [];
    identityErrors = [];
    poller = new EventPoller({
      onEvents: (events) => received.push(events),
      onIdentity: (identity) => identities.push(identity),
      onIdentityError: (text) => identityErrors.push(text),
    });
  });

  afterEach(() => {
    poller.stop();
    vi.useRealTimers();
    globalThis.twScriptedBridge = undefined;
  });

  it("drains the engine every 300 ms and hands over each batch in order", async () => {
    poller.start();
    bridge.push(ended("a"), ended("b"));
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    expect(received).toEqual([[ended("a"), ended("b")]]);

    // Empty polls hand over nothing.
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS * 3);
    expect(received).toHaveLength(1);
    expect(bridge.callsOf("engine_poll_events")).toHaveLength(4);

    bridge.push(ended("c"));
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    expect(received).toEqual([[ended("a"), ended("b")], [ended("c")]]);
  });

  it("waits for a slow poll before asking again", async () => {
    let answer: (events: EngineEvent[]) => void = () => {};
    bridge.script("engine_poll_events", () => new Promise<EngineEvent[]>((resolve) => (answer = resolve)));
    poller.start();
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS * 10);
    expect(bridge.callsOf("engine_poll_events")).toHaveLength(1);
    answer([ended("late")]);
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    expect(received).toEqual([[ended("late")]]);
    expect(bridge.callsOf("engine_poll_events")).toHaveLength(2);
  });

  it("keeps polling after a refused poll", async () => {
    let refusals = 1;
    bridge.script("engine_poll_events", () => (refusals-- > 0 ? refuse("busy") : [ended("x")]));
    poller.start();
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS * 2);
    expect(received).toEqual([[ended("x")]]);
  });

  it("reads the identity at once and every 15 s, and passes its refusal text on unchanged", async () => {
    poller.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(identities).toEqual([defaultIdentity()]);

    bridge.identity = refuse("could not register this device: the service said no");
    await vi.advanceTimersByTimeAsync(IDENTITY_INTERVAL_MS - 1);
    expect(identityErrors).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(identityErrors).toEqual(["could not register this device: the service said no"]);
    expect(bridge.callsOf("engine_identity")).toHaveLength(2);
  });

  it("reads the identity every second while this PC is enrolling or connecting, then every 15 s", async () => {
    const enrolled = defaultIdentity();
    bridge.identity = { ...enrolled, device_id: null, public_id: null, hosting: false };
    poller.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(bridge.callsOf("engine_identity")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1000);
    expect(bridge.callsOf("engine_identity")).toHaveLength(2);

    // Enrolled, not yet connected to the service: still soon.
    bridge.identity = { ...enrolled, hosting: false };
    await vi.advanceTimersByTimeAsync(1000);
    expect(identities.at(-1)).toEqual(bridge.identity);
    bridge.identity = enrolled;
    await vi.advanceTimersByTimeAsync(1000);
    expect(identities.at(-1)).toEqual(enrolled);
    const settled = bridge.callsOf("engine_identity").length;
    await vi.advanceTimersByTimeAsync(IDENTITY_INTERVAL_MS - 3001);
    expect(bridge.callsOf("engine_identity")).toHaveLength(settled);
    await vi.advanceTimersByTimeAsync(1);
    expect(bridge.callsOf("engine_identity")).toHaveLength(settled + 1);
  });

  it("gives up the quick reads after thirty, keeping the 15 s ones", async () => {
    bridge.identity = { ...defaultIdentity(), hosting: false };
    poller.start();
    await vi.advanceTimersByTimeAsync(14_999);
    expect(bridge.callsOf("engine_identity")).toHaveLength(15);
    await vi.advanceTimersByTimeAsync(IDENTITY_INTERVAL_MS * 3 + 1);
    expect(bridge.callsOf("engine_identity")).toHaveLength(30 + 4);
  });

  it("stops both loops and drops an answer that arrives after the stop", async () => {
    let answer: (events: EngineEvent[]) => void = () => {};
    bridge.script("engine_poll_events", () => new Promise<EngineEvent[]>((resolve) => (answer = resolve)));
    poller.start();
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    poller.stop();
    answer([ended("after-stop")]);
    await vi.advanceTimersByTimeAsync(IDENTITY_INTERVAL_MS * 2);
    expect(received).toEqual([]);
    expect(bridge.callsOf("engine_poll_events")).toHaveLength(1);
    expect(bridge.callsOf("engine_identity")).toHaveLength(1);
  });
});
