// Runs inside the application's page: opens the Editor page on a new editor project and waits
// for the fixture editor in the frame to report what it saw through the bridge.
const bridge = window.__NORVEX_INTERNALS__;
const deadline = Date.now() + 60000;
const termsButton = () => [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Continue");
while (!document.querySelector('[data-testid="sidebar"]')) {
  if (Date.now() > deadline) return { error: "the frame did not render" };
  const box = document.querySelector('input[type="checkbox"]');
  if (box && termsButton()) {
    if (!box.checked) box.click();
    await new Promise((r) => setTimeout(r, 50));
    if (!termsButton().disabled) termsButton().click();
  }
  await new Promise((r) => setTimeout(r, 50));
}
// The Editor page belongs to the sidebar's notes switch, off in a new profile: the first run
// turns it on in the stored settings, and the test starts the application again.
const ui = JSON.parse(localStorage.getItem("norvex-ui") || "null");
if (!ui || !ui.state || !ui.state.sidebarPages || !ui.state.sidebarPages.notes) {
  // A profile that stored nothing yet gets a record of the oldest version, which the store's
  // own migration fills in with its defaults.
  const stored = ui && ui.state ? ui : { state: {}, version: 0 };
  stored.state.sidebarPages = { ...(stored.state.sidebarPages || {}), notes: true };
  localStorage.setItem("norvex-ui", JSON.stringify(stored));
  return { prepared: true };
}
const out = {};
out.status = await bridge.invoke("plugin:quindral|status");
const made = await bridge.invoke("api", { req: { method: "POST", path: "/api/editor/projects", body: { project_name: "Fixture" } } });
out.noteId = made.noteId;
const report = new Promise((resolve) => {
  window.addEventListener("message", (e) => {
    let m;
    try { m = JSON.parse(e.data); } catch { return; }
    if (m.type === "quindral:compiled" && m.status === "fixture-report") resolve({ origin: e.origin, report: JSON.parse(m.log) });
  });
});
// The sidebar may hide the entry; the route is there either way.
const link = document.querySelector('a[href="/editor"]');
if (link) {
  link.click();
} else {
  // A real history step back, which the router follows like the browser's back button.
  history.pushState({ usr: null, key: "e2e-editor", idx: 1 }, "", "/editor");
  history.pushState({ usr: null, key: "e2e-bounce", idx: 2 }, "", "/editor-bounce");
  history.back();
}
const got = await Promise.race([report, new Promise((r) => setTimeout(() => r(null), 45000))]);
if (!got) return { ...out, error: "the fixture editor did not report", page: document.body.innerText.slice(0, 400) };
out.origin = got.origin;
out.report = got.report;
out.frameTitle = document.querySelector("iframe")?.title ?? null;
return out;
