// AI & sources: the contact addresses sent to arXiv, CrossRef and OpenAlex, and the ORCID
// back-fill of authors. Typed addresses are never written to the console.
import { useState } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { settingsQuery, updateEnv } from "../../lib/settings";
import { backfillOrcids } from "../../lib/api/versions";
import { Button, LoadingSpinner } from "../../components/ui";
import { TextInput } from "../../components/forms";
import { Section, SettingsPanel, SettingsRow } from "./controls";
import { orcidError, orcidErroredText, orcidText, str, useSeededField } from "./fields";

const CONTACTS = [
  { title: "arXiv", key: "ARXIV_MAILTO", pre: "Sent in the ", code: "User-Agent", post: " header so arXiv can identify this app's requests.", label: "arXiv contact email", feedback: false },
  { title: "CrossRef", key: "CROSSREF_MAILTO", pre: "Used as the ", code: "mailto", post: " parameter for polite CrossRef API access.", label: "CrossRef contact email", feedback: false },
  { title: "OpenAlex", key: "OPENALEX_MAILTO", pre: "Sent as a ", code: "mailto", post: " address for polite-pool OpenAlex API access.", label: "OpenAlex contact email", feedback: true },
] as const;

export function SourcesGroup() {
  return (
    <>
      {CONTACTS.map((c) => (
        <ContactSection key={c.key} contact={c} />
      ))}
      <OrcidSection />
    </>
  );
}

function ContactSection({ contact }: { contact: (typeof CONTACTS)[number] }) {
  const settings = useQuery(settingsQuery);
  const [text, setText] = useSeededField("once", settings.data ? (str(settings.data[contact.key]) ?? "") : undefined);
  const [result, setResult] = useState<"saved" | "failed" | null>(null);
  const save = async () => {
    setResult(null);
    try {
      await updateEnv(contact.key, text);
      setResult("saved");
    } catch (err) {
      // The error only: the address itself stays out of the console.
      console.error(`Failed to save ${contact.key}:`, err instanceof Error ? err.message : "error");
      setResult("failed");
    }
  };
  return (
    <Section title={contact.title}>
      <SettingsPanel>
        <SettingsRow
          label="Contact email"
          description={
            <>
              {contact.pre}
              <code className="font-mono">{contact.code}</code>
              {contact.post}
            </>
          }
        >
          <TextInput type="email" aria-label={contact.label} placeholder="you@university.edu" value={text} onChange={(e) => setText(e.target.value)} style={{ maxWidth: 320 }} />
          <Button size="sm" onClick={() => void save()}>
            Save
          </Button>
          {contact.feedback && result === "saved" && <span className="text-xs text-success">Saved</span>}
          {contact.feedback && result === "failed" && <span className="text-xs text-danger">Failed to save</span>}
        </SettingsRow>
      </SettingsPanel>
    </Section>
  );
}

function OrcidSection() {
  const client = useQueryClient();
  const run = useMutation({
    mutationFn: backfillOrcids,
    onSuccess: async (r) => {
      if (r.updated.length === 0) return;
      await Promise.all([
        client.invalidateQueries({ queryKey: ["authors"] }),
        ...r.updated.map((u) => client.invalidateQueries({ queryKey: ["author", u.author_id] })),
      ]);
    },
  });
  return (
    <Section title="Author ORCIDs">
      <p className="text-xs text-muted">
        New papers already pick up ORCIDs when CrossRef or OpenAlex provide one. This checks up to 20 existing authors that have none per click, via the DOI of a paper they're linked to — click again for more.
      </p>
      <SettingsPanel block>
        <div className="flex flex-wrap items-center gap-3">
          <Button disabled={run.isPending} onClick={() => run.mutate()}>
            {run.isPending ? (
              <span className="inline-flex items-center gap-1">
                <LoadingSpinner size={14} /> Fetching…
              </span>
            ) : (
              "Fetch ORCIDs from sources"
            )}
          </Button>
          {run.isSuccess && <span className="text-xs text-muted">{orcidText(run.data.checked, run.data.updated.length)}</span>}
          {run.isError && <span className="text-xs text-danger">{orcidError(run.error)}</span>}
        </div>
        {run.isSuccess && run.data.errored > 0 && <div className="mt-2 text-xs text-danger">{orcidErroredText(run.data.errored)}</div>}
      </SettingsPanel>
    </Section>
  );
}
