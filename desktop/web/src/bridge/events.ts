// Polling the native side while an account is signed in: the event queue every 300 ms and this
// PC's identity every 15 s. Nothing is pushed to the page; it only learns what it asks for.

import { call, CommandError } from "./index";
import type { EngineEvent, OwnIdentity } from "./records";

export const POLL_INTERVAL_MS = 300;
export const IDENTITY_INTERVAL_MS = 15_000;
/** While this PC is still being enrolled or connected, the identity is read this often ... */
export const IDENTITY_SETTLE_MS = 1000;
/** ... this many times at most before only the 15 s reads remain. */
export const IDENTITY_SETTLE_READS = 30;

export interface PollerHooks {
  /** The drained events, oldest first, once per poll that returned any. */
  onEvents(events: EngineEvent[]): void;
  onIdentity(identity: OwnIdentity): void;
  /** `engine_identity` failed; the text is the native side's (for example an enrolment error). */
  onIdentityError(text: string): void;
  /** `engine_poll_events` failed; polling goes on. */
  onPollError?(text: string): void;
}

/** Whether an identity shows this PC as it will stay: enrolled and reachable through the service. */
export function identitySettled(identity: OwnIdentity): boolean {
  return identity.public_id !== null && identity.hosting;
}

export class EventPoller {
  private generation = 0;
  private pollTimer: ReturnType<typeof setTimeout> | undefined;
  private identityTimer: ReturnType<typeof setInterval> | undefined;
  private settleTimer: ReturnType<typeof setTimeout> | undefined;

  constructor(private readonly hooks: PollerHooks) {}

  get running(): boolean {
    return this.pollTimer !== undefined || this.identityTimer !== undefined;
  }

  start(): void {
    if (this.running) return;
    const generation = ++this.generation;
    this.schedulePoll(generation);
    this.settle();
    this.identityTimer = setInterval(() => void this.refreshIdentity(), IDENTITY_INTERVAL_MS);
  }

  /** Stops both loops; an answer still in flight is dropped. */
  stop(): void {
    this.generation++;
    clearTimeout(this.pollTimer);
    clearInterval(this.identityTimer);
    clearTimeout(this.settleTimer);
    this.pollTimer = undefined;
    this.identityTimer = undefined;
    this.settleTimer = undefined;
  }

  /** Reads the identity now; resolves to it, or to null when the read failed or was dropped. */
  async refreshIdentity(): Promise<OwnIdentity | null> {
    const generation = this.generation;
    try {
      const identity = await call("engine_identity");
      if (generation !== this.generation) return null;
      this.hooks.onIdentity(identity);
      return identity;
    } catch (e) {
      if (generation === this.generation) this.hooks.onIdentityError(errorOf(e));
      return null;
    }
  }

  /**
   * Reads the identity now and then every second until it is settled (enrolled and reachable), at
   * most `IDENTITY_SETTLE_READS` times: after a sign-in or a change that shows within moments, the
   * page need not wait for the next 15 s read.
   */
  settle(): void {
    clearTimeout(this.settleTimer);
    this.settleTimer = undefined;
    void this.settleRead(this.generation, IDENTITY_SETTLE_READS);
  }

  private async settleRead(generation: number, left: number): Promise<void> {
    const identity = await this.refreshIdentity();
    if (generation !== this.generation || (identity && identitySettled(identity)) || left <= 1) return;
    this.settleTimer = setTimeout(() => void this.settleRead(generation, left - 1), IDENTITY_SETTLE_MS);
  }

  // The next poll is scheduled only once the previous one has answered, so polls never overlap.
  private schedulePoll(generation: number): void {
    this.pollTimer = setTimeout(() => void this.poll(generation), POLL_INTERVAL_MS);
  }

  private async poll(generation: number): Promise<void> {
    try {
      const events = await call("engine_poll_events");
      if (generation !== this.generation) return;
      if (Array.isArray(events) && events.length > 0) this.hooks.onEvents(events);
    } catch (e) {
      if (generation !== this.generation) return;
      this.hooks.onPollError?.(errorOf(e));
    }
    this.schedulePoll(generation);
  }
}

function errorOf(e: unknown): string {
  return e instanceof CommandError ? e.message : String(e);
}
