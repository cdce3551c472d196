import { forwardRef, type InputHTMLAttributes, type ReactNode, type TextareaHTMLAttributes } from "react";
import { Button } from "./ui";

const FIELD =
  "w-full rounded-md border border-border bg-bg px-2.5 py-1.5 text-sm text-text placeholder:text-muted focus:border-accent focus:outline-none disabled:cursor-not-allowed disabled:opacity-50";

export const TextInput = forwardRef<HTMLInputElement, InputHTMLAttributes<HTMLInputElement>>(function TextInput(
  { className, ...rest },
  ref,
) {
  return <input ref={ref} className={`${FIELD} ${className ?? ""}`} {...rest} />;
});

export const TextArea = forwardRef<HTMLTextAreaElement, TextareaHTMLAttributes<HTMLTextAreaElement>>(function TextArea(
  { className, ...rest },
  ref,
) {
  return <textarea ref={ref} className={`${FIELD} min-h-[80px] resize-y ${className ?? ""}`} {...rest} />;
});

export interface EmptyStateProps {
  icon: ReactNode;
  title: string;
  description: ReactNode;
  actionLabel?: string;
  onAction?: () => void;
}

export function EmptyState({ icon, title, description, actionLabel, onAction }: EmptyStateProps) {
  return (
    <div className="flex min-h-[400px] flex-col items-center justify-center text-center" style={{ padding: "70px 20px" }}>
      <div className="flex h-16 w-16 items-center justify-center bg-surface2 text-accent" style={{ borderRadius: 18, fontSize: 28 }}>
        {icon}
      </div>
      <h2 className="font-display" style={{ fontSize: 20, marginTop: 18 }}>
        {title}
      </h2>
      <p className="text-muted" style={{ fontSize: 13.5, maxWidth: 380, lineHeight: 1.5, marginTop: 8 }}>
        {description}
      </p>
      {actionLabel && onAction && (
        <Button onClick={onAction} style={{ marginTop: 18 }}>
          {actionLabel}
        </Button>
      )}
    </div>
  );
}
