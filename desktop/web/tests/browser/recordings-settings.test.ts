import { describe, expect, it } from "vitest";
import type { RecordingInfo } from "../../src/bridge/records";
import { refuse } from "../support/scripted-bridge";
import { callsOf, seen, shot, usePage } from "./harness";

const recording = (id: string, started: number, extra: Partial<RecordingInfo> = {}): RecordingInfo => ({
  id,
  peer_name: "Office PC",
  peer_id: "123456789",
  started,
  duration_ms: 754_000,
  bytes: 48_000_000,
  width: 1920,
  height: 1080,
  complete: true,
  ...extra,
});

describe("recordings and settings", () => {
  const world = usePage();
  const nav = (name: string) => world.page.getByRole("navigation", { name: "Main" }).getByRole("button", { name }).click();

  describe("recordings", () => {
    it("lists recordings newest first, plays one through the recordings scheme and lets it go when closed", async () => {
      const { page, bridge } = world;
      bridge.script("recordings_list", [recording("1700000000-0a1b2c3d", 1_700_000_000), recording("1700100000-ffffffff", 1_700_100_000, { complete: false, bytes: 0, peer_name: "Lab" })]);
      await nav("Recordings");
      const rows = page.getByRole("table", { name: "Recordings" }).locator("tbody tr");
      await rows.first().waitFor();
      expect(await rows.first().textContent()).toContain("Lab");
      await seen(page, "Unfinished");
      await seen(page, "12:34");
      await shot(page, "recordings");

      // This browser has no recordings scheme: the player says so and lets the recording go.
      await rows.nth(1).getByRole("button", { name: "Play" }).click();
      await page.getByRole("dialog", { name: "Recording of Office PC" }).getByText("This recording cannot be played here.").waitFor();
      await page.getByRole("dialog").getByRole("button", { name: "Close" }).click();
      await callsOf(bridge, "recording_release");
    });

    it("says that a recording is loading until it can play or fails", async () => {
      const { page, bridge } = world;
      bridge.script("recordings_list", [recording("1700000000-0a1b2c3d", 1_700_000_000)]);
      await nav("Recordings");
      // The player fetches the whole recording when it cannot stream it: held here until released.
      await page.evaluate(() => {
        const w = window as unknown as { releaseRecording?: () => void };
        const real = window.fetch.bind(window);
        window.fetch = (input, init) =>
          String(input).startsWith("twrec:")
            ? new Promise<Response>((resolve) => (w.releaseRecording = () => resolve(new Response("unknown recording", { status: 404 }))))
            : real(input, init);
      });
      await page.getByRole("button", { name: "Play" }).click();
      const dialog = page.getByRole("dialog", { name: "Recording of Office PC" });
      await dialog.getByRole("status").getByText("Loading the recording…").waitFor();
      await expect.poll(() => page.evaluate(() => typeof (window as unknown as { releaseRecording?: unknown }).releaseRecording)).toBe("function");
      await shot(page, "recording-loading");
      await page.evaluate(() => (window as unknown as { releaseRecording: () => void }).releaseRecording());
      await dialog.getByText("unknown recording").waitFor();
      expect(await dialog.getByText("Loading the recording…").count()).toBe(0);
    });

    it("runs one export of a recording at a time", async () => {
      const { page, bridge } = world;
      bridge.script("recordings_list", [recording("1700000000-0a1b2c3d", 1_700_000_000)]);
      let finish: (path: string) => void = () => {};
      bridge.script("recording_export", () => new Promise<string>((resolve) => (finish = resolve)));
      await nav("Recordings");
      await page.getByRole("button", { name: "Export" }).click();
      const busy = page.getByRole("button", { name: "Exporting…" });
      await busy.waitFor();
      expect(await busy.isDisabled()).toBe(true);
      await busy.click({ force: true });
      expect(bridge.callsOf("recording_export")).toHaveLength(1);
      finish("/home/ann/Videos/Tarnwick/Tarnwick Office PC 1700000000.mp4");
      await seen(page, "Exported to /home/ann/Videos/Tarnwick/Tarnwick Office PC 1700000000.mp4");
      expect(await page.getByRole("button", { name: "Export" }).isDisabled()).toBe(false);
    });

    it("exports and deletes, showing the saved path or the refusal", async () => {
      const { page, bridge } = world;
      let list = [recording("1700000000-0a1b2c3d", 1_700_000_000)];
      bridge.script("recordings_list", () => list);
      bridge.script("recording_export", refuse("this recording cannot be decrypted with this PC's key"));
      bridge.script("recording_delete", (a) => {
        list = list.filter((r) => r.id !== a.id);
        return null;
      });
      await nav("Recordings");
      await page.getByRole("button", { name: "Export" }).click();
      await seen(page, "this recording cannot be decrypted with this PC's key");
      bridge.script("recording_export", "/home/ann/Videos/Tarnwick/Tarnwick Office PC 1700000000.mp4");
      await page.getByRole("button", { name: "Export" }).click();
      await seen(page, "Exported to /home/ann/Videos/Tarnwick/Tarnwick Office PC 1700000000.mp4");

      await page.getByRole("button", { name: "Delete" }).click();
      await page.getByRole("dialog").getByRole("button", { name: "Delete" }).click();
      expect(await callsOf(bridge, "recording_delete")).toEqual([{ id: "1700000000-0a1b2c3d" }]);
      await seen(page, "No recordings yet.");
    });
  });

  describe("settings", () => {
    it("saves each change as a patch and shows the engine's refusal unchanged", async () => {
      const { page, bridge } = world;
      await nav("Settings");
      await page.getByLabel("Start with the system").check({ force: true });
      await page.getByRole("radio", { name: "Anyone with the password" }).check();
      await page.getByLabel("Transfer files").check();
      await page.getByLabel("Frame rate").selectOption("30");
      const patches = (await callsOf(bridge, "config_set", 4)).map((a) => a.patch);
      expect(patches).toEqual([
        { start_with_windows: true },
        { access_mode: "password" },
        { default_permissions: { screen: true, input: true, clipboard: true, files: true, audio: false, restart: false } },
        { max_fps: 30 },
      ]);

      bridge.script("config_set", (a) => {
        const patch = a.patch as Record<string, unknown>;
        if ("recording_quota_mb" in patch) return refuse("the recording limit must be between 100 MB and 1 TB, or 0 for no limit");
        if ("device_name" in patch) return refuse("the device name must be 1 to 60 characters without control characters");
        return bridge.config;
      });
      const quota = page.getByLabel("Storage for recordings (MB)");
      await quota.fill("50");
      await quota.press("Enter");
      await seen(page, "the recording limit must be between 100 MB and 1 TB, or 0 for no limit");
      await page.getByLabel("Device name").fill("   ");
      await page.getByLabel("Device name").blur();
      await seen(page, "the device name must be 1 to 60 characters without control characters");
      await shot(page, "settings");
    });

    it("keeps recording consent under Privacy, where the refusal sends people, and says when changes apply", async () => {
      const { page } = world;
      await nav("Settings");
      const privacy = page.locator("section.card", { has: page.getByRole("heading", { name: "Privacy", exact: true }) });
      await privacy.getByLabel("Let viewers record sessions of this PC").waitFor();
      await privacy.getByLabel("Blank this PC's screen during sessions").waitFor();
      await privacy.getByText("a change applies from the next session").waitFor();
      await shot(page, "settings-privacy");
    });

    it("says what closing the window does, with and without a notification area", async () => {
      const { page, bridge } = world;
      await nav("Settings");
      await seen(page, "It stays in the notification area.");
      bridge.script("app_info", { version: "0.9.0", dev_release_key: false, notification_area: false });
      await nav("Home");
      await nav("Settings");
      await seen(page, "This desktop has no notification area to keep it in, so closing the window quits Tarnwick.");
      await page.getByText("Closing the window keeps Tarnwick running").scrollIntoViewIfNeeded();
      await shot(page, "settings-close-without-tray");
    });

    it("sets the permanent password, showing a refusal as it stands", async () => {
      const { page, bridge } = world;
      await nav("Settings");
      const form = page.getByRole("form", { name: "Permanent password" });
      await form.getByLabel("Permanent password").fill("short");
      await form.getByRole("button", { name: "Set password" }).click();
      await seen(page, "the permanent password needs at least 12 characters");
      await form.getByLabel("Permanent password").fill("a much longer secret");
      await form.getByRole("button", { name: "Set password" }).click();
      await seen(page, "The permanent password is set.");
      expect(bridge.callsOf("config_set_password").at(-1)).toEqual({ password: "a much longer secret" });
      await form.getByRole("button", { name: "Change password" }).waitFor();
    });

    it("keeps the page's own preferences in local storage", async () => {
      const { page } = world;
      await nav("Settings");
      await page.getByLabel("Theme").selectOption("dark");
      await page.getByLabel("Update channel").selectOption("beta");
      await page.getByLabel("Touch mode").check({ force: true });
      const stored = await page.evaluate(() => ({
        theme: localStorage.getItem("tw.theme"),
        channel: localStorage.getItem("tw.updateChannel"),
        touch: localStorage.getItem("tw.touchMode"),
        installation: localStorage.getItem("tw.installation-id"),
        attribute: document.documentElement.dataset.theme,
      }));
      expect(stored).toMatchObject({ theme: "dark", channel: "beta", touch: "true", attribute: "dark" });
      expect(stored.installation).toMatch(/^[0-9a-f]{32}$/);
      await shot(page, "settings-dark");
      await page.reload();
      await nav("Settings");
      expect(await page.getByLabel("Theme").inputValue()).toBe("dark");
      await seen(page, stored.installation!);
    });
  });
});
