import { create } from "zustand";
import { persist } from "zustand/middleware";
import { invoke, isDesktopShell } from "../lib/ipc";

export type PageKey = "graph" | "search" | "doi" | "tags" | "notes" | "shared" | "reading";
export type Density = "comfortable" | "compact";

export const DEFAULT_SIDEBAR_PAGES: Record<PageKey, boolean> = {
  graph: true,
  search: true,
  doi: true,
  tags: false,
  notes: false,
  shared: true,
  reading: true,
};

export const DEFAULT_EXPORT_METHODS: Record<string, boolean> = {
  nvproj: true,
  bibtex: true,
  obsidian: true,
  zotero: true,
};

export const ZOOM_STEP = 0.1;

export function clampZoom(value: unknown): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return 1;
  const rounded = Math.round(value * 100) / 100;
  return Math.min(2, Math.max(0.5, rounded));
}

export function normaliseDensity(value: unknown): Density {
  return value === "compact" ? "compact" : "comfortable";
}

// The web view zooms itself except on Linux, where its zoom misplaces native menus and popups.
export function usesWebviewZoom(): boolean {
  return isDesktopShell && !navigator.userAgent.includes("Linux");
}

export function applyZoom(zoom: number): void {
  if (usesWebviewZoom()) {
    invoke("plugin:webview|set_webview_zoom", { value: zoom }).catch((err) =>
      console.error("Failed to set webview zoom", err),
    );
  } else {
    document.documentElement.style.setProperty("zoom", String(zoom));
  }
}

export function applyDensity(density: Density): void {
  document.documentElement.setAttribute("data-density", density);
}

export function renderPixelRatio(zoom: number): number {
  const dpr = window.devicePixelRatio || 1;
  return usesWebviewZoom() ? dpr : Math.min(3, dpr * clampZoom(zoom));
}

export interface UiState {
  sidebarCollapsed: boolean;
  sidebarPages: Record<PageKey, boolean>;
  exportMethods: Record<string, boolean>;
  zoom: number;
  density: Density;
  hideSingleAuthors: boolean;
  toggleSidebar: () => void;
  setSidebarPage: (key: PageKey, visible: boolean) => void;
  setExportMethod: (key: string, enabled: boolean) => void;
  setZoom: (factor: unknown) => void;
  setDensity: (value: unknown) => void;
  setHideSingleAuthors: (value: boolean) => void;
}

type Persisted = Record<string, unknown>;

export function migrateUi(stored: unknown, version: number): Persisted {
  const s: Persisted = { ...((stored as Persisted) ?? {}) };
  const pages = () => ({ ...DEFAULT_SIDEBAR_PAGES, ...((s.sidebarPages as object) ?? {}) });
  if (version < 1) s.sidebarPages = pages();
  if (version < 2) s.exportMethods = { ...DEFAULT_EXPORT_METHODS, ...((s.exportMethods as object) ?? {}) };
  if (version < 3) s.zoom = 1;
  if (version < 4) s.hideSingleAuthors = false;
  if (version < 5) s.density = "comfortable";
  if (version < 6) s.sidebarPages = pages();
  if (version < 7) s.sidebarPages = pages();
  return s;
}

export const useUiStore = create<UiState>()(
  persist(
    (set, get) => ({
      sidebarCollapsed: false,
      sidebarPages: { ...DEFAULT_SIDEBAR_PAGES },
      exportMethods: { ...DEFAULT_EXPORT_METHODS },
      zoom: 1,
      density: "comfortable",
      hideSingleAuthors: false,
      toggleSidebar: () => set({ sidebarCollapsed: !get().sidebarCollapsed }),
      setSidebarPage: (key, visible) => set({ sidebarPages: { ...get().sidebarPages, [key]: visible } }),
      setExportMethod: (key, enabled) => set({ exportMethods: { ...get().exportMethods, [key]: enabled } }),
      setZoom: (factor) => {
        const zoom = clampZoom(factor);
        set({ zoom });
        applyZoom(zoom);
      },
      setDensity: (value) => {
        const density = normaliseDensity(value);
        set({ density });
        applyDensity(density);
      },
      setHideSingleAuthors: (value) => set({ hideSingleAuthors: value }),
    }),
    {
      name: "norvex-ui",
      version: 7,
      migrate: (stored, version) => migrateUi(stored, version) as unknown as UiState,
      onRehydrateStorage: () => (state) => {
        if (!state) return;
        const zoom = clampZoom(state.zoom);
        const density = normaliseDensity(state.density);
        useUiStore.setState({ zoom, density });
        applyZoom(zoom);
        applyDensity(density);
      },
    },
  ),
);

export type ImportStatus = "processing" | "done" | "error";
export interface ImportJob {
  uid: string;
  filename: string;
  status: ImportStatus;
  result?: string;
  error?: string;
}

interface ImportJobState {
  jobs: ImportJob[];
  addJobs: (jobs: Array<Pick<ImportJob, "uid" | "filename">>) => void;
  updateJob: (uid: string, patch: Partial<ImportJob>) => void;
  clear: () => void;
}

export const useImportJobStore = create<ImportJobState>()((set, get) => ({
  jobs: [],
  addJobs: (jobs) => set({ jobs: [...get().jobs, ...jobs.map((j) => ({ ...j, status: "processing" as const }))] }),
  updateJob: (uid, patch) => set({ jobs: get().jobs.map((j) => (j.uid === uid ? { ...j, ...patch } : j)) }),
  clear: () => set({ jobs: [] }),
}));
