// The row controls every settings group is built from.
import type { CSSProperties, ReactNode } from "react";
import { Eyebrow, LoadingSpinner } from "../../components/ui";

const cx = (...parts: Array<string | false | undefined>) => parts.filter(Boolean).join(" ");

export function SectionTitle({ children }: { children: ReactNode }) {
  return (
    <Eyebrow as="h2" className="mb-[10px] block">
      {children}
    </Eyebrow>
  );
}

export function Section({ title, extra, children }: { title: ReactNode; extra?: ReactNode; children: ReactNode }) {
  return (
    <section>
      <div className="flex items-center gap-2">
        <SectionTitle>{title}</SectionTitle>
        {extra}
      </div>
      <div className="flex flex-col gap-3">{children}</div>
    </section>
  );
}

export function SettingsPanel({ block = false, className, children }: { block?: boolean; className?: string; children: ReactNode }) {
  return (
    <div
      className={cx("nv-settings-panel border border-border bg-panel shadow-card", className)}
      style={{ borderRadius: "var(--card-radius)", padding: block ? "18px 20px" : "4px 20px" }}
    >
      {children}
    </div>
  );
}

export function SettingsRow({
  label,
  description,
  descriptionId,
  children,
  className,
  style,
}: {
  label: ReactNode;
  description?: ReactNode;
  descriptionId?: string;
  children?: ReactNode;
  className?: string;
  style?: CSSProperties;
}) {
  return (
    <div
      className={cx("nv-settings-row flex items-center justify-between border-b border-border last:border-b-0", className)}
      style={{ gap: 24, paddingTop: "var(--row-pad-y)", paddingBottom: "var(--row-pad-y)", ...style }}
    >
      <div className="min-w-0">
        <div className="text-sm font-medium text-text">{label}</div>
        {description !== undefined && (
          <div id={descriptionId} className="text-xs text-muted" style={{ marginTop: 3 }}>
            {description}
          </div>
        )}
      </div>
      {children !== undefined && <div className="flex shrink-0 items-center" style={{ gap: 8 }}>{children}</div>}
    </div>
  );
}

export function ToggleSwitch({
  checked,
  onChange,
  disabled,
  label,
  describedBy,
}: {
  checked: boolean;
  onChange: (value: boolean) => void;
  disabled?: boolean;
  label: string;
  describedBy?: string;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      aria-describedby={describedBy}
      disabled={disabled}
      onClick={() => onChange(!checked)}
      className={cx("relative shrink-0 rounded-full border border-border transition-colors disabled:opacity-50", checked ? "bg-accent" : "bg-panel")}
      style={{ width: 36, height: 20 }}
    >
      <span
        aria-hidden="true"
        className={cx("absolute rounded-full transition-transform", checked ? "bg-white" : "bg-muted")}
        style={{ width: 14, height: 14, top: 2, left: 2, transform: checked ? "translateX(16px)" : "none" }}
      />
    </button>
  );
}

export function Loading() {
  return (
    <span className="inline-flex items-center text-xs text-muted">
      <LoadingSpinner size={14} /> Loading…
    </span>
  );
}

export const SETTINGS_FAILED = "Could not load settings.";

// An action's outcome beside its button: a status region cut off at 220 px, the full text as
// its tooltip.
export function StatusLine({ status }: { status: { ok: boolean; text: string } | null }) {
  if (!status) return null;
  return (
    <span
      role="status"
      title={status.text}
      className={cx("truncate text-xs", status.ok ? "text-success" : "text-danger")}
      style={{ maxWidth: 220 }}
    >
      {status.text}
    </span>
  );
}

export function KeyCaps({ keys }: { keys: string[] }) {
  return (
    <span className="inline-flex items-center gap-1">
      {keys.map((k, i) => (
        <kbd key={i} className="rounded border border-border bg-surface2 px-1.5 py-0.5 font-mono text-[11px] text-text">
          {k}
        </kbd>
      ))}
    </span>
  );
}
