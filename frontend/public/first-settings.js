// The first frame waits for the settings. Asked for here, before the entry's modules are
// compiled, the shell answers them meanwhile instead of only once those have run. A file of its
// own, not an inline script: the page's security policy runs scripts of its own origin only.
if (window.__NORVEX_INTERNALS__) {
  window.__NORVEX_FIRST_SETTINGS__ = window.__NORVEX_INTERNALS__.invoke("api", {
    req: { method: "GET", path: "/api/settings", body: null },
  });
  window.__NORVEX_FIRST_SETTINGS__.catch(function () {});
}
