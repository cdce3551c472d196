// Stands in front of the whole application until the terms are accepted once.
import { lazy, Suspense, useState, type ReactNode } from "react";
import { readFlag, TERMS_KEY } from "../lib/updates";

const TermsScreen = lazy(() => import("./TermsScreen"));

export function TermsGate({ children }: { children: ReactNode }) {
  const [accepted, setAccepted] = useState(() => readFlag(TERMS_KEY) === "1");
  if (accepted) return <>{children}</>;
  return (
    <Suspense fallback={null}>
      <TermsScreen onAccept={() => setAccepted(true)} />
    </Suspense>
  );
}
