import { describe, expect, it } from "vitest";
import type { EngineEvent, OwnIdentity } from "../../src/bridge/records";
import { refuse } from "../support/scripted-bridge";
import { callsOf, seen, shot, usePage } from "./harness";

const incoming = (request: string, extra: Partial<Extract<EngineEvent, { t: "incoming" }>> = {}): EngineEvent => ({
  t: "incoming",
  request,
  peer_name: "Bo's laptop",
  peer_id: "999888777",
  peer_os: "linux",
  peer_place: null,
  verified_email: "bo@example.test",
  in_address_book: false,
  expires_in_secs: 30,
  preset: null,
  ...extra,
});

describe("home", () => {
  const world = usePage();

  it("shows this PC's ID, one-time password and state, and makes a new password", async () => {
    const { page, bridge } = world;
    await seen(page, "Ready for connections");
    await page.getByRole("button", { name: "New one-time password" }).click();
    const rotated = (await bridge.invoke("engine_identity", {})) as { one_time_password: string };
    await seen(page, rotated.one_time_password);

  });

  it("says whether this PC is switched off or cannot reach the service", async () => {
    const { page, bridge } = world;
    const cases = [
      { access: "deny", text: "Not accepting connections: switched off in Settings, under Incoming connections", name: "home-access-off" },
      { access: "ask", text: "Not connected to the Tarnwick service. Tarnwick keeps trying to reach it.", name: "home-service-unreachable" },
    ] as const;
    for (const c of cases) {
      bridge.identity = { ...(bridge.identity as OwnIdentity), hosting: false };
      bridge.config = { ...bridge.config, access_mode: c.access };
      await page.reload();
      await seen(page, c.text);
      await shot(page, c.name);
    }
  });

  it("shows the enrolment failure exactly as the engine reports it", async () => {
    const { page, bridge } = world;
    bridge.identity = refuse("could not register this device: That account has too many devices.");
    await page.reload();
    await seen(page, "could not register this device: That account has too many devices.");
    await shot(page, "home-enrolment-error");
  });

  it("connects by ID with digits only, and shows the failure text for the code", async () => {
    const { page, bridge } = world;
    const id = page.getByLabel("Remote ID");
    await id.fill("123-456 78x9");
    await page.getByRole("radio", { name: "View only" }).check();
    await page.getByRole("button", { name: "Connect", exact: true }).click();
    const [call] = await callsOf(bridge, "engine_connect");
    expect(call).toEqual({ args: { remote_id: "123456789", mode: "view" } });
    await seen(page, "Connecting to 123 456 789…");
    await shot(page, "home-connecting");

    bridge.push({ t: "connect-failed", request: "req-1", code: "offline", message: "That device is offline." });
    await seen(page, "123 456 789: The remote PC cannot be reached: it is offline, or this PC is not connected to the Tarnwick service.");
    await seen(page, "That device is offline.");
    await shot(page, "home-connect-failed");
  });

  it("asks for the password when the host wants one and connects again with it", async () => {
    const { page, bridge } = world;
    await page.getByLabel("Remote ID").fill("123456789");
    await page.getByRole("button", { name: "Connect", exact: true }).click();
    await callsOf(bridge, "engine_connect");
    bridge.push({ t: "connect-failed", request: "req-1", code: "password_required", message: "This device needs a password." });
    const dialog = page.getByRole("dialog", { name: "Password needed" });
    await dialog.waitFor();
    await dialog.getByLabel("Password", { exact: true }).fill("k7Hq3mZp");
    await dialog.getByRole("button", { name: "Connect" }).click();
    const calls = await callsOf(bridge, "engine_connect", 2);
    expect(calls[1]).toEqual({ args: { remote_id: "123456789", mode: "full", password: "k7Hq3mZp" } });

    bridge.push({ t: "connect-failed", request: "req-2", code: "wrong_password", message: "wrong password" });
    await dialog.waitFor();
    await seen(page, "That password was not accepted.");
    await seen(page, "wrong password");
    await shot(page, "home-password-prompt");
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await dialog.waitFor({ state: "detached" });
  });

  it("shows reconnect attempts after a restart and their end", async () => {
    const { page, bridge } = world;
    bridge.push({ t: "reconnecting", remote_id: "555666777", attempt: 3 });
    await seen(page, "Reconnecting to 555 666 777 (attempt 3 of 40)…");
    bridge.push({ t: "reconnect-failed", remote_id: "555666777" });
    await seen(page, "Could not connect to 555 666 777 again after its restart.");
    expect(await page.getByText("Reconnecting to").count()).toBe(0);
  });

  describe("an incoming request", () => {

    it("is answered with the permissions chosen and remember, one request at a time", async () => {
      const { page, bridge } = world;
      bridge.push(incoming("r1"), incoming("r2", { peer_name: "Second", preset: { screen: true, input: false, clipboard: false, files: true, audio: false, restart: true } }));
      const dialog = page.getByRole("dialog", { name: "Connection request from Bo's laptop" });
      await dialog.waitFor();
      await seen(page, "bo@example.test");
      await seen(page, "One more request is waiting.");
      await shot(page, "incoming-request");
      // Defaults come from the settings; the screen is always granted.
      expect(await dialog.getByLabel("See the screen").isDisabled()).toBe(true);
      expect(await dialog.getByLabel("Transfer files").isChecked()).toBe(false);
      await dialog.getByLabel("Transfer files").check();
      await dialog.getByLabel("Control mouse and keyboard").uncheck();
      await dialog.getByLabel("Remember these permissions for this PC").check();
      await dialog.getByRole("button", { name: "Accept" }).click();
      const [answer] = await callsOf(bridge, "engine_respond_incoming");
      expect(answer).toEqual({
        request: "r1",
        accept: true,
        permissions: { screen: true, input: false, clipboard: true, files: true, audio: false, restart: false },
        remember: true,
      });

      // The next one shows its preset.
      const second = page.getByRole("dialog", { name: "Connection request from Second" });
      await second.waitFor();
      expect(await second.getByLabel("Transfer files").isChecked()).toBe(true);
      expect(await second.getByLabel("Control mouse and keyboard").isChecked()).toBe(false);
      await second.getByRole("button", { name: "Decline" }).click();
      const answers = await callsOf(bridge, "engine_respond_incoming", 2);
      expect(answers[1]).toMatchObject({ request: "r2", accept: false, remember: false });
      await second.waitFor({ state: "detached" });
    });

    it("is worded as sentences and says why the PC is known: this account, or the address book", async () => {
      const { page, bridge, service } = world;
      // A PC of this account has the same user, so its e-mail is the signed-in one when verified;
      // otherwise the account's device list tells.
      service.devices = [
        { id: "d-9", public_id: "999888777", name: "Bo's laptop", os: "linux", version: "0.9.0", online: true, last_seen: null, mac: null },
      ];
      const cases = [
        { request: "mine", extra: { in_address_book: true, verified_email: null }, tag: "A PC of your account" },
        { request: "book", extra: { in_address_book: true, peer_id: "111222333", verified_email: null }, tag: "In your address book" },
        { request: "stranger", extra: { in_address_book: false, peer_id: "111222333" }, tag: null },
      ];
      for (const c of cases) {
        bridge.push(incoming(c.request, c.extra));
        const dialog = page.getByRole("dialog");
        await dialog.getByText("wants to connect to this PC.").waitFor();
        await dialog.getByText("Choose what they may do on this PC if you accept.").waitFor();
        if (c.tag) await dialog.getByText(c.tag).waitFor();
        else expect(await dialog.locator(".tag.ok", { hasText: /account|address book/ }).count()).toBe(0);
        await shot(page, `incoming-${c.request}`);
        await dialog.getByRole("button", { name: "Decline" }).click();
        await dialog.waitFor({ state: "detached" });
      }
    });

    it("goes away when it expires or is withdrawn, and shows a late answer's refusal unchanged", async () => {
      const { page, bridge } = world;
      bridge.push(incoming("short", { expires_in_secs: 1 }));
      const dialog = page.getByRole("dialog");
      await dialog.waitFor();
      await dialog.waitFor({ state: "detached", timeout: 4000 });

      bridge.push(incoming("withdrawn"));
      await dialog.waitFor();
      bridge.push({ t: "incoming-cancelled", request: "withdrawn" });
      await dialog.waitFor({ state: "detached" });

      bridge.script("engine_respond_incoming", refuse("that request is no longer pending"));
      bridge.push(incoming("late"));
      await dialog.getByRole("button", { name: "Accept" }).click();
      await seen(page, "that request is no longer pending");
    });
  });

  describe("sessions hosted on this PC", () => {

    it("are listed with chat both ways, recording shown, and can be ended", async () => {
      const { page, bridge } = world;
      bridge.push({ t: "host-session-started", id: "h1", peer_name: "Bo's laptop", peer_id: "999888777", mode: "full" });
      const row = page.getByLabel("Session of Bo's laptop");
      await row.waitFor();
      bridge.push({ t: "chat", id: "h1", from: "them", text: "Can you see https://example.test/doc?", ts: 1_700_000_000 });
      bridge.push({ t: "host-recording", id: "h1", on: true });
      await row.getByText("Recording").waitFor();
      await row.getByRole("button", { name: "Chat" }).click();
      await seen(page, "Can you see");
      bridge.script("open_external", null);
      await row.getByRole("link", { name: "https://example.test/doc?" }).click();
      const [opened] = await callsOf(bridge, "open_external");
      expect(opened).toEqual({ url: "https://example.test/doc?" });

      bridge.script("engine_chat_send", (a) => (String(a.text).trim() ? null : refuse("empty message")));
      await row.getByLabel("Message").fill("   ");
      await row.getByRole("button", { name: "Send" }).click();
      await seen(page, "empty message");
      await row.getByLabel("Message").fill("Yes, go ahead");
      await row.getByRole("button", { name: "Send" }).click();
      const sent = await callsOf(bridge, "engine_chat_send", 2);
      expect(sent[1]).toEqual({ id: "h1", text: "Yes, go ahead" });
      bridge.push({ t: "chat", id: "h1", from: "me", text: "Yes, go ahead", ts: 1_700_000_010 });
      await seen(page, "Yes, go ahead");
      await shot(page, "home-hosted-session");

      // A viewer records: a notice says so on every screen until the recording stops.
      const recordingNotice = page.getByRole("status", { name: "Recording this PC" });
      await recordingNotice.getByText("Bo's laptop (999 888 777)").waitFor();
      await seen(page, "is recording this PC's screen.");
      await page.getByRole("navigation", { name: "Main" }).getByRole("button", { name: "Files" }).click();
      await recordingNotice.waitFor();
      await shot(page, "host-recording-notice");
      await page.getByRole("navigation", { name: "Main" }).getByRole("button", { name: "Home" }).click();
      bridge.push({ t: "host-recording", id: "h1", on: false });
      await recordingNotice.waitFor({ state: "detached" });
      bridge.push({ t: "host-recording", id: "h1", on: true });
      await recordingNotice.waitFor();

      bridge.script("engine_end_host_session", true);
      await row.getByRole("button", { name: "End session" }).click();
      expect(await callsOf(bridge, "engine_end_host_session")).toEqual([{ id: "h1" }]);
      bridge.push({ t: "host-session-ended", id: "h1", reason: "ended by the host" });
      await row.waitFor({ state: "detached" });
      await seen(page, "The session of Bo's laptop (999 888 777) on this PC ended: ended by the host");
      await recordingNotice.waitFor({ state: "detached" });
    });

    it("are named with the viewer sessions when signing out, saying which ended and which go on", async () => {
      const { page, bridge } = world;
      bridge.push({ t: "host-session-started", id: "h1", peer_name: "Bo's laptop", peer_id: "999888777", mode: "full" });
      bridge.push({
        t: "session-started", id: "v1", peer_name: "Office PC", peer_id: "123456789", mode: "full", width: 800, height: 600,
        monitors: 1, can_input: true, can_clipboard: true, can_files: true, can_restart: true,
      });
      await page.getByRole("toolbar", { name: "Session tools" }).waitFor();
      await page.getByRole("button", { name: "Sign out" }).click();
      await page.getByRole("button", { name: "Sign in" }).waitFor();
      await seen(page, "Signing out ended the session with Office PC (123 456 789).");
      await seen(page, "Bo's laptop (999 888 777) stays connected to this PC: sign in again to see or end that session.");
      await shot(page, "signed-out-with-sessions");
    });
  });
});
