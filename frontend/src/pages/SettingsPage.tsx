// Settings: nine groups in a vertical tab list, the active one also addressed by the URL hash.
// Only the active group is mounted, so its queries and field state live while it is shown.
import { Suspense, useState, type ComponentType } from "react";
import { useLocation, useNavigate } from "react-router";
import * as Tabs from "@radix-ui/react-tabs";
import { DisplayHeading, PulsingLogo } from "../components/ui";
import { GROUPS, groupFromHash, type GroupId } from "./settings/groups";
import { AppearanceGroup } from "./settings/AppearanceGroup";
import { LibraryGroup } from "./settings/LibraryGroup";
import { ServerGroup } from "./settings/ServerGroup";
import { SourcesGroup } from "./settings/SourcesGroup";
import { SharingGroup } from "./settings/SharingGroup";
import { ShortcutsGroup } from "./settings/ShortcutsGroup";
import { AboutGroup } from "./settings/AboutGroup";
import { RemoteBackendsGroup } from "./settings/RemoteBackendsGroup";
import { IntegrationsGroup } from "./settings/IntegrationsGroup";

const CONTENT: Record<GroupId, ComponentType> = {
  appearance: AppearanceGroup,
  library: LibraryGroup,
  server: ServerGroup,
  ai: SourcesGroup,
  integrations: IntegrationsGroup,
  sharing: SharingGroup,
  backends: RemoteBackendsGroup,
  shortcuts: ShortcutsGroup,
  about: AboutGroup,
};

export default function SettingsPage() {
  const location = useLocation();
  const navigate = useNavigate();
  const [active, setActive] = useState<GroupId>(() => groupFromHash(location.hash) ?? "appearance");

  // A deep link to a known group opens it; an unknown hash leaves the active group as it is.
  const [seenHash, setSeenHash] = useState(location.hash);
  if (seenHash !== location.hash) {
    setSeenHash(location.hash);
    const g = groupFromHash(location.hash);
    if (g) setActive(g);
  }

  const choose = (id: string) => {
    setActive(id as GroupId);
    // Drop the hash, so it no longer pins a group and a later deep link to it is a change.
    if (location.hash) navigate({ pathname: location.pathname, search: location.search }, { replace: true });
  };

  const group = GROUPS.find((g) => g.id === active)!;
  const Content = CONTENT[active];
  return (
    <div className="flex h-full flex-col overflow-hidden p-6">
      <DisplayHeading level={1} className="mb-5 text-2xl text-text">
        Settings
      </DisplayHeading>
      <Tabs.Root value={active} onValueChange={choose} orientation="vertical" className="grid min-h-0 flex-1" style={{ gridTemplateColumns: "212px 1fr", gap: 24 }}>
        <Tabs.List aria-label="Settings groups" className="flex flex-col gap-0.5">
          {GROUPS.map((g) => (
            <Tabs.Trigger
              key={g.id}
              value={g.id}
              className={`flex items-center gap-2 rounded-md px-3 py-1.5 text-left text-sm ${g.id === active ? "bg-panel font-medium text-text" : "text-muted hover:text-text"}`}
            >
              <span aria-hidden="true" className="inline-block text-center" style={{ width: 18 }}>
                {g.icon}
              </span>
              {g.label}
            </Tabs.Trigger>
          ))}
        </Tabs.List>
        <Tabs.Content value={active} className="min-h-0 overflow-y-auto pb-10 focus:outline-none">
          <div style={{ maxWidth: 760 }} className="flex flex-col gap-8">
            <h2 className="sr-only">{group.label}</h2>
            <Suspense fallback={<PulsingLogo />}>
              <Content />
            </Suspense>
          </div>
        </Tabs.Content>
      </Tabs.Root>
    </div>
  );
}
