import { lazy, type ComponentType } from "react";
import { createBrowserRouter, matchRoutes, type RouteObject } from "react-router";
import { AppLayout } from "./layout/AppLayout";
import { NotFoundPage, RouteErrorPage } from "./layout/RouteError";

// Each page is its own module, loaded on its first visit; pages join this table as they are
// built. The loader is kept with the route, so the start can fetch the first page's module while
// it waits for the settings instead of after them.
type PageModule = { default: ComponentType };
function page(load: () => Promise<PageModule>): Pick<RouteObject, "element" | "handle"> {
  let loaded: PageModule | undefined;
  const fetchModule = () =>
    load().then((m) => {
      loaded = m;
      return m;
    });
  // A module already here is handed over at once: a promise would make the first render commit
  // the page's fallback and paint the frame twice, the page coming a frame later.
  const Page = lazy(() => {
    const ready = loaded;
    if (!ready) return fetchModule();
    return { then: (resolve: (m: PageModule) => void) => resolve(ready) } as Promise<PageModule>;
  });
  return { element: <Page />, handle: { load: fetchModule } };
}
const HomePage = page(() => import("./pages/HomePage"));
const LibraryPage = page(() => import("./pages/LibraryPage"));
const DoiPage = page(() => import("./pages/DoiPage"));
const NotePage = page(() => import("./pages/NotePage"));
const PaperDetailPage = page(() => import("./pages/PaperDetailPage"));
const PdfPreviewPage = page(() => import("./pages/PdfPreviewPage"));
const SettingsPage = page(() => import("./pages/SettingsPage"));
const SearchPage = page(() => import("./pages/SearchPage"));
const ProjectsPage = page(() => import("./pages/ProjectsPage"));
const ProjectDetailPage = page(() => import("./pages/ProjectDetailPage"));
const ReadingListsPage = page(() => import("./pages/ReadingListsPage"));
const TagsPage = page(() => import("./pages/TagsPage"));
const AuthorsPage = page(() => import("./pages/AuthorsPage"));
const SharePage = page(() => import("./pages/SharePage"));

export const routes: RouteObject[] = [
  {
    path: "/",
    element: <AppLayout />,
    // Only reached when the frame itself fails; a page's failure stops at the route below.
    errorElement: <RouteErrorPage />,
    children: [
      {
        // A failing page, or an address no page answers, is shown inside the frame, so the
        // sidebar stays and the kept graph and editor panels are not torn down with the page.
        errorElement: <RouteErrorPage />,
        children: [
          { index: true, ...HomePage },
          { path: "library", ...LibraryPage },
          { path: "library/:sfk", ...PaperDetailPage },
          { path: "pdf-preview", ...PdfPreviewPage },
          { path: "notes", element: null },
          { path: "notes/:id", ...NotePage },
          { path: "doi", ...DoiPage },
          { path: "settings", ...SettingsPage },
          { path: "search", ...SearchPage },
          { path: "projects", ...ProjectsPage },
          { path: "projects/:id", ...ProjectDetailPage },
          { path: "reading", ...ReadingListsPage },
          { path: "shared", ...SharePage },
          { path: "graph", element: null },
          { path: "tags", ...TagsPage },
          { path: "tags/:label", ...TagsPage },
          { path: "authors", ...AuthorsPage },
          { path: "authors/:id", ...AuthorsPage },
          { path: "editor", element: null },
          { path: "*", element: <NotFoundPage /> },
        ],
      },
    ],
  },
];

// Starts loading the module of the page at `pathname`; a failure is left to the page's own load.
export function preloadPage(pathname: string): void {
  for (const m of matchRoutes(routes, pathname) ?? []) {
    const load = (m.route.handle as { load?: () => Promise<PageModule> } | undefined)?.load;
    load?.().catch(() => undefined);
  }
}

export function makeRouter() {
  return createBrowserRouter(routes);
}
