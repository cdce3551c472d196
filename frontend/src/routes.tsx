import { lazy } from "react";
import { createBrowserRouter, type RouteObject } from "react-router";
import { AppLayout } from "./layout/AppLayout";

// Each page is its own module, loaded on its first visit; pages join this table as they are
// built.
const HomePage = lazy(() => import("./pages/HomePage"));
const LibraryPage = lazy(() => import("./pages/LibraryPage"));
const DoiPage = lazy(() => import("./pages/DoiPage"));
const NotePage = lazy(() => import("./pages/NotePage"));
const PaperDetailPage = lazy(() => import("./pages/PaperDetailPage"));

export const routes: RouteObject[] = [
  {
    path: "/",
    element: <AppLayout />,
    children: [
      { index: true, element: <HomePage /> },
      { path: "library", element: <LibraryPage /> },
      { path: "library/:sfk", element: <PaperDetailPage /> },
      { path: "notes", element: null },
      { path: "notes/:id", element: <NotePage /> },
      { path: "doi", element: <DoiPage /> },
      { path: "editor", element: null },
    ],
  },
];

export function makeRouter() {
  return createBrowserRouter(routes);
}
