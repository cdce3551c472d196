// Runs inside the application's page once it has loaded (as an async function body) and
// reports what the page sees through the real bridge and schemes.
const bridge = window.__NORVEX_INTERNALS__;
const deadline = Date.now() + 30000;
// A new library opens on the terms screen: accept the terms as a new user does.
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
const settle = async (p) => {
  try {
    return { ok: true, value: await p };
  } catch (e) {
    return { ok: false, value: e };
  }
};
const out = {};
out.bridge = typeof bridge;
out.title = document.title;
out.appName = await settle(bridge.invoke("plugin:app|name"));
out.unknown = await settle(bridge.invoke("nope"));
out.acl = await settle(bridge.invoke("plugin:window|set_title", { title: "x" }));
out.offset = await settle(bridge.invoke("menu_popup_offset"));
// The desktop integrations in the build tree: no shim in the scratch home, no native package
// owns the executable, no AppImage to update, and the companions are not part of this build.
out.cliInstalled = await settle(bridge.invoke("is_cli_installed"));
out.packageKind = await settle(bridge.invoke("get_linux_package_kind"));
out.updaterCheck = await settle(bridge.invoke("plugin:updater|check"));
out.installCli = await settle(bridge.invoke("install_cli"));
out.installMcp = await settle(bridge.invoke("install_mcp", { clientId: "cursor" }));
// Remote backends: a fresh data directory has none; the member code is the share node's.
out.remoteList = await settle(bridge.invoke("remote_backends_list"));
out.memberCode = await settle(bridge.invoke("remote_member_code"));
out.remoteAddBad = await settle(bridge.invoke("remote_backend_add", { label: "x", address: " nope " }));
out.remoteAddNoArgs = await settle(bridge.invoke("remote_backend_add", { label: "x" }));
const get = async (url) => {
  const r = await fetch(url);
  const body = new Uint8Array(await r.arrayBuffer());
  return {
    status: r.status,
    type: r.headers.get("content-type"),
    head: String.fromCharCode(...body.slice(0, 8)),
    size: body.length,
  };
};
// The test stores this version in the library while the application starts; wait for it.
const storedUrl = "norvex://localhost/pdf?id=arxiv%3A2401.00001&version=2";
for (;;) {
  out.pdfStored = await settle(get(storedUrl));
  if ((out.pdfStored.ok && out.pdfStored.value.status === 200) || Date.now() > deadline) break;
  await new Promise((r) => setTimeout(r, 100));
}
out.pdfLatest = await settle(get("norvex://localhost/pdf?id=arxiv%3A2401.00001"));
out.papers = await settle(bridge.invoke("api", { req: { method: "GET", path: "/api/papers" } }));
out.badReq = await settle(bridge.invoke("api", { req: { method: "GET" } }));
out.routeError = await settle(bridge.invoke("api", { req: ["GET", "/api/no-such-route"] }));
// One character over the request cap (140,858,711 bytes): the relay refuses it in the page.
{
  const cap = 140858711;
  const head = '{"cmd":"api","args":{"req":{"method":"POST","path":"/api/tags","body":{"label":"';
  const tail = '"}}}}';
  const label = "x".repeat(cap + 1 - head.length - tail.length);
  out.tooLarge = await settle(bridge.invoke("api", { req: { method: "POST", path: "/api/tags", body: { label } } }));
}
// The share routes through the bridge, on their own pool: a list, a routed error, and a field error.
out.shareProjects = await settle(bridge.invoke("share_api", { req: { method: "GET", path: "/api/share/projects" } }));
out.shareNotFound = await settle(bridge.invoke("share_api", { req: ["GET", "/api/share/nope/settings"] }));
out.shareNoTicket = await settle(bridge.invoke("share_api", { req: { method: "POST", path: "/api/share/join", body: { ticket: 5 } } }));
out.shareBadReq = await settle(bridge.invoke("share_api", { req: { path: "/api/share/projects" } }));
out.tagsAfter = await settle(bridge.invoke("api", { req: { method: "GET", path: "/api/tags" } }));
out.pdfMissing = await settle(get("norvex://localhost/pdf?id=missing%3Aid"));
out.pdfBadVersion = await settle(get("norvex://localhost/pdf?id=x&version=0"));
out.theme = getComputedStyle(document.documentElement).getPropertyValue("--color-bg").trim();
out.csp = await settle(fetch("/").then((r) => r.headers.get("content-security-policy")));
// The journal's start-up pass writes the library's history; an edit through the bridge becomes
// one more change of this device about 3 s later.
{
  const history = () => settle(bridge.invoke("api", { req: { method: "GET", path: "/api/history/library" } }));
  const until = Date.now() + 20000;
  let h = await history();
  while (!(h.ok && h.value.changes.length > 0) && Date.now() < until) {
    await new Promise((r) => setTimeout(r, 100));
    h = await history();
  }
  out.journalStart = h.ok ? h.value.changes.length : h;
  const body = { source_id: "arxiv:2401.00001", project_id: null, title: "journaled", content: "an edit" };
  out.journalEdit = await settle(bridge.invoke("api", { req: { method: "POST", path: "/api/notes", body } }));
  const before = h.ok ? h.value.changes.length : 0;
  do {
    await new Promise((r) => setTimeout(r, 200));
    h = await history();
  } while (!(h.ok && h.value.changes.length > before) && Date.now() < until + 10000);
  out.journalAfter = h.ok ? { count: h.value.changes.length, before, lastMine: h.value.changes.at(-1).mine } : h;
}
// The sidebar's "Shared" item: the shared-projects page inside the frame, not the error screen.
{
  const link = [...document.querySelectorAll('[data-testid="sidebar"] a')].find((a) => a.textContent.trim() === "Shared");
  link?.click();
  const until = Date.now() + 20000;
  const heading = () => [...document.querySelectorAll("main h1")].find((e) => e.textContent.trim() === "Shared projects");
  while (!heading() && !document.querySelector('main [role="alert"]') && Date.now() < until) await new Promise((r) => setTimeout(r, 50));
  out.sharedPage = {
    link: !!link,
    path: location.pathname,
    heading: !!heading(),
    errorScreen: !!document.querySelector('main [role="alert"]'),
    joinBox: document.body.textContent.includes("Join a shared project"),
  };
}
return out;
