// Runs inside the application's page (as an async function body); journal_stop_e2e.sh sets
// MARKED, a paper the script retitles through a connection of its own: first with " (retitled)"
// behind the title, when the page wakes the journal with a write of its own, then to
// "journal-stop-now" once the journal is in the middle of a large project's step, when the page asks
// the application to exit at once.
const MARKED = "";
const bridge = window.__NORVEX_INTERNALS__;
const call = (method, path, body = null) => bridge.invoke("api", { req: { method, path, body } });
const deadline = Date.now() + 500000;
let woken = false;
while (Date.now() < deadline) {
  let title = "";
  try {
    title = JSON.stringify(await call("GET", `/api/papers/${encodeURIComponent(MARKED)}`));
  } catch (e) {
    // The library may still be opening.
  }
  if (title.includes("journal-stop-now")) {
    await bridge.invoke("plugin:process|exit", { code: 0 });
    return { exit: "requested" };
  }
  if (!woken && title.includes(" (retitled)")) {
    // A write that no history holds wakes the journal.
    try {
      await call("PATCH", "/api/settings", { updates: {} });
    } catch (e) {
      return { missed: `the journal could not be woken: ${JSON.stringify(e)}` };
    }
    woken = true;
  }
  await new Promise((r) => setTimeout(r, 20));
}
return { missed: "the script never asked for the exit" };
