// The editor page stays mounted once visited and is only hidden on other routes, so the editor
// in its frame and its unsaved work survive navigation.
import { lazy, Suspense, useState } from "react";
import { useLocation } from "react-router";

const EditorPage = lazy(() => import("../EditorPage"));

export function KeptEditorPage() {
  const { pathname } = useLocation();
  const here = pathname === "/editor";
  const [visited, setVisited] = useState(here);
  if (here && !visited) setVisited(true);
  if (!visited && !here) return null;
  return (
    <div className="absolute inset-0 bg-bg" hidden={!here} data-testid="kept-editor">
      <Suspense fallback={null}>
        <EditorPage />
      </Suspense>
    </div>
  );
}
