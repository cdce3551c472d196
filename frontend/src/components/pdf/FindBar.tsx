import type { RefObject } from "react";
import { ChevronDown, ChevronUp, X } from "lucide-react";
import { findCounter } from "../../lib/pdf/find";
import type { FindState } from "./useFind";

export function FindBar({ find, inputRef }: { find: FindState; inputRef: RefObject<HTMLInputElement | null> }) {
  if (!find.open) return null;
  const none = find.count === 0;
  return (
    <div
      className="absolute right-4 top-2 z-20 flex items-center gap-1 rounded-md border border-border bg-panel px-2 py-1 text-sm shadow"
      onKeyDown={(e) => {
        if (e.key === "Escape") {
          e.preventDefault();
          e.stopPropagation();
          e.nativeEvent.stopImmediatePropagation();
          find.close();
        }
      }}
    >
      <input
        ref={inputRef}
        aria-label="Find in PDF"
        placeholder="Find in PDF"
        className="w-44 bg-transparent px-1 outline-none"
        value={find.query}
        onChange={(e) => find.setQuery(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            find.move(e.shiftKey ? -1 : 1);
          }
        }}
      />
      <span className="min-w-[3.5rem] text-center font-mono text-xs text-muted" data-testid="find-counter">
        {findCounter(find.query, find.extracting, find.current, find.count)}
      </span>
      <button type="button" aria-label="Previous match" disabled={none} className="rounded p-0.5 disabled:opacity-40" onClick={() => find.move(-1)}>
        <ChevronUp size={16} />
      </button>
      <button type="button" aria-label="Next match" disabled={none} className="rounded p-0.5 disabled:opacity-40" onClick={() => find.move(1)}>
        <ChevronDown size={16} />
      </button>
      <button type="button" aria-label="Close find bar" className="rounded p-0.5" onClick={find.close}>
        <X size={16} />
      </button>
    </div>
  );
}
