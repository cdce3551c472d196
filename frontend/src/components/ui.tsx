import { useRef, type ButtonHTMLAttributes, type ElementType, type HTMLAttributes, type KeyboardEvent, type ReactNode, type SelectHTMLAttributes } from "react";
import markUrl from "../assets/norvex-mark.svg";

const cx = (...parts: Array<string | false | undefined>) => parts.filter(Boolean).join(" ");

export function LoadingSpinner({ size = 18 }: { size?: number }) {
  return (
    <span
      role="status"
      aria-label="Loading"
      className="inline-block animate-spin rounded-full border-2 border-border border-t-accent border-r-accent"
      style={{ width: size, height: size }}
    />
  );
}

export function LogoMark({ size = 26, className }: { size?: number; className?: string }) {
  const mask = `url(${markUrl}) center / contain no-repeat`;
  return (
    <span
      aria-hidden="true"
      className={cx("inline-block bg-accent", className)}
      style={{ width: size, height: size, mask, WebkitMask: mask }}
    />
  );
}

// The pulsing logo that stands for a page or panel still loading.
export function PulsingLogo({ size = 48, className = "flex h-full items-center justify-center" }: { size?: number; className?: string }) {
  return (
    <div role="status" aria-label="Loading" className={className}>
      <LogoMark size={size} className="animate-pulse" />
    </div>
  );
}

type Variant = "primary" | "muted" | "danger" | "ghost" | "outline";
type Size = "sm" | "md" | "lg";
const VARIANTS: Record<Variant, string> = {
  primary: "bg-accent text-bg",
  muted: "bg-panel border border-border hover:text-accent",
  danger: "bg-danger text-white",
  ghost: "bg-transparent text-muted",
  outline: "bg-transparent border border-border",
};
const SIZES: Record<Size, string> = { sm: "px-2 py-1 text-xs", md: "px-3 py-1.5 text-sm", lg: "px-4 py-2 text-base" };

export function Button({
  variant = "primary",
  size = "md",
  className,
  ...rest
}: ButtonHTMLAttributes<HTMLButtonElement> & { variant?: Variant; size?: Size }) {
  return (
    <button
      type="button"
      className={cx("rounded-md transition-colors disabled:opacity-50 disabled:pointer-events-none", VARIANTS[variant], SIZES[size], className)}
      {...rest}
    />
  );
}

export function Card({
  variant = "default",
  className,
  ...rest
}: HTMLAttributes<HTMLDivElement> & { variant?: "default" | "inset" | "translucent" }) {
  const bg = variant === "inset" ? "bg-surface2" : variant === "translucent" ? "bg-accent-tint" : "bg-panel";
  return <div className={cx("nv-card border border-border shadow-card", bg, className)} {...rest} />;
}

export function Eyebrow({ as: As = "span", className, children }: { as?: ElementType; className?: string; children: ReactNode }) {
  return <As className={cx("text-[11px] uppercase tracking-wider font-mono text-ink3", className)}>{children}</As>;
}

export function DisplayHeading({ level = 2, className, children }: { level?: 1 | 2 | 3 | 4; className?: string; children: ReactNode }) {
  const Tag = `h${level}` as ElementType;
  return <Tag className={cx("font-display", className)}>{children}</Tag>;
}

export function Badge({ color, size = "sm", className, children }: { color?: string; size?: "sm" | "md"; className?: string; children: ReactNode }) {
  const style = color ? { borderColor: color, color, background: `${color}22` } : undefined;
  return (
    <span className={cx("inline-flex items-center rounded-full border border-border", size === "sm" ? "px-1.5 text-[11px]" : "px-2 py-0.5 text-xs", className)} style={style}>
      {children}
    </span>
  );
}

export function Select({ size = "md", className, ...rest }: Omit<SelectHTMLAttributes<HTMLSelectElement>, "size"> & { size?: "sm" | "md" }) {
  return (
    <select
      className={cx("rounded-md border border-border bg-panel text-text", size === "sm" ? "px-1.5 py-0.5 text-xs" : "px-2 py-1 text-sm", className)}
      {...rest}
    />
  );
}

export function OptionSelect<T extends string>({
  value,
  options,
  onChange,
  placeholder,
  size,
}: {
  value: T | "";
  options: Array<{ value: T; label: string }>;
  onChange: (value: T) => void;
  placeholder?: string;
  size?: "sm" | "md";
}) {
  return (
    <Select size={size} value={value} onChange={(e) => onChange(e.target.value as T)} style={{ minWidth: 180 }}>
      {placeholder !== undefined && (
        <option value="" disabled>
          {placeholder}
        </option>
      )}
      {options.map((o) => (
        <option key={o.value} value={o.value}>
          {o.label}
        </option>
      ))}
    </Select>
  );
}

export type SortDir = "asc" | "desc";
export interface SortState<K extends string> {
  key: K;
  dir: SortDir;
}

export function nextSort<K extends string>(current: SortState<K>, key: K, first: SortDir = "asc"): SortState<K> {
  if (current.key === key) return { key, dir: current.dir === "asc" ? "desc" : "asc" };
  return { key, dir: first };
}

export function SortHeader<K extends string>({ label, sortKey, state, onSort }: { label: string; sortKey: K; state: SortState<K>; onSort: (key: K) => void }) {
  const active = state.key === sortKey;
  return (
    <button
      type="button"
      aria-sort={active ? (state.dir === "asc" ? "ascending" : "descending") : "none"}
      className="inline-flex items-center gap-1 text-muted hover:text-text"
      onClick={() => onSort(sortKey)}
    >
      {label}
      <span className={active ? "" : "opacity-30"}>{active && state.dir === "desc" ? "▼" : "▲"}</span>
    </button>
  );
}

export function Segmented<T extends string>({ value, options, onChange, label }: { value: T; options: Array<{ value: T; label: string }>; onChange: (v: T) => void; label?: string }) {
  const refs = useRef<Array<HTMLButtonElement | null>>([]);
  const current = Math.max(0, options.findIndex((o) => o.value === value));
  const select = (i: number) => {
    const n = options.length;
    const idx = ((i % n) + n) % n;
    refs.current[idx]?.focus();
    if (options[idx].value !== value) onChange(options[idx].value);
  };
  const onKey = (e: KeyboardEvent, i: number) => {
    const moves: Record<string, number> = { ArrowRight: i + 1, ArrowDown: i + 1, ArrowLeft: i - 1, ArrowUp: i - 1, Home: 0, End: options.length - 1 };
    if (e.key in moves) {
      e.preventDefault();
      select(moves[e.key]);
    }
  };
  return (
    <div role="radiogroup" aria-label={label} className="inline-flex rounded-md bg-surface2 p-0.5">
      {options.map((o, i) => (
        <button
          key={o.value}
          ref={(el) => {
            refs.current[i] = el;
          }}
          type="button"
          role="radio"
          aria-checked={o.value === value}
          tabIndex={i === current ? 0 : -1}
          onClick={() => select(i)}
          onKeyDown={(e) => onKey(e, i)}
          className={cx("px-2.5 py-1 text-xs rounded", o.value === value ? "bg-panel text-text" : "text-muted")}
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}
