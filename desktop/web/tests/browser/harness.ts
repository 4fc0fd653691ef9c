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
  prepare?: (world: Omit<World, "page" | "problems">) => void;
}

/**
 * Sets up a fresh page per test: a new browser context, a new scripted native side and a new
 * account API. The returned object's fields are filled in before each test.
 */
export function usePage(options: Options = {}): World {
  const world = {} as World;
  let browser: Browser;
  let context: BrowserContext;

  beforeAll(async () => {
    browser = await chromium.connect(inject("browserEndpoint"));
  });
  afterAll(async () => {
    await browser?.close();
  });

  beforeEach(async () => {
    world.bridge = new ScriptedBridge();
    world.service = await new AccountApiServer().start();
    world.problems = [];
    options.prepare?.(world);
    context = await browser.newContext({ viewport: { width: 1180, height: 760 }, deviceScaleFactor: 1 });
    world.page = await open(context, world, options.signedIn !== false);
  });

  afterEach(async () => {
    await context?.close();
    await world.service?.stop();
    expect(world.problems).toEqual([]);
  });

  return world;
}

async function open(context: BrowserContext, world: World, signIn: boolean): Promise<Page> {
  const { bridge, service, problems } = world;
  await context.exposeBinding("__twBridge", async (_source, cmd: string, args: Record<string, unknown>) => {
    try {
      return { ok: true, value: await bridge.invoke(cmd, args) };
    } catch (e) {
      return { ok: false, error: typeof e === "string" ? e : String(e) };
    }
  });
  await context.exposeBinding("__twProblem", (_source, text: string) => {
    problems.push(text);
  });
  // Like the native handler, the stand-in rejects with the command's plain text.
  await context.addInitScript(
    ({ apiBase }) => {
      const w = window as unknown as Record<string, any>;
      w.twScriptedBridge = {
        invoke: (cmd: string, args: unknown) =>
          w.__twBridge(cmd, args).then((a: { ok: boolean; value?: unknown; error?: string }) =>
            a.ok ? a.value : Promise.reject(a.error),
          ),
      };
      if (!localStorage.getItem("tw.apiBase")) localStorage.setItem("tw.apiBase", apiBase);
      document.addEventListener("securitypolicyviolation", (e) =>
        w.__twProblem(`policy: ${e.violatedDirective} ${e.blockedURI}`),
      );
    },
    { apiBase: service.base },
  );
  const page = await context.newPage();
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  await page.goto(`${inject("pageBase")}/index.html`);
  if (signIn) {
    bridge.secure.set("refresh-token", service.issueRefreshToken());
    await page.reload();
    await page.getByRole("navigation", { name: "Main" }).waitFor();
  }
  return page;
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
