// A scripted native side for tests: answers every command by name with a script the test sets
// (a value, a function of the arguments, or a refusal text), keeps a log of the calls, and hands
// out pushed events through `engine_poll_events` as the engine would.

import { COMMANDS, type CommandName } from "../../src/bridge/commands";
import type { ScriptedBridge as BridgeInterface } from "../../src/bridge/transport";
import type { EngineConfig, EngineEvent, OwnIdentity } from "../../src/bridge/records";

/** A handler's way to refuse: the command rejects with exactly this text. */
export class Refusal {
  constructor(readonly text: string) {}
}
export const refuse = (text: string): Refusal => new Refusal(text);

type Args = Record<string, unknown>;
type Script = (args: Args) => unknown;

export interface Call {
  cmd: string;
  args: Args;
}

export function defaultConfig(): EngineConfig {
  return {
    device_name: "test-pc",
    access_mode: "ask",
    unattended: false,
    password_set: false,
    password_changed_at: null,
    require_confirm: true,
    address_book_only: false,
    default_permissions: { screen: true, input: true, clipboard: true, files: false, audio: false, restart: false },
    start_with_windows: false,
    start_minimized: false,
    close_to_tray: true,
    quality: "balanced",
    max_fps: 60,
    fit_to_window: true,
    allow_direct: true,
    privacy_mode: false,
    lock_on_end: false,
    allow_recording: false,
    recording_quota_mb: 2048,
    version: "0.9.0",
  };
}

export function defaultIdentity(): OwnIdentity {
  return {
    device_id: "dev-1",
    public_id: "482193765",
    fingerprint: "AB:CD",
    name: "test-pc",
    os: "linux",
    one_time_password: "k7Hq3mZp",
    hosting: true,
    unattended: false,
  };
}

export class ScriptedBridge implements BridgeInterface {
  readonly calls: Call[] = [];
  readonly secure = new Map<string, string>();
  config: EngineConfig = defaultConfig();
  identity: OwnIdentity | Refusal = defaultIdentity();
  private readonly events: EngineEvent[] = [];
  private readonly scripts = new Map<string, Script>();
  private requestCounter = 0;

  constructor() {
    this.script("app_info", { version: "0.9.0", dev_release_key: false, notification_area: true });
    this.script("window_minimize", null);
    this.script("window_toggle_maximize", null);
    this.script("window_close", null);
    this.script("config_get", () => this.config);
    this.script("config_set", (a) => {
      this.config = { ...this.config, ...(a.patch as Partial<EngineConfig>) };
      return this.config;
    });
    this.script("config_set_password", (a) => {
      if ([...String(a.password)].length < 12) return refuse("the permanent password needs at least 12 characters");
      this.config = { ...this.config, password_set: true, password_changed_at: "2025-01-02T03:04:05Z" };
      return this.config;
    });
    this.script("secure_get", (a) => this.secure.get(String(a.key)) ?? null);
    this.script("secure_set", (a) => {
      this.secure.set(String(a.key), String(a.value));
      return null;
    });
    this.script("secure_remove", (a) => {
      this.secure.delete(String(a.key));
      return null;
    });
    this.script("engine_identity", () => this.identity);
    this.script("engine_rotate_otp", () => {
      const next = "Rt" + (++this.requestCounter).toString().padStart(6, "x");
      if (!(this.identity instanceof Refusal)) this.identity = { ...this.identity, one_time_password: next };
      return next;
    });
    this.script("engine_attach_account", null);
    this.script("engine_clear_account", null);
    this.script("engine_connect", () => `req-${++this.requestCounter}`);
    this.script("engine_poll_events", () => this.events.splice(0));
    this.script("engine_respond_incoming", null);
    this.script("surface_set", null);
    this.script("transfers_list", []);
    this.script("recordings_list", []);
    this.script("recording_release", null);
    this.script("update_last_result", null);
  }

  /** Sets how a command answers: a value, a function of its arguments, or a refusal. */
  script(cmd: CommandName, answer: Script): this;
  script(cmd: CommandName, answer: unknown): this;
  script(cmd: CommandName, answer: unknown): this {
    this.scripts.set(cmd, typeof answer === "function" ? (answer as Script) : () => answer);
    return this;
  }

  /** Queues events for the next `engine_poll_events`. */
  push(...events: EngineEvent[]): this {
    this.events.push(...events);
    return this;
  }

  get pendingEvents(): number {
    return this.events.length;
  }

  callsOf(cmd: CommandName): Args[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  async invoke(cmd: string, args: Args): Promise<unknown> {
    this.calls.push({ cmd, args });
    // The window layer refuses names it does not know with its own text.
    if (!Object.prototype.hasOwnProperty.call(COMMANDS, cmd)) throw `Command ${cmd} not found`;
    const script = this.scripts.get(cmd);
    if (!script) throw `no script for ${cmd}`;
    const answer = await script(args);
    if (answer instanceof Refusal) throw answer.text;
    return answer === undefined ? null : answer;
  }
}
