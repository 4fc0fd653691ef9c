// Starts one Chromium for all browser tests and serves the built page over loopback, the way the
// shell serves it: any path that is not a file of the build gets the page itself.

import { createReadStream, existsSync, statSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { extname, join, normalize, resolve } from "node:path";
import { chromium, type BrowserServer } from "playwright-core";
import type { TestProject } from "vitest/node";

declare module "vitest" {
  export interface ProvidedContext {
    browserEndpoint: string;
    pageBase: string;
  }
}

export const CHROMIUM = process.env.TW_CHROMIUM ?? "/usr/bin/chromium";

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".map": "application/json",
  ".woff2": "font/woff2",
};

function serve(dist: string): Promise<Server> {
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
    // An empty page of the same origin, where a test resets the storage between tests.
    if (path === "/__blank") {
      res.writeHead(200, { "Content-Type": "text/html" }).end("<!doctype html><title>blank</title>");
      return;
    }
    let file = normalize(join(dist, path));
    if (!file.startsWith(dist) || !existsSync(file) || statSync(file).isDirectory()) file = join(dist, "index.html");
    // Assets carry a content hash in their names, so the browser may keep them between tests.
    const cache = file.includes("/assets/") ? "max-age=3600, immutable" : "no-store";
    res.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream", "Cache-Control": cache });
    createReadStream(file).pipe(res);
  });
  return new Promise((ready) => server.listen(0, "127.0.0.1", () => ready(server)));
}

// Playwright starts the browser with a fresh --user-data-dir of its own and removes it when the
// browser closes; every test also gets a new browser context (storage of its own).
export default async function setup(project: TestProject): Promise<() => Promise<void>> {
  const dist = resolve(process.env.TW_WEB_DIST ?? "dist");
  if (!existsSync(join(dist, "index.html"))) throw new Error(`no built page in ${dist}: run the build first`);
  const browser: BrowserServer = await chromium.launchServer({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  const server = await serve(dist);
  project.provide("browserEndpoint", browser.wsEndpoint());
  project.provide("pageBase", `http://127.0.0.1:${(server.address() as AddressInfo).port}`);
  return async () => {
    await browser.close();
    await new Promise<void>((done) => server.close(() => done()));
  };
}
