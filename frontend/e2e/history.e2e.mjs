// The library's change history on a library journaled by `norvex-dev journal --once` between
// edits, one of them by another device: newest first with "latest", what a chosen change did,
// "Restore to here" off on the newest, a restore that closes the dialog and reaches the
// library, naming another device and clearing the name, and the dialog opened from the address.
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { runBrowserTest } from "./harness.mjs";

const OTHER = "0123456789abcdef0123456789abcdef";
let paperId = "";

await runBrowserTest(
  {
    name: "history",
    prepare: async (dev) => {
      dev("fill-library", "--papers", "3", "--notes", "0", "--projects", "0", "--seed", "7");
      const { papers } = JSON.parse(dev("api", "GET", "/api/papers?limit=10&offset=0"));
      paperId = papers[0].source_id;
      dev("journal", "--once");
      // The second change comes from another device.
      const actorFile = join(process.argv[4], "history", "data", "device_actor");
      const own = readFileSync(actorFile, "utf8");
      writeFileSync(actorFile, OTHER);
      dev("api", "POST", "/api/notes", JSON.stringify({ source_id: paperId, project_id: null, title: "From afar", content: "written on another device" }));
      dev("journal", "--once");
      writeFileSync(actorFile, own);
      dev("api", "POST", "/api/notes", JSON.stringify({ source_id: paperId, project_id: null, title: "Newest note", content: "the newest words" }));
      dev("journal", "--once");
    },
  },
  async (h) => {
    const { page, api, check } = h;
    const dialog = page.getByRole("dialog", { name: "Library history" });
    const rows = dialog.getByTestId("history-row");
    await page.goto(new URL("/library", h.url).href);
    await page.getByRole("button", { name: "History", exact: true }).click();
    await dialog.waitFor();
    await h.until(async () => (await rows.count()) === 3, "three changes listed");
    check("the address holds the dialog", new URL(page.url()).searchParams.get("history") === "1", page.url());
    const listed = (await api("GET", "/api/history/library")).changes;
    check("newest first", (await rows.first().locator("button.font-mono").textContent()) === listed[2].hash.slice(0, 7), await rows.allTextContents());
    check("the newest is latest", (await rows.first().textContent()).includes("latest") && !(await rows.nth(1).textContent()).includes("latest"), await rows.allTextContents());
    check("this device's change is named so", (await rows.first().textContent()).includes("This device"), await rows.first().textContent());
    check("another device's change shows its id", (await rows.nth(1).textContent()).includes(OTHER.slice(0, 8)), await rows.nth(1).textContent());

    // The newest change is chosen at first: its summary and items; no restore to where we are.
    const summary = dialog.getByTestId("history-summary");
    await summary.getByText("+1 note", { exact: true }).waitFor();
    await dialog.getByTestId("history-items").getByText("Newest note").waitFor();
    const restoreHere = dialog.getByRole("button", { name: "Restore to here" });
    check("restore is off on the newest", await restoreHere.isDisabled(), "enabled");
    await h.shot("newest");

    // Naming the other device; an empty name clears it again.
    await rows.nth(1).getByRole("button", { name: "Name this person" }).click();
    const naming = page.getByRole("dialog", { name: "Name this person" });
    await naming.getByPlaceholder("name").fill("Bea");
    await naming.getByRole("button", { name: "Save" }).click();
    await rows.nth(1).getByText("Bea").waitFor();
    const settings = await api("GET", "/api/settings");
    check("the name is kept by actor", JSON.stringify(settings.actor_names ?? settings.settings?.actor_names ?? null).includes(`"${OTHER}":"Bea"`), settings);
    await h.shot("named");
    await rows.nth(1).getByRole("button", { name: "Name this person" }).click();
    await naming.getByPlaceholder("name").fill("");
    await naming.getByRole("button", { name: "Save" }).click();
    await naming.waitFor({ state: "detached" });
    await h.until(async () => !(await rows.nth(1).textContent()).includes("Bea"), "the name cleared");

    // The middle change: what it did, then back to it.
    await rows.nth(1).getByRole("button", { name: /^Select change / }).click();
    await summary.getByText("+1 note", { exact: true }).waitFor();
    await dialog.getByTestId("history-items").getByText("From afar").waitFor();
    check("restore is on for an older change", !(await restoreHere.isDisabled()), "disabled");
    await restoreHere.click();
    const confirm = page.getByRole("dialog", { name: "Restore to this change?" });
    await confirm.getByText(listed[1].hash.slice(0, 7)).waitFor();
    await h.shot("confirm");
    await confirm.getByRole("button", { name: "Restore", exact: true }).click();
    // While the confirmation is open the history dialog is hidden from the accessibility tree:
    // wait for the confirmation to go first.
    await confirm.waitFor({ state: "detached" });
    await dialog.waitFor({ state: "detached" });
    await h.until(async () => !new URL(page.url()).searchParams.has("history"), "closing drops the parameter");
    const notes = (await api("GET", `/api/notes?source_id=${encodeURIComponent(paperId)}`)).notes.map((n) => n.title);
    check("the restored library has the older note only", notes.length === 1 && notes[0] === "From afar", notes);
    await h.shot("restored");

    // Opened from the address: closing stays on the page and drops the parameter.
    await page.goto(new URL("/library?history=1", h.url).href);
    await dialog.waitFor();
    await dialog.getByRole("button", { name: "Close" }).click();
    await dialog.waitFor({ state: "detached" });
    check("still on the library page", new URL(page.url()).pathname === "/library" && !new URL(page.url()).searchParams.has("history"), page.url());
    await page.getByTestId("count-line").waitFor();
  },
);
