import { lazy } from "react";
import { createBrowserRouter, type RouteObject } from "react-router";
import { AppLayout } from "./layout/AppLayout";
import { NotFoundPage, RouteErrorPage } from "./layout/RouteError";

// Each page is its own module, loaded on its first visit; pages join this table as they are
// built.
const HomePage = lazy(() => import("./pages/HomePage"));
const LibraryPage = lazy(() => import("./pages/LibraryPage"));
const DoiPage = lazy(() => import("./pages/DoiPage"));
const NotePage = lazy(() => import("./pages/NotePage"));
const PaperDetailPage = lazy(() => import("./pages/PaperDetailPage"));
const PdfPreviewPage = lazy(() => import("./pages/PdfPreviewPage"));
const SettingsPage = lazy(() => import("./pages/SettingsPage"));
const SearchPage = lazy(() => import("./pages/SearchPage"));
const ProjectsPage = lazy(() => import("./pages/ProjectsPage"));
const ProjectDetailPage = lazy(() => import("./pages/ProjectDetailPage"));
const ReadingListsPage = lazy(() => import("./pages/ReadingListsPage"));
const TagsPage = lazy(() => import("./pages/TagsPage"));
const AuthorsPage = lazy(() => import("./pages/AuthorsPage"));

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
          { index: true, element: <HomePage /> },
          { path: "library", element: <LibraryPage /> },
          { path: "library/:sfk", element: <PaperDetailPage /> },
          { path: "pdf-preview", element: <PdfPreviewPage /> },
          { path: "notes", element: null },
          { path: "notes/:id", element: <NotePage /> },
          { path: "doi", element: <DoiPage /> },
          { path: "settings", element: <SettingsPage /> },
          { path: "search", element: <SearchPage /> },
          { path: "projects", element: <ProjectsPage /> },
          { path: "projects/:id", element: <ProjectDetailPage /> },
          { path: "reading", element: <ReadingListsPage /> },
          { path: "graph", element: null },
          { path: "tags", element: <TagsPage /> },
          { path: "tags/:label", element: <TagsPage /> },
          { path: "authors", element: <AuthorsPage /> },
          { path: "authors/:id", element: <AuthorsPage /> },
          { path: "editor", element: null },
          { path: "*", element: <NotFoundPage /> },
        ],
      },
    ],
  },
];

export function makeRouter() {
  return createBrowserRouter(routes);
}
