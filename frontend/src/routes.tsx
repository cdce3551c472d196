import { createBrowserRouter, type RouteObject } from "react-router";
import { AppLayout } from "./layout/AppLayout";

// Each page is its own module, loaded on its first visit; pages join this table as they are
// built.
export const routes: RouteObject[] = [
  {
    path: "/",
    element: <AppLayout />,
    children: [
      { index: true, element: null },
      { path: "notes", element: null },
    ],
  },
];

export function makeRouter() {
  return createBrowserRouter(routes);
}
