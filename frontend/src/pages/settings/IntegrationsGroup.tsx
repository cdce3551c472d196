import { EditorPluginSettings } from "../editor/EditorPluginSettings";
import { Section, SettingsPanel } from "./controls";

export function IntegrationsGroup() {
  return (
    <Section title="Integrations">
      <SettingsPanel>
        <EditorPluginSettings />
      </SettingsPanel>
    </Section>
  );
}
