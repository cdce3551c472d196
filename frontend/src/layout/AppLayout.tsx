import { Suspense, lazy, useEffect, useState } from "react";
import { NavLink, Outlet, useLocation, useNavigate } from "react-router";
import {
  BookMarked,
  BookOpen,
  FileCode,
  FolderOpen,
  House,
  Link2,
  Network,
  PanelLeftClose,
  PanelLeftOpen,
  Search,
  Settings,
  Share2,
  Tag,
  Users,
  type LucideIcon,
} from "lucide-react";
import { PulsingLogo } from "../components/ui";
import { backendLabel, useBackendStore } from "../lib/backend";
import { showContextMenu } from "../lib/contextMenu";
import { getSettings } from "../lib/settings";
import { installShortcutListener } from "../lib/shortcuts";
import { restoreThemeFromSettings } from "../stores/theme";
import { useImportJobStore, useUiStore, type PageKey } from "../stores/ui";
import { UpdateToasts } from "./UpdateToasts";
import { KeptEditorPage } from "../pages/editor/KeptEditorPage";

// Mounted on the first visit to "/graph" and from then on only hidden away from it, so the graph
// keeps its layout, viewport and selection across navigation, and a start that never opens the
// graph does not load it.
const GraphPanel = lazy(() => import("../pages/GraphPage"));

function KeptGraphPanel() {
  const here = useLocation().pathname === "/graph";
  const [visited, setVisited] = useState(here);
  if (here && !visited) setVisited(true);
  if (!visited) return null;
  return (
    <Suspense fallback={here ? <div className="absolute inset-0"><PageFallback /></div> : null}>
      <GraphPanel />
    </Suspense>
  );
}

interface NavItem {
  label: string;
  to: string;
  hiddenBy?: PageKey;
  icon: LucideIcon;
}

export const NAV_ITEMS: NavItem[] = [
  { label: "Home", to: "/", icon: House },
  { label: "Library", to: "/library", icon: BookOpen },
  { label: "Projects", to: "/projects", icon: FolderOpen },
  { label: "Reading", to: "/reading", hiddenBy: "reading", icon: BookMarked },
  { label: "Shared", to: "/shared", hiddenBy: "shared", icon: Share2 },
  { label: "Graph", to: "/graph", hiddenBy: "graph", icon: Network },
  { label: "Search", to: "/search", hiddenBy: "search", icon: Search },
  { label: "Add Paper", to: "/doi", hiddenBy: "doi", icon: Link2 },
  { label: "Tags", to: "/tags", hiddenBy: "tags", icon: Tag },
  { label: "Authors", to: "/authors", icon: Users },
  { label: "Editor", to: "/editor", hiddenBy: "notes", icon: FileCode },
  { label: "Settings", to: "/settings", icon: Settings },
];

// Exact paths of pages that a sidebar switch can turn off.
export const GUARDED_PATHS: Record<string, PageKey> = {
  "/graph": "graph",
  "/search": "search",
  "/doi": "doi",
  "/tags": "tags",
  "/notes": "notes",
  "/editor": "notes",
};

export function PageFallback() {
  return <PulsingLogo className="flex h-full items-center justify-center bg-bg" />;
}

export function RemoteBadge({ collapsed }: { collapsed: boolean }) {
  const backend = useBackendStore((s) => s.defaultBackend);
  if (!backend) return null;
  const label = backendLabel(backend);
  return (
    <NavLink
      to="/settings#backends"
      title={`Viewing remote library “${label}”. Click to manage backends`}
      className="mx-2 mb-2 block truncate rounded px-2 py-1 text-xs text-accent"
      style={{ background: "color-mix(in srgb, var(--color-accent) 14%, transparent)" }}
    >
      {collapsed ? "•" : `Remote: ${label}`}
    </NavLink>
  );
}

export function importSummary(jobs: Array<{ status: string }>): { text: string; failed: boolean; finished: boolean } {
  const r = jobs.filter((j) => j.status === "processing").length;
  const f = jobs.filter((j) => j.status === "error").length;
  const d = jobs.filter((j) => j.status === "done").length;
  const finished = r === 0;
  let text: string;
  if (!finished) text = r === 1 ? `Importing ${r} file…` : `Importing ${r} files…`;
  else if (f > 0) text = `${f} failed` + (d > 0 ? `, ${d} done` : "");
  else text = `${d} imported`;
  return { text, failed: f > 0, finished };
}

function ImportIndicator({ collapsed }: { collapsed: boolean }) {
  const jobs = useImportJobStore((s) => s.jobs);
  const clear = useImportJobStore((s) => s.clear);
  const { text, failed, finished } = importSummary(jobs);
  useEffect(() => {
    if (!jobs.length || !finished) return;
    const t = setTimeout(() => {
      if (importSummary(useImportJobStore.getState().jobs).finished) useImportJobStore.getState().clear();
    }, failed ? 12_000 : 4_000);
    return () => clearTimeout(t);
  }, [jobs, finished, failed]);
  if (!jobs.length) return null;
  return (
    <div className={`mx-2 mt-2 flex items-center gap-1 text-xs ${failed ? "text-danger" : "text-accent"}`}>
      {!collapsed && <span className="truncate">{text}</span>}
      {finished && (
        <button type="button" aria-label="Dismiss" onClick={clear} className="ml-auto px-1">
          ×
        </button>
      )}
    </div>
  );
}

function Sidebar() {
  const collapsed = useUiStore((s) => s.sidebarCollapsed);
  const pages = useUiStore((s) => s.sidebarPages);
  const toggle = useUiStore((s) => s.toggleSidebar);
  const setPage = useUiStore((s) => s.setSidebarPage);
  const visible = NAV_ITEMS.filter((i) => !i.hiddenBy || pages[i.hiddenBy]);
  const onMenu = (e: React.MouseEvent) =>
    showContextMenu(
      e,
      NAV_ITEMS.filter((i) => i.hiddenBy).map((i) => ({
        text: i.label,
        checked: pages[i.hiddenBy!],
        action: () => setPage(i.hiddenBy!, !useUiStore.getState().sidebarPages[i.hiddenBy!]),
      })),
    );
  return (
    <aside
      data-testid="sidebar"
      className="flex h-full shrink-0 flex-col border-r border-border bg-panel transition-[width] duration-200"
      style={{ width: collapsed ? 48 : 160 }}
    >
      <div className="flex items-center justify-between px-3 py-3">
        {!collapsed && <span className="font-semibold text-accent">norVex</span>}
        <button
          type="button"
          title={collapsed ? "Expand sidebar" : "Collapse sidebar"}
          onClick={toggle}
          className="text-muted hover:text-text"
        >
          {collapsed ? <PanelLeftOpen size={16} /> : <PanelLeftClose size={16} />}
        </button>
      </div>
      <RemoteBadge collapsed={collapsed} />
      <nav onContextMenu={onMenu} className="flex flex-col gap-0.5 px-1.5">
        {visible.map((item) => (
          <NavLink
            key={item.to}
            to={item.to}
            end={item.to === "/"}
            title={collapsed ? item.label : undefined}
            className={({ isActive }) =>
              `flex items-center gap-2 rounded-md px-2 py-1.5 text-sm ${isActive ? "bg-accent text-white" : "text-muted hover:text-text"}`
            }
          >
            <item.icon size={16} />
            {!collapsed && <span>{item.label}</span>}
          </NavLink>
        ))}
      </nav>
      <ImportIndicator collapsed={collapsed} />
    </aside>
  );
}

export function AppLayout() {
  const location = useLocation();
  const navigate = useNavigate();
  const pages = useUiStore((s) => s.sidebarPages);

  useEffect(() => {
    const key = GUARDED_PATHS[location.pathname];
    if (key && !pages[key]) navigate("/", { replace: true });
  }, [location.pathname, pages, navigate]);

  useEffect(() => installShortcutListener(), []);

  useEffect(() => {
    let live = true;
    getSettings()
      .then((s) => {
        if (live) restoreThemeFromSettings(s);
      })
      .catch((err) => console.error("restoring theme overrides failed:", err));
    return () => {
      live = false;
    };
  }, []);

  return (
    <div className="flex h-full">
      <Sidebar />
      <main className="relative flex-1 overflow-hidden">
        <div className="absolute inset-0 overflow-y-auto">
          <Suspense fallback={<PageFallback />}>
            <Outlet />
          </Suspense>
        </div>
        <KeptGraphPanel />
        <KeptEditorPage />
        <UpdateToasts />
      </main>
    </div>
  );
}
