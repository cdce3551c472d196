// The corner toasts: whether to look for releases automatically, a one-time welcome, and news
// of a new version; and the background release check that feeds the last.
import { useEffect, useRef, useState } from "react";
import { useNavigate } from "react-router";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { env } from "../lib/backend";
import { settingsQuery, updateSettings } from "../lib/settings";
import {
  checkForRelease,
  decidedFrequency,
  isCheckDue,
  isCompleteCheck,
  LAST_CHECK_KEY,
  readFlag,
  WELCOME_KEY,
  writeFlag,
  type Frequency,
  type ReleaseCheck,
} from "../lib/updates";
import { Button, LogoMark } from "../components/ui";

export type ToastKind = "onboarding" | "welcome" | "update" | null;

export interface ToastInputs {
  settingsLoaded: boolean;
  inShell: boolean;
  frequencyDecided: boolean;
  onboardingClosed: boolean;
  welcomeSeenAtMount: boolean;
  welcomeDismissed: boolean;
  updateFound: boolean;
  updateClosed: boolean;
}

export function whichToast(s: ToastInputs): ToastKind {
  if (!s.settingsLoaded) return null;
  if (s.inShell && !s.frequencyDecided && !s.onboardingClosed) return "onboarding";
  if (!s.welcomeSeenAtMount && !s.welcomeDismissed) return "welcome";
  if (s.updateFound && !s.updateClosed) return "update";
  return null;
}

// Runs the release check once per layout lifetime when it is due; only a complete result is
// kept. An up-to-date answer moves the stored check time; errors and found updates do not, so
// the next start asks again.
export async function backgroundCheck(
  frequency: unknown,
  store: (r: ReleaseCheck) => void,
  check: () => Promise<ReleaseCheck> = () => checkForRelease(),
  now: () => number = Date.now,
): Promise<ReleaseCheck | null> {
  if (!isCheckDue(frequency, readFlag(LAST_CHECK_KEY), now())) return null;
  const r = await check();
  if (!isCompleteCheck(r)) {
    console.warn("release check incomplete:", r.error ?? "no version known");
    return null;
  }
  store(r);
  if (!r.hasUpdate) writeFlag(LAST_CHECK_KEY, String(now()));
  return r;
}

function Toast({ message, children }: { message: string; children: React.ReactNode }) {
  return (
    <div
      role="dialog"
      aria-label="Notice"
      className="nv-toast-in pointer-events-auto absolute bottom-4 right-4 z-30 flex items-center gap-3 rounded-xl border border-border bg-panel p-3 text-sm shadow-card"
      style={{ maxWidth: "calc(100% - 2rem)" }}
    >
      <LogoMark size={22} />
      <span>{message}</span>
      <div className="flex shrink-0 gap-2">{children}</div>
    </div>
  );
}

export function UpdateToasts() {
  const client = useQueryClient();
  const navigate = useNavigate();
  const settings = useQuery({ ...settingsQuery, staleTime: Infinity });
  const [welcomeSeenAtMount] = useState(() => readFlag(WELCOME_KEY) === "1");
  const [onboardingClosed, setOnboardingClosed] = useState(false);
  const [saving, setSaving] = useState(false);
  const [saveFailed, setSaveFailed] = useState(false);
  const [welcomeDismissed, setWelcomeDismissed] = useState(false);
  const [update, setUpdate] = useState<ReleaseCheck | null>(null);
  const [updateClosed, setUpdateClosed] = useState(false);
  const started = useRef(false);

  const frequency = settings.data?.update_check_frequency;
  const loaded = settings.isSuccess;

  useEffect(() => {
    if (!loaded || !env.isDesktopShell || started.current) return;
    if (!isCheckDue(frequency, readFlag(LAST_CHECK_KEY), Date.now())) return;
    started.current = true;
    backgroundCheck(frequency, (r) => client.setQueryData(["update-check"], r))
      .then((r) => {
        if (r?.hasUpdate) setUpdate(r);
      })
      .catch((err) => console.warn("release check failed:", err));
  }, [loaded, frequency, client]);

  const kind = whichToast({
    settingsLoaded: loaded,
    inShell: env.isDesktopShell,
    frequencyDecided: decidedFrequency(frequency) !== null,
    onboardingClosed,
    welcomeSeenAtMount,
    welcomeDismissed,
    updateFound: !!update?.hasUpdate,
    updateClosed,
  });

  useEffect(() => {
    if (kind === "welcome") writeFlag(WELCOME_KEY, "1");
  }, [kind]);

  const save = async (value: Frequency) => {
    setSaving(true);
    setSaveFailed(false);
    try {
      await updateSettings({ update_check_frequency: value });
      setOnboardingClosed(true);
    } catch (err) {
      console.error("saving the update schedule failed:", err);
      setSaveFailed(true);
    } finally {
      setSaving(false);
    }
  };

  let message = "";
  let toast: React.ReactNode = null;
  if (kind === "onboarding") {
    message = saveFailed ? "Couldn't save. Try again." : "Check for new norVex releases automatically?";
    toast = (
      <Toast message={message}>
        <Button size="sm" disabled={saving} onClick={() => void save("weekly")}>
          Check weekly
        </Button>
        <Button size="sm" variant="muted" disabled={saving} onClick={() => void save("never")}>
          No thanks
        </Button>
        {saveFailed && (
          <Button size="sm" variant="ghost" onClick={() => setOnboardingClosed(true)}>
            Later
          </Button>
        )}
      </Toast>
    );
  } else if (kind === "welcome") {
    message = "Looks like you're new to norVex; Settings has more features worth a look.";
    toast = (
      <Toast message={message}>
        <Button
          size="sm"
          variant="muted"
          onClick={() => {
            writeFlag(WELCOME_KEY, "1");
            setWelcomeDismissed(true);
          }}
        >
          Dismiss
        </Button>
      </Toast>
    );
  } else if (kind === "update" && update) {
    message = `Version ${update.latest} is available.`;
    toast = (
      <Toast message={message}>
        <Button
          size="sm"
          onClick={() => {
            setUpdateClosed(true);
            navigate("/settings#about");
          }}
        >
          Install
        </Button>
        <Button size="sm" variant="muted" onClick={() => setUpdateClosed(true)}>
          Dismiss
        </Button>
      </Toast>
    );
  }
  return (
    <>
      <div className="sr-only" aria-live="polite">
        {message}
      </div>
      {toast}
    </>
  );
}
