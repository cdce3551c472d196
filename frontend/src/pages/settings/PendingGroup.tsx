// Integrations and Remote backends keep their tabs; their rows come with the shell's own work.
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
