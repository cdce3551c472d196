// Runs inside the application's page (as an async function body). PROJECTS is set by
// journal_stop_e2e.sh. Waits until the journal's start-up pass has written every project's
// history but not yet the library's, then asks the application to exit: the exit then falls in
// the middle of the library's step.
const PROJECTS = [];
const bridge = window.__NORVEX_INTERNALS__;
const has = async (path) => {
  try {
    await bridge.invoke("api", { req: { method: "GET", path, body: null } });
    return true;
  } catch (e) {
    return false;
  }
};
const deadline = Date.now() + 200000;
while (Date.now() < deadline) {
  let all = true;
  for (const id of PROJECTS) all = all && (await has(`/api/history/project/${id}`));
  if (all) {
    if (await has("/api/history/library")) return { missed: "the library's history was already written" };
    await bridge.invoke("plugin:process|exit", { code: 0 });
    return { exit: "requested" };
  }
  await new Promise((r) => setTimeout(r, 20));
}
return { missed: "the project histories never appeared" };
