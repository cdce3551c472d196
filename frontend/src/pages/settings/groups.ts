// The settings groups in tab order; a group is also addressed by the URL hash (/settings#about).
export const GROUPS = [
  { id: "appearance", label: "Appearance", icon: "◐" },
  { id: "library", label: "Library", icon: "▤" },
  { id: "server", label: "Server & data", icon: "▥" },
  { id: "ai", label: "AI & sources", icon: "✦" },
  { id: "integrations", label: "Integrations", icon: "⚇" },
  { id: "sharing", label: "Sharing", icon: "⇄" },
  { id: "backends", label: "Remote backends", icon: "⇅" },
  { id: "shortcuts", label: "Shortcuts", icon: "⌨" },
  { id: "about", label: "About", icon: "ℹ" },
] as const;

export type GroupId = (typeof GROUPS)[number]["id"];

export function groupFromHash(hash: string): GroupId | null {
  const id = hash.replace(/^#/, "");
  return GROUPS.some((g) => g.id === id) ? (id as GroupId) : null;
}
