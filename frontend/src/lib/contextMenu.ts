import { invoke, isDesktopShell } from "./ipc";
import { useUiStore } from "../stores/ui";

export type ContextMenuItem =
  | "separator"
  | {
      text: string;
      action: () => void;
      enabled?: boolean;
      checked?: boolean;
      confirm?: string;
    };

interface OpenMenu {
  rid: number;
}

let openMenu: OpenMenu | null = null;
let requestCounter = 0;
let queue: Promise<void> = Promise.resolve();
let listenerInstalled = false;

function serial(job: () => Promise<void>): Promise<void> {
  queue = queue.then(job, job);
  return queue;
}

async function closeMenu(menu: OpenMenu | null): Promise<void> {
  if (!menu) return;
  try {
    await invoke("plugin:resources|close", { rid: menu.rid });
  } catch {
    // already gone
  }
}

function installPointerListener(): void {
  if (listenerInstalled) return;
  listenerInstalled = true;
  document.addEventListener(
    "pointerdown",
    () => {
      void serial(async () => {
        const m = openMenu;
        openMenu = null;
        await closeMenu(m);
      });
    },
    true,
  );
}

async function popup(items: ContextMenuItem[], x: number, y: number, armed: number | null): Promise<void> {
  const request = ++requestCounter;
  await serial(async () => {
    if (request !== requestCounter) return;
    const offsetPromise = invoke<[number, number]>("menu_popup_offset").catch((err) => {
      console.error("menu_popup_offset failed; menu may misplace:", err);
      return [0, 0] as [number, number];
    });
    const actions = new Map<string, () => void>();
    const native = items.map((item, i) => {
      if (item === "separator") return { separator: true };
      const id = `item-${i}`;
      if (item.confirm && armed !== i) {
        actions.set(id, () => void popup(items, x, y, i));
      } else {
        actions.set(id, item.action);
      }
      const text = armed === i && item.confirm ? item.confirm : item.text;
      return item.checked !== undefined
        ? { id, text, enabled: item.enabled ?? true, checked: item.checked }
        : { id, text, enabled: item.enabled ?? true };
    });
    let rid: number | null = null;
    try {
      rid = await invoke<number>("plugin:menu|new", { items: native });
      const previous = openMenu;
      openMenu = null;
      await closeMenu(previous);
      const [dx, dy] = await offsetPromise;
      if (request !== requestCounter) {
        await closeMenu({ rid });
        return;
      }
      const mine = { rid };
      openMenu = mine;
      // The popup answers when the menu closes; the chosen action runs outside the queue so
      // that it may open a menu of its own.
      void invoke<string | null>("plugin:menu|popup", { rid, x: x + dx, y: y + dy })
        .then((chosen) => {
          if (openMenu === mine) openMenu = null;
          void closeMenu(mine);
          if (chosen) actions.get(chosen)?.();
        })
        .catch((err) => console.error("native context menu failed:", err));
    } catch (err) {
      if (rid !== null) await closeMenu({ rid });
      if (openMenu && openMenu.rid === rid) openMenu = null;
      console.error("native context menu failed:", err);
    }
  });
}

export function showContextMenu(event: { preventDefault(): void; stopPropagation(): void; clientX: number; clientY: number }, items: ContextMenuItem[]): void {
  if (!isDesktopShell) return;
  event.preventDefault();
  event.stopPropagation();
  installPointerListener();
  const zoom = useUiStore.getState().zoom;
  void popup(items, event.clientX * zoom, event.clientY * zoom, null);
}

function fallbackCopy(text: string): void {
  const area = document.createElement("textarea");
  area.value = text;
  area.style.position = "fixed";
  area.style.opacity = "0";
  document.body.appendChild(area);
  area.select();
  try {
    if (!document.execCommand("copy")) throw new Error("copy command refused");
  } finally {
    area.remove();
  }
}

export function copyMenuItem(label: string, text: string): ContextMenuItem {
  return {
    text: label,
    action: () => {
      const clip = navigator.clipboard;
      const viaFallback = (err?: unknown) => {
        try {
          fallbackCopy(text);
        } catch (e) {
          if (!clip) console.error(`${label} failed: no clipboard API`);
          else console.error(`${label} failed:`, err ?? e);
        }
      };
      if (!clip) return viaFallback();
      clip.writeText(text).catch(viaFallback);
    },
  };
}

export function openExternalUrl(url: string): void {
  if (!/^https?:\/\//i.test(url)) {
    console.error("refusing to open non-http(s) url:", url);
    return;
  }
  if (isDesktopShell) {
    invoke("plugin:opener|open_url", { url }).catch((err) => console.error("open_url failed:", err));
  } else {
    window.open(url, "_blank", "noopener,noreferrer");
  }
}
