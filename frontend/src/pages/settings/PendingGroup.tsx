// Remote backends keep their tab; its rows come with the remote-backend work.
import { Section, SettingsPanel, SettingsRow } from "./controls";

export function PendingGroup({ title }: { title: string }) {
  return (
    <Section title={title}>
      <SettingsPanel>
        <SettingsRow label={title} description="Not available in this build yet." />
      </SettingsPanel>
    </Section>
  );
}
