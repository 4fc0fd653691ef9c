// The service's account API: JSON over HTTP(S) under the service address, paths beginning "/v1/".

import type { Offer, PermissionKey } from "../bridge/records";

export interface User {
  id: string;
  email: string;
  display_name: string;
  email_verified: boolean;
  two_factor: boolean;
}

export interface Tokens {
  access_token: string;
  refresh_token: string;
  expires_in: number;
  user: User;
}

export type LoginAnswer = Tokens | { two_factor_required: true; challenge: string };

export interface Device {
  id: string;
  public_id: string;
  name: string;
  os: string;
  version: string;
  online: boolean;
  last_seen: number | null;
  mac: string | null;
}

export type ContactPreset = Partial<Record<PermissionKey, boolean>>;

export interface Contact {
  public_id: string;
  name: string;
  preset: ContactPreset | null;
  added_at: number;
}

export const REPORT_REASONS = ["spam", "scam", "abuse", "other"] as const;
export type ReportReason = (typeof REPORT_REASONS)[number];

export interface Report {
  id: string;
  public_id: string;
  reason: ReportReason;
  details: string;
  created_at: number;
}

/** A failed call; `message` is the service's sentence, shown as it stands. */
export class ApiError extends Error {
  constructor(
    readonly status: number,
    readonly code: string,
    message: string,
  ) {
    super(message);
    this.name = "ApiError";
  }
}

/** What the client needs of the signed-in session: the current token and a way to renew it. */
export interface TokenSource {
  accessToken(): string | null;
  /** Gets a new access token after a 401; false when there is none to be had. */
  renew(): Promise<boolean>;
}

export function normalizeBase(address: string): string {
  return address.trim().replace(/\/+$/, "");
}

export class AccountApi {
  readonly base: string;

  constructor(
    address: string,
    private readonly tokens: TokenSource | null = null,
  ) {
    this.base = normalizeBase(address);
  }

  withTokens(tokens: TokenSource): AccountApi {
    return new AccountApi(this.base, tokens);
  }

  /** A client that sends this access token as it is and never renews it. */
  withAccessToken(token: string): AccountApi {
    return new AccountApi(this.base, { accessToken: () => token, renew: async () => false });
  }

  login(email: string, password: string): Promise<LoginAnswer> {
    return this.request("POST", "/v1/auth/login", { email, password }, false);
  }
  login2fa(challenge: string, code: string): Promise<Tokens> {
    return this.request("POST", "/v1/auth/login/2fa", { challenge, code }, false);
  }
  refresh(refreshToken: string): Promise<Tokens> {
    return this.request("POST", "/v1/auth/refresh", { refresh_token: refreshToken }, false);
  }
  /** Revokes a refresh token; the call carries the access token like every other but these three. */
  async logout(refreshToken: string): Promise<void> {
    await this.request("POST", "/v1/auth/logout", { refresh_token: refreshToken });
  }

  me(): Promise<User> {
    return this.request("GET", "/v1/me");
  }
  updateMe(displayName: string): Promise<User> {
    return this.request("PATCH", "/v1/me", { display_name: displayName });
  }
  async changePassword(current: string, next: string): Promise<void> {
    await this.request("POST", "/v1/me/password", { current_password: current, new_password: next });
  }
  setupTwoFactor(): Promise<{ secret: string; otpauth_url: string }> {
    return this.request("POST", "/v1/me/2fa/setup");
  }
  async enableTwoFactor(code: string): Promise<void> {
    await this.request("POST", "/v1/me/2fa/enable", { code });
  }
  async disableTwoFactor(password: string, code: string): Promise<void> {
    await this.request("POST", "/v1/me/2fa/disable", { password, code });
  }

  async devices(): Promise<Device[]> {
    return (await this.request<{ devices: Device[] }>("GET", "/v1/devices")).devices;
  }
  renameDevice(id: string, name: string): Promise<Device> {
    return this.request("PATCH", `/v1/devices/${encodeURIComponent(id)}`, { name });
  }
  async removeDevice(id: string): Promise<void> {
    await this.request("DELETE", `/v1/devices/${encodeURIComponent(id)}`);
  }

  async contacts(): Promise<Contact[]> {
    return (await this.request<{ contacts: Contact[] }>("GET", "/v1/address-book")).contacts;
  }
  addContact(publicId: string, name?: string, preset?: ContactPreset): Promise<Contact> {
    const body: Record<string, unknown> = { public_id: publicId };
    if (name) body.name = name;
    if (preset) body.preset = preset;
    return this.request("POST", "/v1/address-book", body);
  }
  async removeContact(publicId: string): Promise<void> {
    await this.request("DELETE", `/v1/address-book/${encodeURIComponent(publicId)}`);
  }

  async reports(): Promise<Report[]> {
    return (await this.request<{ reports: Report[] }>("GET", "/v1/reports")).reports;
  }
  fileReport(publicId: string, reason: ReportReason, details: string): Promise<Report> {
    return this.request("POST", "/v1/reports", { public_id: publicId, reason, details });
  }

  /** The offered update, or null when none is newer than `version`. */
  latestUpdate(channel: string, version: string): Promise<Offer | null> {
    const query = new URLSearchParams({ platform: "linux", channel, version });
    return this.request("GET", `/v1/updates/latest?${query.toString()}`);
  }

  private async request<T>(method: string, path: string, body?: unknown, authorized = true): Promise<T> {
    let renewed = false;
    for (;;) {
      const headers: Record<string, string> = {};
      if (body !== undefined) headers["Content-Type"] = "application/json";
      if (authorized) {
        const token = this.tokens?.accessToken();
        if (token) headers.Authorization = `Bearer ${token}`;
      }
      let response: Response;
      try {
        response = await fetch(this.base + path, {
          method,
          headers,
          body: body === undefined ? undefined : JSON.stringify(body),
        });
      } catch {
        throw new ApiError(0, "network", `Cannot reach the Tarnwick service at ${this.base}.`);
      }
      // An expired access token is renewed once and the call made again.
      if (response.status === 401 && authorized && !renewed && this.tokens) {
        renewed = true;
        if (await this.tokens.renew()) continue;
      }
      return readAnswer<T>(response);
    }
  }
}

async function readAnswer<T>(response: Response): Promise<T> {
  const text = await response.text();
  if (response.ok) {
    if (response.status === 204 || text.trim() === "") return null as T;
    try {
      return JSON.parse(text) as T;
    } catch {
      throw new ApiError(response.status, "bad_answer", "The Tarnwick service sent an answer that cannot be read.");
    }
  }
  let code = "error";
  let message = `The Tarnwick service answered with status ${response.status}.`;
  try {
    const failure = (JSON.parse(text) as { error?: { code?: unknown; message?: unknown } }).error;
    if (typeof failure?.code === "string") code = failure.code;
    if (typeof failure?.message === "string" && failure.message !== "") message = failure.message;
  } catch {
    // not a JSON failure body: keep the status text
  }
  throw new ApiError(response.status, code, message);
}
