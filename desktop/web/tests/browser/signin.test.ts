import { describe, expect, it } from "vitest";
import { callsOf, seen, shot, usePage } from "./harness";

describe("sign-in", () => {
  const world = usePage({ signedIn: false });

  async function fill(email: string, password: string): Promise<void> {
    await world.page.getByLabel("E-mail address").fill(email);
    await world.page.getByLabel("Password").fill(password);
    await world.page.getByRole("button", { name: "Sign in" }).click();
  }

  it("signs in with e-mail and password, keeps the refresh token and shows this PC", async () => {
    const { page, bridge, service } = world;
    await shot(page, "signin");
    await fill("ann@example.test", "correct horse");
    await seen(page, "482 193 765");
    const [attach] = await callsOf(bridge, "engine_attach_account");
    expect(attach).toMatchObject({ apiBase: service.base, userId: "u-1" });
    expect(bridge.secure.get("refresh-token")).toMatch(/^rt-/);
    await callsOf(bridge, "engine_poll_events", 2);
    await shot(page, "home");
  });

  it("shows the service's refusal as it stands", async () => {
    await fill("ann@example.test", "not it");
    await seen(world.page, "The e-mail address or the password is not right.");
    await shot(world.page, "signin-refused");
    expect(world.bridge.callsOf("engine_attach_account")).toEqual([]);
  });

  it("says when the service cannot be reached", async () => {
    const { page } = world;
    await page.getByText("Service", { exact: true }).click();
    await page.getByLabel("Service address").fill("http://127.0.0.1:9");
    await fill("ann@example.test", "correct horse");
    await seen(page, "Cannot reach the Tarnwick service at http://127.0.0.1:9.");
  });

  it("asks for the two-step code and signs in with it", async () => {
    const { page, bridge, service } = world;
    service.accounts[0]!.two_factor = true;
    await fill("ann@example.test", "correct horse");
    await seen(page, "Two-step verification");
    await page.getByLabel("Code").fill("123456");
    await page.getByRole("button", { name: "Verify" }).click();
    await seen(page, "That code is not right.");
    await shot(page, "signin-two-step");
    await page.getByLabel("Code").fill("246810");
    await page.getByRole("button", { name: "Verify" }).click();
    await seen(page, "482 193 765");
    expect(bridge.callsOf("engine_attach_account")).toHaveLength(1);
  });

  it("after a restart restores a kept sign-in, and falls back to the form when the service refuses it", async () => {
    const { page, bridge, service } = world;
    bridge.secure.set("refresh-token", service.issueRefreshToken());
    await page.reload();
    await seen(page, "482 193 765");

    bridge.secure.set("refresh-token", "rt-revoked");
    await page.reload();
    await seen(page, "Sign in again.");
    expect(bridge.secure.has("refresh-token")).toBe(false);
  });

  it("signs out: the service revokes the refresh token, the engine's account is cleared, polling stops", async () => {
    const { page, bridge, service } = world;
    await fill("ann@example.test", "correct horse");
    await seen(page, "482 193 765");
    const kept = bridge.secure.get("refresh-token");
    await page.getByRole("button", { name: "Sign out" }).click();
    await page.getByRole("button", { name: "Sign in" }).waitFor();
    await callsOf(bridge, "engine_clear_account");
    expect(service.calls("POST /v1/auth/logout")[0]!.body).toEqual({ refresh_token: kept });
    expect(bridge.secure.has("refresh-token")).toBe(false);
    const polls = bridge.callsOf("engine_poll_events").length;
    await page.waitForTimeout(700);
    expect(bridge.callsOf("engine_poll_events")).toHaveLength(polls);
  });

  it("has a title bar that is the window's drag region, with buttons that call the window commands", async () => {
    const { page, bridge } = world;
    const bar = page.locator("header.titlebar");
    // The product name and the empty stretch of the bar are the drag region; the window buttons
    // are not inside it, so pressing them never starts a drag.
    expect(await page.getByText("Tarnwick", { exact: true }).first().getAttribute("data-tw-drag-region")).not.toBeNull();
    expect(await bar.locator(".titlebar-fill").getAttribute("data-tw-drag-region")).not.toBeNull();
    expect(await page.locator("[data-tw-drag-region] button, button[data-tw-drag-region]").count()).toBe(0);
    const share = await bar.evaluate((header) => {
      const width = [...header.querySelectorAll("[data-tw-drag-region]")].reduce((w, e) => w + e.getBoundingClientRect().width, 0);
      return width / header.getBoundingClientRect().width;
    });
    expect(share).toBeGreaterThan(0.7);

    await page.getByRole("button", { name: "Minimize" }).click();
    await page.getByRole("button", { name: "Maximize" }).click();
    await page.getByRole("button", { name: "Close" }).click();
    await callsOf(bridge, "window_close");
    expect(bridge.calls.map((c) => c.cmd).filter((c) => c.startsWith("window_"))).toEqual([
      "window_minimize",
      "window_toggle_maximize",
      "window_close",
    ]);

    bridge.script("window_minimize", () => {
      throw "no main window";
    });
    await page.getByRole("button", { name: "Minimize" }).click();
    await seen(page, "no main window");
  });

  it("notes a development build only when the native side says so", async () => {
    const { page, bridge } = world;
    expect(await page.getByText("Development build").count()).toBe(0);
    bridge.script("app_info", { version: "0.9.0", dev_release_key: true });
    await page.reload();
    await seen(page, "Development build");
    await shot(page, "signin-development-build");
  });
});
