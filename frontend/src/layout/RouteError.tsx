import { Link, isRouteErrorResponse, useLocation, useRouteError } from "react-router";
import { CircleAlert, Compass } from "lucide-react";

// What a route shows instead of its page: an address no route knows, or a page that failed
// while drawing (its module included). It stands inside the frame, so the sidebar and the kept
// graph and editor panels stay as they were and the user goes on from here.
export function RouteErrorPage() {
  const error = useRouteError();
  const { pathname } = useLocation();
  const missing = isRouteErrorResponse(error) && error.status === 404;
  if (!missing) console.error("page failed:", error);
  return <RouteProblem missing={missing} path={pathname} message={missing ? "" : errorMessage(error)} />;
}

// The catch-all route: an address inside the frame that no page answers.
export function NotFoundPage() {
  const { pathname } = useLocation();
  return <RouteProblem missing path={pathname} message="" />;
}

function errorMessage(error: unknown): string {
  if (isRouteErrorResponse(error)) return `${error.status} ${error.statusText}`.trim();
  if (error instanceof Error) return error.message || error.name;
  if (typeof error === "string" && error) return error;
  return "Unknown error";
}

function RouteProblem({ missing, path, message }: { missing: boolean; path: string; message: string }) {
  return (
    <div role="alert" className="flex min-h-[400px] flex-col items-center justify-center text-center" style={{ padding: "70px 20px" }}>
      <div className="flex h-16 w-16 items-center justify-center bg-surface2 text-accent" style={{ borderRadius: 18 }}>
        {missing ? <Compass size={28} /> : <CircleAlert size={28} />}
      </div>
      <h2 className="font-display" style={{ fontSize: 20, marginTop: 18 }}>
        {missing ? "Page not found" : "This page could not be shown"}
      </h2>
      <p className="break-words text-muted" style={{ fontSize: 13.5, maxWidth: 420, lineHeight: 1.5, marginTop: 8 }}>
        {missing ? (
          <>
            There is no page at <code className="font-mono">{path}</code>.
          </>
        ) : (
          message
        )}
      </p>
      <Link to="/" className="rounded-md bg-accent px-3 py-1.5 text-sm text-bg hover:opacity-90" style={{ marginTop: 18 }}>
        Go to Home
      </Link>
    </div>
  );
}
