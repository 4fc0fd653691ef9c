import { describe, expect, it } from "vitest";
import type { EngineEvent, RectIn } from "../../src/bridge/records";
import { refuse } from "../support/scripted-bridge";
import { callsOf, seen, shot, usePage } from "./harness";

const started: EngineEvent = {
  t: "session-started",
  id: "s1",
  peer_name: "Office PC",
  peer_id: "123456789",
  mode: "full",
  width: 1920,
  height: 1080,
  monitors: 2,
  can_input: true,
  can_clipboard: true,
  can_files: true,
  can_restart: true,
};

type Placement = { id: string; rect: RectIn | null };

describe("a viewer session", () => {
  const world = usePage();

  async function open(): Promise<void> {
    world.bridge.push(started);
    await world.page.getByRole("toolbar", { name: "Session tools" }).waitFor();
  }

  /** The surface placements sent so far. */
  const placements = () => world.bridge.callsOf("surface_set") as Placement[];
  const lastPlacement = () => placements().at(-1);

  async function placeholder(): Promise<RectIn> {
    return world.page.getByLabel("Remote screen").evaluate((e) => {
      const r = e.getBoundingClientRect();
      return { x: r.left, y: r.top, w: r.width, h: r.height, dpr: window.devicePixelRatio, fit: true };
    });
  }

  it("places the video surface exactly over its placeholder and follows it when it moves or resizes", async () => {
    const { page } = world;
    await open();
    await callsOf(world.bridge, "surface_set");
    expect(lastPlacement()).toEqual({ id: "s1", rect: await placeholder() });
    const first = lastPlacement()!.rect!;
    expect(first.w).toBeGreaterThan(600);

    // The chat panel takes room from the picture.
    await page.getByRole("button", { name: "Chat" }).click();
    await page.getByLabel("Message").waitFor();
    await expect.poll(() => lastPlacement()?.rect?.w).toBeLessThan(first.w);
    expect(lastPlacement()).toEqual({ id: "s1", rect: await placeholder() });

    // The window grows.
    await page.setViewportSize({ width: 1400, height: 900 });
    await expect.poll(() => lastPlacement()?.rect?.h).toBeGreaterThan(first.h);
    expect(lastPlacement()).toEqual({ id: "s1", rect: await placeholder() });
    await page.setViewportSize({ width: 1180, height: 760 });
  });

  it("hides the surface while a dialog is open and when the session is left, and places it on return", async () => {
    const { page, bridge } = world;
    await open();
    await callsOf(bridge, "surface_set");
    const shown = lastPlacement()!;

    await page.getByRole("button", { name: "Restart the remote PC" }).click();
    await page.getByRole("dialog").waitFor();
    await expect.poll(() => lastPlacement()).toEqual({ id: "s1", rect: null });
    await shot(page, "session-restart-confirm");
    await page.getByRole("button", { name: "Cancel" }).click();
    await expect.poll(() => lastPlacement()).toEqual(shown);

    await page.getByRole("button", { name: "Home" }).click();
    await expect.poll(() => lastPlacement()).toEqual({ id: "s1", rect: null });
    await page.getByRole("button", { name: "Office PC", exact: true }).click();
    await expect.poll(() => lastPlacement()).toEqual(shown);
  });

  it("shows notices above the picture, never under the surface, and gives the room back when they go", async () => {
    const { page, bridge } = world;
    bridge.script("engine_send_sas", refuse("Ctrl+Alt+Del needs the Tarnwick service on the remote PC (unattended access)"));
    await open();
    await callsOf(bridge, "surface_set");
    const before = lastPlacement()!.rect!;
    await page.getByRole("button", { name: "Send Ctrl+Alt+Del" }).click();
    const notice = page.getByRole("alert").filter({ hasText: "Ctrl+Alt+Del needs" });
    await notice.waitFor();
    await expect.poll(() => lastPlacement()?.rect?.y).toBeGreaterThan(before.y);
    const box = (await notice.boundingBox())!;
    expect(box.y + box.height).toBeLessThanOrEqual(lastPlacement()!.rect!.y);
    await shot(page, "session-notice");
    await notice.getByRole("button", { name: "Dismiss" }).click();
    await expect.poll(() => lastPlacement()).toEqual({ id: "s1", rect: before });
  });

  it("shows statistics, and the host's privacy and restart notices", async () => {
    const { page, bridge } = world;
    await open();
    bridge.push({ t: "session-stats", id: "s1", path: "relay", rtt_ms: 42, fps: 58, width: 1920, height: 1080 });
    await seen(page, "Relay");
    await seen(page, "42 ms");
    await seen(page, "58 fps");
    bridge.push({ t: "privacy", id: "s1", on: true });
    await seen(page, "Privacy on");
    await shot(page, "session");
    bridge.push({ t: "host-restarting", id: "s1" });
    await seen(page, "Office PC (123 456 789) is restarting. Tarnwick connects again when it is back.");
  });

  it("sends each tool's command, and shows a refusal's text unchanged", async () => {
    const { page, bridge } = world;
    for (const cmd of ["engine_set_quality", "engine_select_monitor", "engine_set_privacy", "engine_set_clipboard", "engine_restart_remote"] as const) {
      bridge.script(cmd, null);
    }
    bridge.script("engine_send_sas", refuse("Ctrl+Alt+Del needs the Tarnwick service on the remote PC (unattended access)"));
    await open();
    await page.getByLabel("Picture quality").selectOption("speed");
    await page.getByRole("button", { name: "Monitor 2" }).click();
    await page.getByRole("button", { name: "Switch privacy mode on" }).click();
    await page.getByRole("button", { name: "Stop sharing the clipboard" }).click();
    await page.getByRole("button", { name: "Send Ctrl+Alt+Del" }).click();
    await seen(page, "Ctrl+Alt+Del needs the Tarnwick service on the remote PC (unattended access)");
    await page.getByRole("button", { name: "Restart the remote PC" }).click();
    await page.getByRole("dialog").getByRole("button", { name: "Restart" }).click();

    expect(await callsOf(bridge, "engine_set_quality")).toEqual([{ id: "s1", preset: "speed" }]);
    expect(await callsOf(bridge, "engine_select_monitor")).toEqual([{ id: "s1", monitor: 1 }]);
    expect(await callsOf(bridge, "engine_set_privacy")).toEqual([{ id: "s1", on: true }]);
    expect(await callsOf(bridge, "engine_set_clipboard")).toEqual([{ id: "s1", on: false }]);
    expect(await callsOf(bridge, "engine_restart_remote")).toEqual([{ id: "s1" }]);
    // The clipboard switch shows what was set; privacy waits for the host to report it.
    await page.getByRole("button", { name: "Share the clipboard" }).waitFor();
    await page.getByRole("button", { name: "Switch privacy mode on" }).waitFor();
  });

  it("saves a screenshot and records, showing where the files went or why not", async () => {
    const { page, bridge } = world;
    bridge.script("engine_screenshot", "/home/ann/Pictures/Tarnwick/Screenshot 1700000000.png");
    bridge.script("engine_record_start", refuse("this PC does not allow recording. Its owner can switch it on in Settings > Privacy"));
    await open();
    await page.getByRole("button", { name: "Save a screenshot" }).click();
    await seen(page, "Screenshot saved: /home/ann/Pictures/Tarnwick/Screenshot 1700000000.png");

    await page.getByRole("button", { name: "Record this session" }).click();
    await seen(page, "this PC does not allow recording. Its owner can switch it on in Settings > Privacy");
    await seen(page, "applies to the other PC's next session");
    await shot(page, "session-recording-refused");

    bridge.script("engine_record_start", () => {
      bridge.push({ t: "recording", id: "s1", on: true, reason: null, recording: null });
      return null;
    });
    await page.getByRole("button", { name: "Record this session" }).click();
    await page.getByRole("button", { name: "Stop recording" }).waitFor();
    bridge.script("engine_record_stop", () => {
      bridge.push({
        t: "recording",
        id: "s1",
        on: false,
        reason: null,
        recording: { id: "1700000000-0a1b2c3d", peer_name: "Office PC", peer_id: "123456789", started: 1700000000, duration_ms: 5000, bytes: 100, width: 1920, height: 1080, complete: true },
      });
      return null;
    });
    await page.getByRole("button", { name: "Stop recording" }).click();
    await seen(page, "The recording was saved. Find it under Recordings.");
    expect(bridge.callsOf("engine_record_stop")).toEqual([{ id: "s1" }]);
  });

  it("disconnects, and ends with the reason when the session ends", async () => {
    const { page, bridge } = world;
    bridge.script("engine_disconnect", () => {
      bridge.push({ t: "session-ended", id: "s1", reason: "you disconnected" });
      return null;
    });
    await open();
    await page.getByRole("button", { name: "Disconnect", exact: true }).click();
    expect(await callsOf(bridge, "engine_disconnect")).toEqual([{ id: "s1" }]);
    await seen(page, "The session with Office PC (123 456 789) ended: you disconnected");
    await page.getByLabel("Connect to a PC").waitFor();
    await expect.poll(() => lastPlacement()).toEqual({ id: "s1", rect: null });

    // The session's tab closes it as well.
    await open();
    await page.getByRole("button", { name: "Disconnect Office PC" }).click();
    await callsOf(bridge, "engine_disconnect", 2);
    await page.getByLabel("Connect to a PC").waitFor();
  });

  it("shows the picture preset in use, and tool tips only while the pointer is on a tool", async () => {
    const { page, bridge } = world;
    bridge.script("engine_set_quality", null);
    bridge.script("engine_send_sas", refuse("Ctrl+Alt+Del needs the Tarnwick service on the remote PC (unattended access)"));
    await open();
    const quality = page.getByLabel("Picture quality");
    // Before a pick the other PC's offer is in use: no choice of the list pretends to be it.
    expect(await quality.evaluate((s: HTMLSelectElement) => s.selectedOptions[0]?.textContent)).toBe("As the other PC offers");
    await quality.selectOption("quality");
    await expect.poll(() => quality.evaluate((s: HTMLSelectElement) => s.selectedOptions[0]?.textContent)).toBe("Quality");

    // A notice in the strip beneath the tools; a tool's tip goes above the tools, not over it.
    await page.getByRole("button", { name: "Send Ctrl+Alt+Del" }).click();
    const notice = page.getByRole("alert").filter({ hasText: "Ctrl+Alt+Del needs" });
    await notice.waitFor();
    const tool = page.getByRole("button", { name: "Save a screenshot" });
    const tip = () =>
      tool.evaluate((b) => {
        const style = getComputedStyle(b, "::after");
        const box = b.getBoundingClientRect();
        return { text: style.content, visible: style.visibility === "visible", bottom: box.bottom - parseFloat(style.bottom) };
      });
    expect(await tool.getAttribute("title")).toBeNull();
    expect(await tip()).toMatchObject({ text: '"Save a screenshot"', visible: false });
    await tool.hover();
    await expect.poll(async () => (await tip()).visible).toBe(true);
    const strip = (await notice.boundingBox())!;
    expect((await tip()).bottom).toBeLessThanOrEqual(strip.y);
    await shot(page, "session-tool-tip");
    await page.mouse.move(600, 600);
    await expect.poll(async () => (await tip()).visible).toBe(false);
  });

  it("tells two sessions to the same PC apart", async () => {
    const { page, bridge } = world;
    await open();
    bridge.push({ ...started, id: "s2" } as EngineEvent);
    const tabs = page.locator(".nav-tab .nav-label");
    await expect.poll(() => tabs.allTextContents()).toEqual(["Office PC · 1", "Office PC · 2"]);
    await page.locator(".session-title strong", { hasText: "Office PC · 2" }).waitFor();
    await shot(page, "session-two-to-one-pc");
    bridge.push({ t: "session-ended", id: "s1", reason: "closed" });
    await expect.poll(() => tabs.allTextContents()).toEqual(["Office PC"]);
  });

  it("chats with the other side", async () => {
    const { page, bridge } = world;
    bridge.script("engine_chat_send", null);
    await open();
    bridge.push({ t: "chat", id: "s1", from: "them", text: "hello from the office", ts: 1_700_000_000 });
    await page.getByRole("button", { name: "Chat" }).locator(".badge").waitFor();
    await page.getByRole("button", { name: "Chat" }).click();
    await seen(page, "hello from the office");
    await page.getByLabel("Message").fill("hi there");
    await page.getByLabel("Message").press("Enter");
    expect(await callsOf(bridge, "engine_chat_send")).toEqual([{ id: "s1", text: "hi there" }]);
    await shot(page, "session-chat");
  });
});
