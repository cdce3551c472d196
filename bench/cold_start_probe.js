// Reports once the frame has been drawn: the sidebar exists and two frames have been painted.
// A web view that has never run the application shows the terms screen instead: that start
// accepts them for the next ones and reports that it did.
for (;;) {
  if (document.querySelector('[data-testid="sidebar"]')) break;
  if (document.body?.textContent?.includes("Welcome to norVex")) {
    localStorage.setItem("norvex-terms-accepted", "1");
    return { terms_accepted: true };
  }
  await new Promise((r) => setTimeout(r, 5));
}
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
return { painted_ms: Math.round(performance.now()) };
