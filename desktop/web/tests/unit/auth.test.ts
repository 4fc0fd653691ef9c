import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AuthSession, REFRESH_TOKEN_KEY, SESSION_ENDED } from "../../src/api/auth";
import { AccountApi, ApiError, type User } from "../../src/api/client";
import { AccountApiServer } from "../support/account-api";
import { ScriptedBridge } from "../support/scripted-bridge";

describe("the account session", () => {
  let service: AccountApiServer;
  let bridge: ScriptedBridge;
  let auth: AuthSession;
  let signedIn: { user: User; api: AccountApi }[];
  let signedOut: (string | null)[];

  beforeEach(async () => {
    service = await new AccountApiServer().start();
    bridge = new ScriptedBridge();
    globalThis.twScriptedBridge = bridge;
    signedIn = [];
    signedOut = [];
    auth = new AuthSession({ signedIn: (user, api) => signedIn.push({ user, api }), signedOut: (r) => signedOut.push(r) });
  });

  afterEach(async () => {
    vi.useRealTimers();
    await auth.signOut().catch(() => {});
    await service.stop();
    globalThis.twScriptedBridge = undefined;
  });

  const attached = () => bridge.callsOf("engine_attach_account");
  const lastTokens = () => service.log.filter((l) => l.path.startsWith("/v1/auth/")).at(-1);

  it("signs in, keeps the refresh token and hands the engine the address, access token and user id", async () => {
    await expect(auth.signIn(service.base + "/", "ann@example.test", "correct horse")).resolves.toEqual({ done: true });
    expect(attached()).toHaveLength(1);
    const [{ apiBase, accessToken, userId }] = attached() as [{ apiBase: string; accessToken: string; userId: string }];
    expect(apiBase).toBe(service.base);
    expect(userId).toBe("u-1");
    expect(accessToken).toMatch(/^at-/);
    expect(bridge.secure.get(REFRESH_TOKEN_KEY)).toMatch(/^rt-/);
    expect(signedIn.map((s) => s.user.email)).toEqual(["ann@example.test"]);
    // The session's API client carries the access token.
    await expect(signedIn[0]!.api.me()).resolves.toMatchObject({ id: "u-1" });
    expect(service.calls("GET /v1/me")[0]!.token).toBe(accessToken);
  });

  it("asks for the two-step code, refuses a wrong one with the service's text and signs in with the right one", async () => {
    service.accounts[0]!.two_factor = true;
    const step = await auth.signIn(service.base, "ann@example.test", "correct horse");
    expect(step.done).toBe(false);
    const challenge = step.done ? "" : step.challenge;
    expect(attached()).toEqual([]);

    await expect(auth.verifyCode(service.base, challenge, "000000")).rejects.toThrow("That code is not right.");
    expect(attached()).toEqual([]);
    await auth.verifyCode(service.base, challenge, "246 810");
    expect(service.calls("POST /v1/auth/login/2fa").at(-1)!.body).toEqual({ challenge, code: "246810" });
    expect(attached()).toHaveLength(1);
    expect(signedIn).toHaveLength(1);
  });

  it("refuses wrong credentials with the service's sentence and touches nothing native", async () => {
    const failure = await auth.signIn(service.base, "ann@example.test", "wrong").catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(ApiError);
    expect((failure as ApiError).message).toBe("The e-mail address or the password is not right.");
    expect(bridge.calls.map((c) => c.cmd)).toEqual([]);
  });

  it("says so when the service cannot be reached", async () => {
    const base = service.base;
    await service.stop();
    await expect(auth.signIn(base, "ann@example.test", "correct horse")).rejects.toThrow(`Cannot reach the Tarnwick service at ${base}.`);
  });

  it("renews the access token before it runs out, rotating the kept refresh token and attaching again", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    service.expiresIn = 100;
    await auth.signIn(service.base, "ann@example.test", "correct horse");
    const firstRefresh = bridge.secure.get(REFRESH_TOKEN_KEY);

    await vi.advanceTimersByTimeAsync(79_000);
    expect(service.calls("POST /v1/auth/refresh")).toEqual([]);
    await vi.advanceTimersByTimeAsync(1_000);
    await vi.waitFor(() => expect(attached()).toHaveLength(2));

    expect(service.calls("POST /v1/auth/refresh")[0]!.body).toEqual({ refresh_token: firstRefresh });
    expect(bridge.secure.get(REFRESH_TOKEN_KEY)).not.toBe(firstRefresh);
    expect(lastTokens()!.path).toBe("/v1/auth/refresh");
    const [first, second] = attached() as { accessToken: string; userId: string }[];
    expect(second!.accessToken).not.toBe(first!.accessToken);
    expect(second!.userId).toBe("u-1");
    expect(signedIn).toHaveLength(1);
  });

  it("renews once and repeats a call that the service refused with 401, sharing one refresh between calls", async () => {
    await auth.signIn(service.base, "ann@example.test", "correct horse");
    const api = signedIn[0]!.api;
    service.expireAccessTokens();
    const [me, devices] = await Promise.all([api.me(), api.devices()]);
    expect(me.id).toBe("u-1");
    expect(devices).toEqual([]);
    expect(service.calls("POST /v1/auth/refresh")).toHaveLength(1);
    expect(attached()).toHaveLength(2);
  });

  it("signs out when the service refuses the refresh token, dropping the kept token and the engine's account", async () => {
    await auth.signIn(service.base, "ann@example.test", "correct horse");
    const api = signedIn[0]!.api;
    service.expireAccessTokens();
    service.fail("POST /v1/auth/refresh", 401, "unauthorized", "Sign in again.");
    await expect(api.me()).rejects.toThrow("Sign in again.");
    expect(signedOut).toEqual([SESSION_ENDED]);
    expect(bridge.secure.has(REFRESH_TOKEN_KEY)).toBe(false);
    expect(bridge.callsOf("engine_clear_account")).toHaveLength(1);
  });

  it("keeps the sign-in when a refresh fails for another reason, and tries again later", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    await auth.signIn(service.base, "ann@example.test", "correct horse");
    service.fail("POST /v1/auth/refresh", 500, "internal", "Something broke.");
    await expect(auth.renew()).resolves.toBe(false);
    expect(signedOut).toEqual([]);
    await vi.advanceTimersByTimeAsync(30_000);
    await vi.waitFor(() => expect(attached()).toHaveLength(2));
  });

  it("restores a kept sign-in, and forgets a kept token the service refuses", async () => {
    bridge.secure.set(REFRESH_TOKEN_KEY, service.issueRefreshToken());
    await expect(auth.restore(service.base)).resolves.toBe(true);
    expect(attached()).toHaveLength(1);
    await auth.signOut();

    bridge.secure.set(REFRESH_TOKEN_KEY, "rt-stale");
    await expect(auth.restore(service.base)).rejects.toThrow("Sign in again.");
    expect(bridge.secure.has(REFRESH_TOKEN_KEY)).toBe(false);
    await expect(auth.restore(service.base)).resolves.toBe(false);
  });

  it("signs out: the service revokes the refresh token, the kept one and the engine's account go", async () => {
    await auth.signIn(service.base, "ann@example.test", "correct horse");
    const kept = bridge.secure.get(REFRESH_TOKEN_KEY)!;
    const [{ accessToken }] = attached() as [{ accessToken: string }];
    await auth.signOut();
    expect(service.calls("POST /v1/auth/logout")).toMatchObject([{ body: { refresh_token: kept }, token: accessToken }]);
    expect(bridge.secure.has(REFRESH_TOKEN_KEY)).toBe(false);
    expect(bridge.callsOf("engine_clear_account")).toHaveLength(1);
    expect(signedOut).toEqual([null]);
    expect(auth.accessToken()).toBeNull();
    await expect(auth.restore(service.base)).resolves.toBe(false);
    await expect(new AccountApi(service.base).refresh(kept)).rejects.toThrow("Sign in again.");
  });

  it("signs out with an expired access token by renewing it once, without attaching the engine again", async () => {
    await auth.signIn(service.base, "ann@example.test", "correct horse");
    service.expireAccessTokens();
    await auth.signOut();
    const logouts = service.calls("POST /v1/auth/logout");
    expect(logouts).toHaveLength(2);
    expect(service.calls("POST /v1/auth/refresh")).toHaveLength(1);
    expect(attached()).toHaveLength(1);
    // The refresh token the renewal handed out was revoked in turn.
    const last = logouts[1]!.body as { refresh_token: string };
    await expect(new AccountApi(service.base).refresh(last.refresh_token)).rejects.toThrow("Sign in again.");
  });
});
