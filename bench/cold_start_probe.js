// Reports once the frame has been drawn: the sidebar exists and two frames have been painted.
while (!document.querySelector('[data-testid="sidebar"]')) await new Promise((r) => setTimeout(r, 5));
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
return { painted_ms: Math.round(performance.now()) };
