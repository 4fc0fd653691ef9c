// The signed-in account: sign-in with the two-step step, the refresh token kept in the secure store
// through the native side, the engine told of every new access token, and sign-out.

import { call } from "../bridge";
import { AccountApi, ApiError, type Tokens, type TokenSource, type User } from "./client";

/** The secure-store entry that holds the refresh token. */
export const REFRESH_TOKEN_KEY = "refresh-token";
/** A failed refresh for any other reason than a refused token is tried again after this long. */
export const REFRESH_RETRY_MS = 30_000;

export const SESSION_ENDED = "Your sign-in has expired. Sign in again.";

/** What `engine_identity` fails with while the service refuses the engine's access token. */
export const SIGN_IN_REFUSED = "the Tarnwick service did not accept this sign-in";

export type SignInStep = { done: true } | { done: false; challenge: string };

export interface AuthHooks {
  signedIn(user: User, api: AccountApi): void;
  /** The account is gone: by sign-out (reason null) or because the service refused the refresh token. */
  signedOut(reason: string | null): void;
}

/** When to renew an access token that lives `expiresIn` seconds: well before it runs out. */
export function refreshDelayMs(expiresIn: number): number {
  const seconds = Number.isFinite(expiresIn) && expiresIn > 0 ? expiresIn : 0;
  return Math.max(5, Math.floor(seconds * 0.8)) * 1000;
}

export class AuthSession implements TokenSource {
  private api: AccountApi | null = null;
  private access: string | null = null;
  private refreshTokenValue: string | null = null;
  private userValue: User | null = null;
  private timer: ReturnType<typeof setTimeout> | undefined;
  private renewing: Promise<boolean> | null = null;
  private epoch = 0;

  constructor(private readonly hooks: AuthHooks) {}

  get user(): User | null {
    return this.userValue;
  }

  accessToken(): string | null {
    return this.access;
  }

  /** Signs in again with a refresh token kept from an earlier run; false when there is none or it is refused. */
  async restore(address: string): Promise<boolean> {
    const stored = await call("secure_get", { key: REFRESH_TOKEN_KEY });
    if (!stored) return false;
    const api = new AccountApi(address);
    let tokens: Tokens;
    try {
      tokens = await api.refresh(stored);
    } catch (e) {
      if (e instanceof ApiError && e.status === 401) await call("secure_remove", { key: REFRESH_TOKEN_KEY });
      throw e;
    }
    await this.adopt(api, tokens);
    return true;
  }

  async signIn(address: string, email: string, password: string): Promise<SignInStep> {
    const api = new AccountApi(address);
    const answer = await api.login(email, password);
    if ("two_factor_required" in answer) return { done: false, challenge: answer.challenge };
    await this.adopt(api, answer);
    return { done: true };
  }

  async verifyCode(address: string, challenge: string, code: string): Promise<void> {
    const api = new AccountApi(address);
    await this.adopt(api, await api.login2fa(challenge, code.replace(/\s+/g, "")));
  }

  async signOut(): Promise<void> {
    const api = this.api;
    const access = this.access;
    const token = this.refreshTokenValue;
    this.forget();
    if (api && access && token) await revoke(api, access, token);
    await this.dropAccount();
    this.hooks.signedOut(null);
  }

  /** Renews the access token now; concurrent callers share one refresh. */
  renew(): Promise<boolean> {
    if (!this.renewing) {
      this.renewing = this.refreshNow().finally(() => {
        this.renewing = null;
      });
    }
    return this.renewing;
  }

  private async refreshNow(): Promise<boolean> {
    const api = this.api;
    const token = this.refreshTokenValue;
    const epoch = this.epoch;
    if (!api || !token) return false;
    let tokens: Tokens;
    try {
      tokens = await api.refresh(token);
    } catch (e) {
      if (epoch !== this.epoch) return false;
      if (e instanceof ApiError && e.status === 401) {
        this.forget();
        await this.dropAccount();
        this.hooks.signedOut(SESSION_ENDED);
      } else {
        this.schedule(REFRESH_RETRY_MS);
      }
      return false;
    }
    if (epoch !== this.epoch) return false;
    await this.adopt(api, tokens);
    return true;
  }

  // Every new token pair: keep the refresh token, hand the access token to the engine, plan the
  // next refresh. The refresh token is rotated by the service, so the stored one is replaced.
  private async adopt(api: AccountApi, tokens: Tokens): Promise<void> {
    await call("secure_set", { key: REFRESH_TOKEN_KEY, value: tokens.refresh_token });
    await call("engine_attach_account", {
      apiBase: api.base,
      accessToken: tokens.access_token,
      userId: tokens.user.id,
    });
    const first = this.api === null;
    this.api = api.withTokens(this);
    this.access = tokens.access_token;
    this.refreshTokenValue = tokens.refresh_token;
    this.userValue = tokens.user;
    this.schedule(refreshDelayMs(tokens.expires_in));
    if (first) this.hooks.signedIn(tokens.user, this.api);
  }

  private schedule(delayMs: number): void {
    clearTimeout(this.timer);
    this.timer = setTimeout(() => void this.renew(), delayMs);
  }

  private forget(): void {
    this.epoch++;
    clearTimeout(this.timer);
    this.timer = undefined;
    this.api = null;
    this.access = null;
    this.refreshTokenValue = null;
    this.userValue = null;
  }

  private async dropAccount(): Promise<void> {
    await Promise.allSettled([call("secure_remove", { key: REFRESH_TOKEN_KEY }), call("engine_clear_account")]);
  }
}

// Revokes the refresh token at the service. An access token that has run out is replaced first,
// without telling the engine: the account is on its way out. Failures are dropped; the token is
// forgotten here either way and expires at the service.
async function revoke(api: AccountApi, access: string, refreshToken: string): Promise<void> {
  try {
    await api.withAccessToken(access).logout(refreshToken);
  } catch (e) {
    if (!(e instanceof ApiError) || e.status !== 401) return;
    try {
      const fresh = await api.refresh(refreshToken);
      await api.withAccessToken(fresh.access_token).logout(fresh.refresh_token);
    } catch {
      // nothing more to do
    }
  }
}
