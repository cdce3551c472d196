import { create } from "zustand";

// The selected papers of the list views (by source id), shared by the library page, the paper
// cards and the project page. In memory only; every change installs a new set.
interface SelectionState {
  selectedIds: Set<string>;
  toggle: (id: string) => void;
  selectAll: (ids: string[]) => void;
  clear: () => void;
}

export const useSelectionStore = create<SelectionState>()((set, get) => ({
  selectedIds: new Set(),
  toggle: (id) => {
    const next = new Set(get().selectedIds);
    if (!next.delete(id)) next.add(id);
    set({ selectedIds: next });
  },
  selectAll: (ids) => set({ selectedIds: new Set(ids) }),
  clear: () => set({ selectedIds: new Set() }),
}));
