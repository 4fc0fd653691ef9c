import { describe, expect, it } from "vitest";
import type { EngineEvent, FileEntry, FileListing, TransferInfo } from "../../src/bridge/records";
import { refuse } from "../support/scripted-bridge";
import { callsOf, seen, shot, usePage } from "./harness";

const session: EngineEvent = {
  t: "session-started",
  id: "s1",
  peer_name: "Office PC",
  peer_id: "123456789",
  mode: "full",
  width: 1920,
  height: 1080,
  monitors: 1,
  can_input: true,
  can_clipboard: true,
  can_files: true,
  can_restart: false,
};

const dir = (path: string, name: string): FileEntry => ({ name, path, kind: "dir", size: 0, modified: 0 });
const file = (path: string, name: string, size: number): FileEntry => ({ name, path, kind: "file", size, modified: 1_700_000_000 });

const localFolders: Record<string, FileListing> = {
  "/home/ann": {
    path: "/home/ann",
    parent: "/home",
    entries: [dir("/home/ann/Documents", "Documents"), file("/home/ann/report.pdf", "report.pdf", 2_400_000)],
    truncated: false,
  },
  "/home": { path: "/home", parent: "/", entries: [dir("/home/ann", "ann")], truncated: false },
};

const remoteFolders: Record<string, FileListing> = {
  "/srv/share": {
    path: "/srv/share",
    parent: "/srv",
    entries: [dir("/srv/share/in", "in"), file("/srv/share/photo.jpg", "photo.jpg", 5_000_000)],
    truncated: true,
  },
};

function transfer(id: number, state: TransferInfo["state"], extra: Partial<TransferInfo> = {}): TransferInfo {
  return {
    id,
    session: "s1",
    direction: "upload",
    name: "report.pdf",
    target: "/srv/share",
    state,
    done: 1_200_000,
    total: 2_400_000,
    bytes_per_sec: 600_000,
    eta_secs: 2,
    error: null,
    sha256: null,
    resumed_from: 0,
    ...extra,
  };
}

describe("files", () => {
  const world = usePage({
    prepare: ({ bridge }) => {
      bridge.script("local_roots", [dir("/home/ann", "Home"), dir("/home/ann/Downloads", "Downloads")]);
      bridge.script("local_list", (a) => localFolders[String(a.path)] ?? refuse("that folder does not exist"));
      bridge.script("files_roots", [dir("/srv/share", "share")]);
      bridge.script("files_list", (a) => remoteFolders[String(a.path)] ?? refuse("access to that folder is denied"));
      for (const cmd of ["transfer_pause", "transfer_resume", "transfer_cancel", "transfers_clear"] as const) bridge.script(cmd, null);
    },
  });

  async function openFiles(): Promise<void> {
    const { page, bridge } = world;
    bridge.push(session);
    await page.getByRole("toolbar", { name: "Session tools" }).waitFor();
    await page.getByRole("button", { name: "Files" }).first().click();
    await page.getByRole("listbox", { name: "Files of Remote PC" }).getByText("share").waitFor();
  }

  const local = () => world.page.getByRole("region", { name: "This PC" });
  const remote = () => world.page.getByRole("region", { name: "Remote PC" });

  it("browses both PCs and sends and receives the selected item into the other side's folder", async () => {
    const { page, bridge } = world;
    bridge.script("transfer_start", [7]);
    await openFiles();
    await local().getByRole("option", { name: /Home/ }).dblclick();
    await local().getByText("report.pdf").waitFor();
    await remote().getByRole("option", { name: /share/ }).dblclick();
    await remote().getByText("photo.jpg").waitFor();
    await seen(page, "Only the first 5000 items are shown.");

    await local().getByRole("option", { name: /report\.pdf/ }).click();
    await page.getByLabel("If the name exists").selectOption("overwrite");
    await page.getByRole("button", { name: "Send" }).click();
    await remote().getByRole("option", { name: /photo\.jpg/ }).click();
    await page.getByRole("button", { name: "Receive" }).click();
    expect(await callsOf(bridge, "transfer_start", 2)).toEqual([
      { id: "s1", direction: "upload", source: "/home/ann/report.pdf", target: "/srv/share", conflict: "overwrite" },
      { id: "s1", direction: "download", source: "/srv/share/photo.jpg", target: "/home/ann", conflict: "overwrite" },
    ]);

    // Up goes to the parent; a folder the host refuses shows the host's text.
    await local().getByRole("button", { name: "Up" }).click();
    await local().getByRole("option", { name: /ann/ }).waitFor();
    await remote().getByRole("option", { name: /in/ }).dblclick();
    await remote().getByText("access to that folder is denied").waitFor();
    await shot(page, "files");
  });

  it("shows the refusal of a transfer start unchanged", async () => {
    const { page, bridge } = world;
    bridge.script("transfer_start", refuse("the other side did not allow file transfer in this session"));
    await openFiles();
    await local().getByRole("option", { name: /Home/ }).dblclick();
    await remote().getByRole("option", { name: /share/ }).dblclick();
    await local().getByRole("option", { name: /Documents/ }).click();
    await page.getByRole("button", { name: "Send" }).click();
    await seen(page, "the other side did not allow file transfer in this session");
  });

  it("lists transfers with progress, pauses, resumes, cancels and clears them", async () => {
    const { page, bridge } = world;
    bridge.script("transfers_list", [transfer(1, "running"), transfer(2, "paused", { name: "b.bin" }), transfer(3, "error", { name: "c.txt", error: "The connection was lost. Start it again to resume where it stopped." })]);
    await openFiles();
    const list = page.getByRole("list", { name: "Transfers" });
    await list.getByText("The connection was lost. Start it again to resume where it stopped.").waitFor();
    await list.getByText("1.1 MB of 2.3 MB · 586 KB/s · 0:02 left").waitFor();
    await shot(page, "files-transfers");

    await list.getByLabel("Sending report.pdf").getByRole("button", { name: "Pause" }).click();
    await list.getByLabel("Sending b.bin").getByRole("button", { name: "Resume" }).click();
    await list.getByLabel("Sending b.bin").getByRole("button", { name: "Cancel" }).click();
    expect(await callsOf(bridge, "transfer_pause")).toEqual([{ id: 1 }]);
    expect(await callsOf(bridge, "transfer_resume")).toEqual([{ id: 2 }]);
    expect(await callsOf(bridge, "transfer_cancel")).toEqual([{ id: 2 }]);

    // The list follows the engine's transfer events.
    bridge.push({ t: "transfers", items: [transfer(1, "done", { done: 2_400_000, sha256: "ab" })] });
    await list.getByText("Done").waitFor();
    expect(await list.getByRole("listitem").count()).toBe(1);
    await page.getByRole("button", { name: "Clear finished" }).click();
    await callsOf(bridge, "transfers_clear");
  });

  it("lists a shown folder again when a transfer into it ends, keeping the selection", async () => {
    const { page, bridge } = world;
    bridge.script("transfer_start", [11]);
    const here = structuredClone(localFolders);
    const there = structuredClone(remoteFolders);
    bridge.script("local_list", (a) => here[String(a.path)]);
    bridge.script("files_list", (a) => there[String(a.path)]);
    await openFiles();
    await local().getByRole("option", { name: /Home/ }).dblclick();
    await remote().getByRole("option", { name: /share/ }).dblclick();
    await remote().getByText("photo.jpg").waitFor();
    await local().getByRole("option", { name: /report\.pdf/ }).click();
    await page.getByRole("button", { name: "Send" }).click();
    await callsOf(bridge, "transfer_start");

    // The file lands on the other side; the panes show it once the engine reports the end.
    there["/srv/share"]!.entries.push(file("/srv/share/report.pdf", "report.pdf", 2_400_000));
    bridge.push({ t: "transfers", items: [transfer(11, "running")] });
    await page.getByRole("list", { name: "Transfers" }).getByText("Copying").waitFor();
    expect(await remote().getByRole("option", { name: /report\.pdf/ }).count()).toBe(0);
    bridge.push({ t: "transfers", items: [transfer(11, "done", { done: 2_400_000 })] });
    await remote().getByRole("option", { name: /report\.pdf/ }).waitFor();

    // A download into this PC's folder (its target is the file's own path), whose selected
    // entry stays selected.
    here["/home/ann"]!.entries.push(file("/home/ann/photo.jpg", "photo.jpg", 5_000_000));
    bridge.push({ t: "transfers", items: [transfer(12, "done", { direction: "download", name: "photo.jpg", target: "/home/ann/photo.jpg" })] });
    await local().getByRole("option", { name: /photo\.jpg/ }).waitFor();
    expect(await local().getByRole("option", { name: /report\.pdf/ }).getAttribute("aria-selected")).toBe("true");
  });

  it("opens each folder at its top, gives names the pane's width, and brings a new transfer into view", async () => {
    const { page, bridge } = world;
    const long = "Quarterly report of the northern region, final version with annexes.pdf";
    const many = (folder: string) => Array.from({ length: 80 }, (_, i) => file(`${folder}/f${i}.txt`, `f${i}.txt`, 10));
    const folders: Record<string, FileListing> = {
      "/big": { path: "/big", parent: "/", entries: [...many("/big"), dir("/other", "other")], truncated: false },
      "/other": { path: "/other", parent: "/", entries: [file(`/other/${long}`, long, 10), ...many("/other")], truncated: false },
    };
    bridge.script("local_roots", [dir("/big", "big")]);
    bridge.script("local_list", (a) => folders[String(a.path)]);
    bridge.script("transfers_list", Array.from({ length: 8 }, (_, i) => transfer(i + 1, "done", { name: `old${i}.bin` })));
    await openFiles();
    await local().getByRole("option", { name: /big/ }).dblclick();
    const entries = local().getByRole("listbox");
    await entries.getByText("f79.txt").waitFor();
    await entries.evaluate((list) => (list.scrollTop = list.scrollHeight));
    expect(await entries.evaluate((list) => list.scrollTop)).toBeGreaterThan(0);
    await local().getByRole("option", { name: /^other/ }).dblclick();
    await entries.getByText(long).waitFor();
    expect(await entries.evaluate((list) => list.scrollTop)).toBe(0);

    // The name has the room the pane can give, and the whole name shows on hover.
    const row = local().getByRole("option", { name: new RegExp(long) });
    expect(await row.getAttribute("title")).toContain(long);
    const share = await row.evaluate((b) => b.querySelector(".entry-name")!.getBoundingClientRect().width / b.getBoundingClientRect().width);
    expect(share).toBeGreaterThan(0.6);
    await shot(page, "files-long-names");

    // A transfer added at the end of a list below the fold is brought into view.
    const inView = (name: string) =>
      page.getByLabel(`Receiving ${name}`).evaluate((e) => {
        const r = e.getBoundingClientRect();
        return r.top >= 0 && r.bottom <= window.innerHeight + 1;
      });
    await page.getByLabel("Sending old7.bin").waitFor();
    expect(await page.getByLabel("Sending old7.bin").evaluate((e) => e.getBoundingClientRect().top > window.innerHeight)).toBe(true);
    bridge.push({
      t: "transfers",
      items: [
        ...Array.from({ length: 8 }, (_, i) => transfer(i + 1, "done", { name: `old${i}.bin` })),
        transfer(20, "queued", { direction: "download", name: "photo.jpg", target: "/home/ann/photo.jpg" }),
      ],
    });
    await expect.poll(() => inView("photo.jpg")).toBe(true);
    await shot(page, "files-new-transfer");
  });

  it("shows where each transfer writes the same way for both directions", async () => {
    const { page, bridge } = world;
    bridge.script("transfers_list", [
      transfer(1, "running"),
      transfer(2, "running", { direction: "download", name: "photo.jpg", target: "/home/ann/photo.jpg" }),
    ]);
    await openFiles();
    const target = (label: string) => page.getByLabel(label).locator(".transfer-target");
    await expect.poll(() => target("Sending report.pdf").textContent()).toBe("to /srv/share");
    expect(await target("Sending report.pdf").getAttribute("title")).toBe("/srv/share/report.pdf");
    expect(await target("Receiving photo.jpg").textContent()).toBe("to /home/ann");
    expect(await target("Receiving photo.jpg").getAttribute("title")).toBe("/home/ann/photo.jpg");
  });

  it("offers to replace or keep both when a file sent alone met an existing name", async () => {
    const { page, bridge } = world;
    bridge.script("transfer_start", [9]);
    await openFiles();
    await local().getByRole("option", { name: /Home/ }).dblclick();
    await remote().getByRole("option", { name: /share/ }).dblclick();
    await local().getByRole("option", { name: /report\.pdf/ }).click();
    await page.getByLabel("If the name exists").selectOption("fail");
    await page.getByRole("button", { name: "Send" }).click();
    await callsOf(bridge, "transfer_start");
    bridge.push({ t: "transfers", items: [transfer(9, "error", { error: "A file with that name already exists." })] });
    await page.getByRole("button", { name: "Replace it" }).click();
    const starts = await callsOf(bridge, "transfer_start", 2);
    expect(starts[1]).toEqual({ ...starts[0], conflict: "overwrite" });
  });
});
