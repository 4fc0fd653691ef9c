import { describe, expect, it } from "vitest";
import { callsOf, seen, shot, usePage } from "./harness";

describe("sign-in", () => {
  const world = usePage({ signedIn: false });

  it("signs in with e-mail and password and shows this PC", async () => {
    const { page, bridge, service } = world;
    await page.getByLabel("E-mail address").fill("ann@example.test");
    await page.getByLabel("Password").fill("correct horse");
    await shot(page, "signin");
    await page.getByRole("button", { name: "Sign in" }).click();
    await seen(page, "482 193 765");
    const [attach] = await callsOf(bridge, "engine_attach_account");
    expect(attach).toMatchObject({ apiBase: service.base, userId: "u-1" });
    expect(bridge.secure.get("refresh-token")).toMatch(/^rt-/);
    await shot(page, "home");
  });
});
