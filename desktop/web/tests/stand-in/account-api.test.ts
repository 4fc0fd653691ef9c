// The page's account client and session against the stand-in service itself (tw-cpd, started on a
// free loopback port): the same calls the page makes, answered by the real implementation of the
// account API. The native side is the scripted bridge.

import { spawn, type ChildProcess } from "node:child_process";
import { createHmac, randomBytes } from "node:crypto";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { AuthSession, REFRESH_TOKEN_KEY } from "../../src/api/auth";
import { AccountApi, ApiError, type User } from "../../src/api/client";
import { ScriptedBridge } from "../support/scripted-bridge";

const CPD = process.env.TW_CPD;
const SECRET = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
const OFFER = { version: "1.0.0", url: "https://updates.example.test/tarnwick-1.0.0.tar.zst", sha256: "ab".repeat(32), size: 123456 };

/** The 6-digit code of a base32 secret at a time (30 s steps, HMAC-SHA-1). */
function totp(secret: string, unixSeconds = Date.now() / 1000): string {
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  let bits = "";
  for (const c of secret) bits += alphabet.indexOf(c).toString(2).padStart(5, "0");
  const key = Buffer.from(bits.match(/.{8}/g)!.map((b) => parseInt(b, 2)));
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(unixSeconds / 30)));
  const mac = createHmac("sha1", key).update(counter).digest();
  const offset = mac[mac.length - 1]! & 0xf;
  return ((mac.readUInt32BE(offset) & 0x7fffffff) % 1_000_000).toString().padStart(6, "0");
}

describe.skipIf(!CPD)("the account client against the stand-in service", () => {
  let cpd: ChildProcess;
  let base: string;
  let folder: string;
  let bridge: ScriptedBridge;
  let auth: AuthSession;
  let signedIn: { user: User; api: AccountApi }[];

  beforeAll(async () => {
    folder = mkdtempSync(join(tmpdir(), "tw-web-cpd-"));
    const accounts = join(folder, "accounts.json");
    writeFileSync(
      accounts,
      JSON.stringify({
        accounts: [
          { email: "ann@example.test", password: "correct horse battery", display_name: "Ann", email_verified: true },
          { email: "bo@example.test", password: "staple battery horse", display_name: "Bo", totp_secret: SECRET },
        ],
      }),
    );
    const key = join(folder, "release.key");
    writeFileSync(key, randomBytes(32).toString("base64url"));
    cpd = spawn(
      CPD!,
      ["--port", "0", "--accounts", accounts, "--access-ttl", "2", "--release-key", key, "--offer-version", OFFER.version,
        "--offer-url", OFFER.url, "--offer-sha256", OFFER.sha256, "--offer-size", String(OFFER.size)],
      { stdio: ["ignore", "pipe", "inherit"] },
    );
    base = await new Promise<string>((resolve, reject) => {
      const lines = createInterface({ input: cpd.stdout! });
      lines.on("line", (line) => {
        if (line.startsWith("address ")) resolve(line.slice("address ".length).trim());
      });
      cpd.on("exit", (code) => reject(new Error(`tw-cpd ended with ${code}`)));
    });
  });

  afterAll(() => {
    cpd?.kill("SIGTERM");
    rmSync(folder, { recursive: true, force: true });
  });

  beforeEach(() => {
    bridge = new ScriptedBridge();
    globalThis.twScriptedBridge = bridge;
    signedIn = [];
    auth = new AuthSession({ signedIn: (user, api) => signedIn.push({ user, api }), signedOut: () => {} });
  });

  afterEach(async () => {
    await auth.signOut();
    globalThis.twScriptedBridge = undefined;
  });

  it("signs in, hands the engine the account, and reads the account's records", async () => {
    await expect(auth.signIn(base, "ann@example.test", "correct horse battery")).resolves.toEqual({ done: true });
    const [attach] = bridge.callsOf("engine_attach_account") as { apiBase: string; accessToken: string; userId: string }[];
    expect(attach).toMatchObject({ apiBase: base, userId: signedIn[0]!.user.id });
    expect(attach!.accessToken).not.toBe("");
    expect(bridge.secure.get(REFRESH_TOKEN_KEY)).toBeTruthy();

    const api = signedIn[0]!.api;
    await expect(api.me()).resolves.toMatchObject({ email: "ann@example.test", display_name: "Ann", two_factor: false });
    await expect(api.updateMe("Ann B.")).resolves.toMatchObject({ display_name: "Ann B." });
    await expect(api.devices()).resolves.toEqual([]);

    const contact = await api.addContact("987654321", "Mum's PC");
    expect(contact).toMatchObject({ public_id: "987654321", name: "Mum's PC" });
    await expect(api.contacts()).resolves.toHaveLength(1);
    await api.removeContact("987654321");
    await expect(api.removeContact("987654321")).rejects.toBeInstanceOf(ApiError);

    await api.fileReport("111222333", "spam", "calls every day");
    await expect(api.reports()).resolves.toMatchObject([{ public_id: "111222333", reason: "spam", details: "calls every day" }]);

    // The offer has exactly the fields the updater's command takes.
    const offer = await api.latestUpdate("stable", "0.9.0");
    expect(Object.keys(offer!).sort()).toEqual(["sha256", "signature", "size_bytes", "url", "version"]);
    expect(offer).toMatchObject({ version: OFFER.version, url: OFFER.url, sha256: OFFER.sha256, size_bytes: OFFER.size });
    await expect(api.latestUpdate("stable", "1.0.0")).resolves.toBeNull();
  });

  it("refuses wrong credentials with the service's sentence", async () => {
    const failure = await auth.signIn(base, "ann@example.test", "wrong").catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(ApiError);
    expect((failure as ApiError).code).toBe("invalid_credentials");
    expect((failure as ApiError).message).not.toBe("");
  });

  it("goes through the two-step step with a code from the account's secret", async () => {
    const step = await auth.signIn(base, "bo@example.test", "staple battery horse");
    expect(step.done).toBe(false);
    const challenge = step.done ? "" : step.challenge;
    await expect(auth.verifyCode(base, challenge, "000000")).rejects.toMatchObject({ code: "invalid_code" });
    await auth.verifyCode(base, challenge, totp(SECRET));
    expect(signedIn[0]!.user).toMatchObject({ email: "bo@example.test", two_factor: true });
  });

  it("renews an expired access token, attaching the engine again, and the old refresh token stops working", async () => {
    await auth.signIn(base, "ann@example.test", "correct horse battery");
    const api = signedIn[0]!.api;
    const first = bridge.secure.get(REFRESH_TOKEN_KEY)!;
    // Access tokens live two seconds here.
    await new Promise((r) => setTimeout(r, 2500));
    await expect(api.me()).resolves.toMatchObject({ email: "ann@example.test" });
    expect(bridge.callsOf("engine_attach_account")).toHaveLength(2);
    expect(bridge.secure.get(REFRESH_TOKEN_KEY)).not.toBe(first);
    await expect(new AccountApi(base).refresh(first)).rejects.toMatchObject({ status: 401 });
  });

  it("signs out, and the service no longer takes the refresh token", async () => {
    await auth.signIn(base, "ann@example.test", "correct horse battery");
    const kept = bridge.secure.get(REFRESH_TOKEN_KEY)!;
    await auth.signOut();
    expect(bridge.callsOf("engine_clear_account")).toHaveLength(1);
    await expect(new AccountApi(base).refresh(kept)).rejects.toMatchObject({ status: 401 });
  });
});
