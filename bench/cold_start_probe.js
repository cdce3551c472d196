// Reports once the frame has been drawn: the sidebar exists and two frames have been painted.
// A web view that has never run the application shows the terms screen instead: that start
// accepts them for the next ones and reports that it did. The page is looked at only when it
// changes, so the probe takes no time of its own from the render it waits for.
const seen = () => {
  if (document.querySelector('[data-testid="sidebar"]')) return "sidebar";
  if (document.body?.textContent?.includes("Welcome to norVex")) return "terms";
  return null;
};
let what = seen();
if (!what) {
  what = await new Promise((resolve) => {
    const watch = new MutationObserver(() => {
      const now = seen();
      if (now) {
        watch.disconnect();
        resolve(now);
      }
    });
    watch.observe(document, { childList: true, subtree: true });
  });
}
if (what === "terms") {
  localStorage.setItem("norvex-terms-accepted", "1");
  return { terms_accepted: true };
}
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
return { painted_ms: Math.round(performance.now()) };
