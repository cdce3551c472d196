// The one dialog frame of the front end, on the Radix dialog primitive: focus stays inside
// while open and returns to the opener on close.
import * as Dialog from "@radix-ui/react-dialog";
import { X } from "lucide-react";
import type { ReactNode } from "react";

export type ModalSize = "md" | "lg" | "xl" | "2xl";
const WIDTH: Record<ModalSize, string> = { md: "28rem", lg: "32rem", xl: "36rem", "2xl": "42rem" };

export interface ModalProps {
  open: boolean;
  onClose: () => void;
  title: ReactNode;
  children?: ReactNode;
  size?: ModalSize;
  modal?: boolean;
  onOpenAutoFocus?: (event: Event) => void;
}

export function Modal({ open, onClose, title, children, size = "md", modal = true, onOpenAutoFocus }: ModalProps) {
  if (!open) return null;
  // A non-modal dialog stands at the window's right edge and outside clicks do not close it.
  const place = modal
    ? { left: "50%", top: "50%", transform: "translate(-50%, -50%)" }
    : { right: "1rem", top: "50%", transform: "translateY(-50%)" };
  return (
    <Dialog.Root open onOpenChange={(o) => !o && onClose()} modal={modal}>
      <Dialog.Portal>
        {modal ? (
          <Dialog.Overlay className="fixed inset-0 z-40 backdrop-blur-[2px]" style={{ background: "rgba(0,0,0,0.45)" }} />
        ) : (
          <div className="pointer-events-none fixed inset-0 z-40" />
        )}
        <div className="fixed z-50" style={{ ...place, width: `min(calc(100vw - 2rem), ${WIDTH[size]})` }}>
          <Dialog.Content
            onOpenAutoFocus={onOpenAutoFocus}
            onInteractOutside={modal ? undefined : (e) => e.preventDefault()}
            aria-describedby={undefined}
            className="nv-dialog-in flex flex-col overflow-hidden border border-border bg-panel text-text"
            style={{ maxHeight: "calc(100vh - 3rem)", borderRadius: 16, boxShadow: "0 24px 70px rgba(0,0,0,0.30)" }}
          >
            <div className="flex items-center justify-between border-b border-border px-4 py-3">
              <Dialog.Title className="text-base font-semibold">{title}</Dialog.Title>
              <Dialog.Close aria-label="Close" className="rounded p-1 text-muted hover:bg-border">
                <X size={16} />
              </Dialog.Close>
            </div>
            <div className="overflow-y-auto p-4">{children}</div>
          </Dialog.Content>
        </div>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
