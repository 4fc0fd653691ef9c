import { describe, expect, it } from "vitest";
import type { Device } from "../../src/api/client";
import { refuse } from "../support/scripted-bridge";
import { callsOf, seen, shot, usePage } from "./harness";

const device = (id: string, name: string, publicId: string, extra: Partial<Device> = {}): Device => ({
  id,
  public_id: publicId,
  name,
  os: "linux",
  version: "0.9.0",
  online: true,
  last_seen: 1_700_000_000,
  mac: null,
  ...extra,
});

describe("the account's services", () => {
  const world = usePage({
    prepare: ({ service }) => {
      service.devices = [
        device("d1", "This laptop", "482193765"),
        device("d2", "Office PC", "123456789"),
        device("d3", "Basement server", "555666777", { online: false, mac: "0a:1b:2c:3d:4e:5f" }),
      ];
    },
  });
  const nav = (name: string) => world.page.getByRole("navigation", { name: "Main" }).getByRole("button", { name }).click();

  describe("devices", () => {
    it("lists the account's devices, connects to one and wakes an offline one", async () => {
      const { page, bridge } = world;
      await nav("Devices");
      const list = page.getByRole("list", { name: "Devices" });
      await list.getByText("Basement server").waitFor();
      await seen(page, "This PC");
      await shot(page, "devices");

      await list.getByLabel("Office PC").getByRole("button", { name: "Connect" }).click();
      expect(await callsOf(bridge, "engine_connect")).toEqual([{ args: { remote_id: "123456789", mode: "full" } }]);

      bridge.script("engine_wake", 4);
      await list.getByLabel("Basement server").getByRole("button", { name: "Wake" }).click();
      expect(await callsOf(bridge, "engine_wake")).toEqual([{ mac: "0a:1b:2c:3d:4e:5f" }]);
      await seen(page, "Wake-up sent to Basement server (4 networks).");
      bridge.script("engine_wake", refuse("the wake-up packet could not be sent on any network"));
      await list.getByLabel("Basement server").getByRole("button", { name: "Wake" }).click();
      await seen(page, "the wake-up packet could not be sent on any network");
    });

    it("renames and removes a device, showing the service's refusal", async () => {
      const { page, service } = world;
      await nav("Devices");
      const list = page.getByRole("list", { name: "Devices" });
      await list.getByLabel("Office PC").getByRole("button", { name: "Rename" }).click();
      await page.getByRole("dialog").getByLabel("Name", { exact: true }).fill("Front desk");
      await page.getByRole("dialog").getByRole("button", { name: "Save" }).click();
      await list.getByText("Front desk").waitFor();
      expect(service.calls("PATCH /v1/devices/d2")[0]!.body).toEqual({ name: "Front desk" });

      service.fail("DELETE /v1/devices/d3", 404, "not_found", "There is no such device.");
      await list.getByLabel("Basement server").getByRole("button", { name: "Remove" }).click();
      await page.getByRole("dialog").getByRole("button", { name: "Remove" }).click();
      await seen(page, "There is no such device.");
      await page.getByRole("dialog").getByRole("button", { name: "Remove" }).click();
      await page.getByRole("dialog").waitFor({ state: "detached" });
      expect(await list.getByText("Basement server").count()).toBe(0);
    });
  });

  describe("the address book", () => {
    it("adds, exports, reports and removes entries", async () => {
      const { page, bridge, service } = world;
      await nav("Address book");
      const form = page.getByRole("form", { name: "Add a PC" });
      await form.getByLabel("ID").fill("987 654 321");
      await form.getByLabel("Name").fill("Mum's PC");
      await form.getByRole("button", { name: "Add" }).click();
      const list = page.getByRole("list", { name: "Address book" });
      await list.getByText("Mum's PC").waitFor();
      expect(service.calls("POST /v1/address-book")[0]!.body).toEqual({ public_id: "987654321", name: "Mum's PC" });

      bridge.script("save_export", "/home/ann/Documents/Tarnwick/tarnwick-export-2025-01-02.json");
      await page.getByRole("button", { name: "Export" }).click();
      const [saved] = await callsOf(bridge, "save_export");
      expect(saved!.name).toMatch(/^tarnwick-export-\d{4}-\d{2}-\d{2}\.json$/);
      expect(JSON.parse(String(saved!.content))).toMatchObject({ address_book: [{ public_id: "987654321", name: "Mum's PC" }] });
      await seen(page, "Saved to /home/ann/Documents/Tarnwick/tarnwick-export-2025-01-02.json");
      await shot(page, "contacts");

      await list.getByLabel("Mum's PC").getByRole("button", { name: "Report" }).click();
      const dialog = page.getByRole("dialog");
      await dialog.getByLabel("Reason").selectOption("scam");
      await dialog.getByLabel("What happened").fill("Asked for bank details");
      await dialog.getByRole("button", { name: "Report" }).click();
      await seen(page, "Thank you. 987 654 321 has been reported.");
      expect(service.calls("POST /v1/reports")[0]!.body).toEqual({ public_id: "987654321", reason: "scam", details: "Asked for bank details" });

      await list.getByLabel("Mum's PC").getByRole("button", { name: "Remove" }).click();
      await seen(page, "The address book is empty.");
    });
  });

  describe("the account", () => {
    it("changes the display name and the password, with the service's refusals", async () => {
      const { page, service } = world;
      await nav("Account");
      const profile = page.getByRole("form", { name: "Profile" });
      await profile.getByLabel("Display name").fill("Ann B.");
      await profile.getByRole("button", { name: "Save" }).click();
      await page.getByRole("navigation", { name: "Main" }).getByText("Ann B.").waitFor();

      const password = page.getByRole("form", { name: "Change password" });
      await password.getByLabel("Current password").fill("wrong");
      await password.getByLabel("New password").fill("a new long password");
      await password.getByRole("button", { name: "Change password" }).click();
      await seen(page, "The current password is not right.");
      await password.getByLabel("Current password").fill("correct horse");
      await password.getByRole("button", { name: "Change password" }).click();
      await seen(page, "Your password was changed.");
      expect(service.accounts[0]!.password).toBe("a new long password");
      await shot(page, "account");
    });

    it("turns two-step verification on with a code and off with password and code", async () => {
      const { page, service } = world;
      await nav("Account");
      await page.getByRole("button", { name: "Set up" }).click();
      await seen(page, "JBSW Y3DP EHPK 3PXP");
      const on = page.getByRole("form", { name: "Turn two-step verification on" });
      await on.getByLabel("Code from the authenticator app").fill("000000");
      await on.getByRole("button", { name: "Turn on" }).click();
      await seen(page, "That code is not right.");
      await shot(page, "account-two-step");
      await on.getByLabel("Code from the authenticator app").fill("246810");
      await on.getByRole("button", { name: "Turn on" }).click();
      await seen(page, "Two-step verification is on.");
      expect(service.accounts[0]!.two_factor).toBe(true);

      const off = page.getByRole("form", { name: "Turn two-step verification off" });
      await off.getByLabel("Password").fill("correct horse");
      await off.getByLabel("Code from the authenticator app").fill("246810");
      await off.getByRole("button", { name: "Turn off" }).click();
      await seen(page, "Two-step verification is off.");
      expect(service.accounts[0]!.two_factor).toBe(false);
    });

    it("files a report and lists the reports filed", async () => {
      const { page } = world;
      await nav("Account");
      const form = page.getByRole("form", { name: "Report a PC" });
      await form.getByLabel("ID of the PC").fill("111222333");
      await form.getByLabel("Reason").selectOption("abuse");
      await form.getByRole("button", { name: "Report" }).click();
      await page.getByRole("list", { name: "Filed reports" }).getByText("111 222 333").waitFor();
    });
  });

  describe("updates", () => {
    const offer = { version: "0.10.0", url: "https://example.test/t.msi", sha256: "a".repeat(64), size_bytes: 52_428_800, signature: "c2ln" };

    it("offers a newer version after the check and installs it, showing the updater's refusal unchanged", async () => {
      const { page, bridge, service } = world;
      service.offer = offer;
      await page.reload();
      const banner = page.getByRole("region", { name: "Update" });
      await banner.getByText("Tarnwick 0.10.0 is available").waitFor();
      await shot(page, "update-offer");
      bridge.script("update_install", refuse("this update is not signed by the Tarnwick release key and will not be installed"));
      await banner.getByRole("button", { name: "Install and restart" }).click();
      await seen(page, "this update is not signed by the Tarnwick release key and will not be installed");
      expect(await callsOf(bridge, "update_install")).toEqual([{ offer }]);

      bridge.script("update_install", null);
      await banner.getByRole("button", { name: "Install and restart" }).click();
      await seen(page, "Installing version 0.10.0. Tarnwick closes now and starts again when it is done.");
    });

    it("reports the outcome of the last installation once at start", async () => {
      const { page, bridge } = world;
      bridge.script("update_last_result", { version: "0.10.0", code: 1603 });
      await page.reload();
      await seen(page, "The update to version 0.10.0 failed (installer code 1603).");
    });
  });
});
