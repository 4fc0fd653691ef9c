// A scripted account API on a loopback port: the calls the page makes, answered from memory as the
// service's account API describes them, with failures a test can inject.

import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { randomBytes } from "node:crypto";
import type { Contact, Device, Report, User } from "../../src/api/client";
import type { Offer } from "../../src/bridge/records";

export interface Account extends User {
  password: string;
  /** The code that passes the two-step step while `two_factor` is on. */
  code: string;
}

export interface Logged {
  method: string;
  path: string;
  query: string;
  body: unknown;
  token: string | null;
}

interface Failure {
  status: number;
  code: string;
  message: string;
  times: number;
}

type Answer = { status: number; body?: unknown };

export class AccountApiServer {
  readonly log: Logged[] = [];
  readonly accounts: Account[] = [
    {
      id: "u-1",
      email: "ann@example.test",
      password: "correct horse",
      display_name: "Ann",
      email_verified: true,
      two_factor: false,
      code: "246810",
    },
  ];
  devices: Device[] = [];
  contacts: Contact[] = [];
  reports: Report[] = [];
  offer: Offer | null = null;
  expiresIn = 900;
  /** Where the last two-factor secret was handed out: set-up answers with it. */
  twoFactorSecret = "JBSWY3DPEHPK3PXP";

  private readonly access = new Map<string, string>();
  private readonly refresh = new Map<string, string>();
  private readonly challenges = new Map<string, string>();
  private readonly failures = new Map<string, Failure>();
  private server: Server | null = null;
  private counter = 0;

  get base(): string {
    const address = this.server?.address() as AddressInfo | null;
    if (!address) throw new Error("the account API is not running");
    return `http://127.0.0.1:${address.port}`;
  }

  async start(): Promise<this> {
    this.server = createServer((req, res) => void this.serve(req, res));
    await new Promise<void>((resolve) => this.server!.listen(0, "127.0.0.1", resolve));
    return this;
  }

  async stop(): Promise<void> {
    const server = this.server;
    this.server = null;
    if (!server) return;
    server.closeAllConnections();
    await new Promise<void>((resolve) => server.close(() => resolve()));
  }

  /** The next `times` calls of "METHOD /path" (path without query) fail with that answer. */
  fail(route: string, status: number, code: string, message: string, times = 1): this {
    this.failures.set(route, { status, code, message, times });
    return this;
  }

  /** Every access token handed out so far stops working, as if it had expired. */
  expireAccessTokens(): void {
    this.access.clear();
  }

  /** A refresh token for the first account, as a kept sign-in from an earlier run would hold. */
  issueRefreshToken(userId = this.accounts[0]!.id): string {
    const token = this.token("rt");
    this.refresh.set(token, userId);
    return token;
  }

  calls(route: string): Logged[] {
    const [method, path] = route.split(" ");
    return this.log.filter((l) => l.method === method && l.path === path);
  }

  private token(prefix: string): string {
    return `${prefix}-${++this.counter}-${randomBytes(6).toString("hex")}`;
  }

  private tokens(account: Account): unknown {
    const accessToken = this.token("at");
    const refreshToken = this.token("rt");
    this.access.set(accessToken, account.id);
    this.refresh.set(refreshToken, account.id);
    return { access_token: accessToken, refresh_token: refreshToken, expires_in: this.expiresIn, user: this.user(account) };
  }

  private user(account: Account): User {
    const { id, email, display_name, email_verified, two_factor } = account;
    return { id, email, display_name, email_verified, two_factor };
  }

  private async serve(req: IncomingMessage, res: ServerResponse): Promise<void> {
    res.setHeader("Access-Control-Allow-Origin", "*");
    res.setHeader("Access-Control-Allow-Headers", "Authorization, Content-Type");
    res.setHeader("Access-Control-Allow-Methods", "GET, POST, PATCH, DELETE, OPTIONS");
    if (req.method === "OPTIONS") {
      res.writeHead(204).end();
      return;
    }
    const chunks: Buffer[] = [];
    for await (const chunk of req) chunks.push(chunk as Buffer);
    const raw = Buffer.concat(chunks).toString("utf8");
    const url = new URL(req.url ?? "/", "http://localhost");
    const auth = req.headers.authorization;
    const token = auth?.startsWith("Bearer ") ? auth.slice(7) : null;
    let body: unknown = null;
    try {
      body = raw ? JSON.parse(raw) : null;
    } catch {
      body = raw;
    }
    const method = req.method ?? "GET";
    this.log.push({ method, path: url.pathname, query: url.search, body, token });

    const answer = this.injected(`${method} ${url.pathname}`) ?? this.route(method, url, body, token);
    if (answer.body === undefined) {
      res.writeHead(answer.status).end();
    } else {
      res.writeHead(answer.status, { "Content-Type": "application/json" }).end(JSON.stringify(answer.body));
    }
  }

  private injected(route: string): Answer | null {
    const failure = this.failures.get(route);
    if (!failure) return null;
    if (--failure.times <= 0) this.failures.delete(route);
    return error(failure.status, failure.code, failure.message);
  }

  private route(method: string, url: URL, body: unknown, token: string | null): Answer {
    const b = (body ?? {}) as Record<string, unknown>;
    const path = url.pathname;
    if (method === "POST" && path === "/v1/auth/login") {
      const account = this.accounts.find((a) => a.email === b.email && a.password === b.password);
      if (!account) return error(401, "invalid_credentials", "The e-mail address or the password is not right.");
      if (account.two_factor) {
        const challenge = this.token("ch");
        this.challenges.set(challenge, account.id);
        return ok({ two_factor_required: true, challenge });
      }
      return ok(this.tokens(account));
    }
    if (method === "POST" && path === "/v1/auth/login/2fa") {
      const account = this.accounts.find((a) => a.id === this.challenges.get(String(b.challenge)));
      if (!account || b.code !== account.code) return error(401, "invalid_code", "That code is not right.");
      this.challenges.delete(String(b.challenge));
      return ok(this.tokens(account));
    }
    if (method === "POST" && path === "/v1/auth/refresh") {
      const userId = this.refresh.get(String(b.refresh_token));
      const account = this.accounts.find((a) => a.id === userId);
      if (!account) return error(401, "unauthorized", "Sign in again.");
      this.refresh.delete(String(b.refresh_token));
      return ok(this.tokens(account));
    }
    const account = this.accounts.find((a) => a.id === (token ? this.access.get(token) : undefined));
    if (!account) return error(401, "unauthorized", "Sign in again.");

    if (method === "POST" && path === "/v1/auth/logout") {
      if (this.refresh.get(String(b.refresh_token)) === account.id) this.refresh.delete(String(b.refresh_token));
      return { status: 204 };
    }
    if (path === "/v1/me" && method === "GET") return ok(this.user(account));
    if (path === "/v1/me" && method === "PATCH") {
      account.display_name = String(b.display_name ?? account.display_name);
      return ok(this.user(account));
    }
    if (path === "/v1/me/password" && method === "POST") {
      if (b.current_password !== account.password) return error(401, "invalid_credentials", "The current password is not right.");
      if (String(b.new_password ?? "").length < 10) return error(400, "bad_request", "A password needs at least 10 characters.");
      account.password = String(b.new_password);
      return { status: 204 };
    }
    if (path === "/v1/me/2fa/setup" && method === "POST") {
      return ok({ secret: this.twoFactorSecret, otpauth_url: `otpauth://totp/Tarnwick:${account.email}?secret=${this.twoFactorSecret}` });
    }
    if (path === "/v1/me/2fa/enable" && method === "POST") {
      if (b.code !== account.code) return error(401, "invalid_code", "That code is not right.");
      account.two_factor = true;
      return { status: 204 };
    }
    if (path === "/v1/me/2fa/disable" && method === "POST") {
      if (b.password !== account.password) return error(401, "invalid_credentials", "The password is not right.");
      if (b.code !== account.code) return error(401, "invalid_code", "That code is not right.");
      account.two_factor = false;
      return { status: 204 };
    }
    if (path === "/v1/devices" && method === "GET") return ok({ devices: this.devices });
    const device = /^\/v1\/devices\/([^/]+)$/.exec(path);
    if (device) {
      const index = this.devices.findIndex((d) => d.id === decodeURIComponent(device[1]!));
      if (index < 0) return error(404, "not_found", "There is no such device.");
      if (method === "PATCH") {
        this.devices[index] = { ...this.devices[index]!, name: String(b.name) };
        return ok(this.devices[index]);
      }
      if (method === "DELETE") {
        this.devices.splice(index, 1);
        return { status: 204 };
      }
    }
    if (path === "/v1/address-book" && method === "GET") return ok({ contacts: this.contacts });
    if (path === "/v1/address-book" && method === "POST") {
      const contact: Contact = {
        public_id: String(b.public_id),
        name: typeof b.name === "string" ? b.name : "",
        preset: (b.preset as Contact["preset"]) ?? null,
        added_at: 1_700_000_000 + this.contacts.length,
      };
      this.contacts = [...this.contacts.filter((c) => c.public_id !== contact.public_id), contact];
      return ok(contact);
    }
    const contact = /^\/v1\/address-book\/([^/]+)$/.exec(path);
    if (contact && method === "DELETE") {
      const before = this.contacts.length;
      this.contacts = this.contacts.filter((c) => c.public_id !== decodeURIComponent(contact[1]!));
      return before === this.contacts.length ? error(404, "not_found", "That ID is not in the address book.") : { status: 204 };
    }
    if (path === "/v1/reports" && method === "GET") return ok({ reports: this.reports });
    if (path === "/v1/reports" && method === "POST") {
      const report: Report = {
        id: `r-${this.reports.length + 1}`,
        public_id: String(b.public_id),
        reason: b.reason as Report["reason"],
        details: String(b.details ?? ""),
        created_at: 1_700_000_000,
      };
      this.reports = [...this.reports, report];
      return ok(report);
    }
    if (path === "/v1/updates/latest" && method === "GET") {
      return this.offer ? ok(this.offer) : { status: 204 };
    }
    return error(404, "not_found", "No such call.");
  }
}

function ok(body: unknown): Answer {
  return { status: 200, body };
}

function error(status: number, code: string, message: string): Answer {
  return { status, body: { error: { code, message } } };
}
