import { readFileSync } from "node:fs";
import { afterEach, describe, expect, it } from "vitest";
import { call, CommandError } from "../../src/bridge";
import { COMMANDS } from "../../src/bridge/commands";
import { NO_NATIVE_SIDE } from "../../src/bridge/transport";
import { ScriptedBridge, refuse } from "../support/scripted-bridge";

afterEach(() => {
  globalThis.twScriptedBridge = undefined;
  globalThis.webkit = undefined;
});

describe("command calls", () => {
  it("resolve with the result and reject with the native text unchanged", async () => {
    const bridge = new ScriptedBridge();
    globalThis.twScriptedBridge = bridge;
    bridge.script("engine_wake", (a) => (a.mac === "0a:1b:2c:3d:4e:5f" ? 4 : refuse("that is not an adapter address")));

    await expect(call("engine_wake", { mac: "0a:1b:2c:3d:4e:5f" })).resolves.toBe(4);
    const refused = await call("engine_wake", { mac: "nope" }).catch((e: unknown) => e);
    expect(refused).toBeInstanceOf(CommandError);
    expect((refused as CommandError).message).toBe("that is not an adapter address");
    expect((refused as CommandError).command).toBe("engine_wake");
    expect(bridge.callsOf("engine_wake")).toEqual([{ mac: "0a:1b:2c:3d:4e:5f" }, { mac: "nope" }]);
  });

  it("send commands without arguments as an empty object", async () => {
    const bridge = new ScriptedBridge();
    globalThis.twScriptedBridge = bridge;
    await call("engine_poll_events");
    expect(bridge.calls).toEqual([{ cmd: "engine_poll_events", args: {} }]);
  });

  it("go to the native message handler when there is one, whatever else is installed", async () => {
    const sent: unknown[] = [];
    globalThis.twScriptedBridge = new ScriptedBridge();
    globalThis.webkit = {
      messageHandlers: {
        tw: {
          postMessage: (message) => {
            sent.push(message);
            // A reply handler may reject with an Error-like object instead of a bare string.
            return message.cmd === "window_close"
              ? Promise.reject(new Error("no main window"))
              : Promise.resolve({ version: "0.9.0", dev_release_key: true });
          },
        },
      },
    };
    await expect(call("app_info")).resolves.toEqual({ version: "0.9.0", dev_release_key: true });
    await expect(call("window_close")).rejects.toThrow(/^no main window$/);
    expect(sent).toEqual([
      { cmd: "app_info", args: {} },
      { cmd: "window_close", args: {} },
    ]);
  });

  it("reject with a text of their own when there is no native side at all", async () => {
    await expect(call("app_info")).rejects.toThrow(NO_NATIVE_SIDE);
  });
});

// The page's command table must match the shell's. The shell writes its table as JSON
// ([{"name", "args": [keys the page sends], "mode": "sync" | "async"}]) and the build hands its
// path in TW_COMMAND_TABLE; without it the table is checked against the agreed list kept here.
describe("the command table", () => {
  const path = process.env.TW_COMMAND_TABLE ?? new URL("./fixtures/commands.json", import.meta.url);
  const expected = JSON.parse(readFileSync(path, "utf8")) as { name: string; args: string[]; mode: string }[];
  const ours = Object.entries(COMMANDS).map(([name, spec]) => ({ name, args: [...spec.args], mode: spec.mode }));

  it("names the same 49 commands", () => {
    expect(ours.map((c) => c.name).sort()).toEqual(expected.map((c) => c.name).sort());
    expect(ours).toHaveLength(49);
  });

  it("sends each command the argument keys the native side reads, and agrees on sync or task", () => {
    const byName = new Map(expected.map((c) => [c.name, c]));
    for (const command of ours) {
      const theirs = byName.get(command.name);
      expect({ name: command.name, args: command.args, mode: command.mode }).toEqual({
        name: command.name,
        args: theirs?.args,
        mode: theirs?.mode,
      });
    }
  });
});
