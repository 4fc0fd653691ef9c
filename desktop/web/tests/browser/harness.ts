// What every browser test needs: the shared Chromium, a page wired to a scripted bridge and a
// scripted account API, a watch on script errors and policy violations, and screenshots.

import { mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, expect, inject, vi } from "vitest";
import { AccountApiServer } from "../support/account-api";
import { ScriptedBridge } from "../support/scripted-bridge";

export const SCREENSHOTS = resolve(process.env.TW_WEB_SCREENSHOT_DIR ?? "test-results/screenshots");

export interface World {
  page: Page;
  bridge: ScriptedBridge;
  service: AccountApiServer;
  /** Script errors and content-policy violations seen by the page. */
  problems: string[];
}

interface Options {
  /** Sign in before the test starts (the default); false leaves the sign-in screen up. */
  signedIn?: boolean;
  /** Scripts the native side and the service before the page starts. */
  prepare?: (world: Omit<World, "page" | "problems">) => void;
}

/**
 * Gives each test a freshly started page with a new scripted native side, a new account API and
 * empty local storage. A file keeps one browser context and page (making them is the slow part
 * of a browser test); between tests the page leaves the app, its storage is emptied and the app
 * is loaded again.
 */
export function usePage(options: Options = {}): World {
  const world = {} as World;
  let browser: Browser;
  let context: BrowserContext;
  const base = () => inject("pageBase");

  beforeAll(async () => {
    browser = await chromium.connect(inject("browserEndpoint"));
    context = await browser.newContext({ viewport: { width: 1180, height: 760 }, deviceScaleFactor: 1 });
    context.setDefaultTimeout(8000);
    // The bindings reach whatever the current test's world holds.
    await context.exposeBinding("__twBridge", async (_source, cmd: string, args: Record<string, unknown>) => {
      try {
        return { ok: true, value: await world.bridge.invoke(cmd, args) };
      } catch (e) {
        return { ok: false, error: typeof e === "string" ? e : String(e) };
      }
    });
    await context.exposeBinding("__twProblem", (_source, text: string) => {
      world.problems.push(text);
    });
    // Like the native handler, the stand-in rejects with the command's plain text.
    await context.addInitScript(() => {
      const w = window as unknown as {
        __twBridge(cmd: string, args: unknown): Promise<{ ok: boolean; value?: unknown; error?: string }>;
        __twProblem(text: string): void;
        twScriptedBridge: { invoke(cmd: string, args: unknown): Promise<unknown> };
      };
      if (location.pathname === "/__blank") return;
      w.twScriptedBridge = {
        invoke: (cmd: string, args: unknown) =>
          w.__twBridge(cmd, args).then((a: { ok: boolean; value?: unknown; error?: string }) =>
            a.ok ? a.value : Promise.reject(a.error),
          ),
      };
      document.addEventListener("securitypolicyviolation", (e) =>
        w.__twProblem(`policy: ${e.violatedDirective} ${e.blockedURI}`),
      );
    });
    world.page = await context.newPage();
    world.page.on("pageerror", (e) => world.problems.push(`page error: ${e.message}`));
  });

  afterAll(async () => {
    await context?.close();
    await browser?.close();
  });

  beforeEach(async () => {
    world.problems = [];
    world.bridge = new ScriptedBridge();
    world.service = await new AccountApiServer().start();
    if (options.signedIn !== false) world.bridge.secure.set("refresh-token", world.service.issueRefreshToken());
    options.prepare?.(world);
    const { page } = world;
    await page.goto(`${base()}/__blank`);
    await page.evaluate((apiBase) => {
      localStorage.clear();
      localStorage.setItem("tw.apiBase", apiBase);
    }, world.service.base);
    await page.goto(`${base()}/index.html`);
    if (options.signedIn !== false) await page.getByRole("navigation", { name: "Main" }).waitFor();
    else await page.getByRole("button", { name: "Sign in" }).waitFor();
  });

  afterEach(async () => {
    // Leave the app before its native side and service go away.
    await world.page.goto(`${base()}/__blank`);
    await world.service.stop();
    expect(world.problems).toEqual([]);
  });

  return world;
}

/** Saves a screenshot of the page under the build tree, for a person to look at. */
export async function shot(page: Page, name: string): Promise<void> {
  mkdirSync(SCREENSHOTS, { recursive: true });
  await page.screenshot({ path: join(SCREENSHOTS, `${name}.png`) });
}

/** Waits until the scripted native side has seen `count` calls of a command, and returns them. */
export async function callsOf(bridge: ScriptedBridge, cmd: Parameters<ScriptedBridge["callsOf"]>[0], count = 1) {
  await vi.waitFor(() => expect(bridge.callsOf(cmd).length).toBeGreaterThanOrEqual(count), { timeout: 5000 });
  return bridge.callsOf(cmd);
}

/** Waits for a text to be shown. */
export async function seen(page: Page, text: string | RegExp): Promise<void> {
  await page.getByText(text).first().waitFor({ state: "visible", timeout: 5000 });
}
