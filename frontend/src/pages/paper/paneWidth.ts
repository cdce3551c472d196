// The width of the paper page's right pane, kept across pages and runs.
export const PANE_WIDTH_KEY = "paperDetail.rightPaneWidth";
export const PANE_MIN = 300;
export const PANE_MAX = 720;
export const PANE_DEFAULT = 388;
const STEP = 16;

export const clampPane = (w: number) => Math.min(PANE_MAX, Math.max(PANE_MIN, w));

export function parsePaneWidth(text: string | null): number {
  if (text === null || text.trim() === "") return PANE_DEFAULT;
  const n = Number(text);
  return Number.isFinite(n) && n >= PANE_MIN && n <= PANE_MAX ? n : PANE_DEFAULT;
}

// The divider's keys; null for keys it leaves alone.
export function paneWidthForKey(key: string, width: number): number | null {
  switch (key) {
    case "ArrowLeft":
      return Math.min(PANE_MAX, width + STEP);
    case "ArrowRight":
      return Math.max(PANE_MIN, width - STEP);
    case "Home":
      return PANE_MIN;
    case "End":
      return PANE_MAX;
    default:
      return null;
  }
}
