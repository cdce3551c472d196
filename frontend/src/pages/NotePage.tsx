// One note on its own page, read-only (editing lives on the paper page).
import { useNavigate, useParams } from "react-router";
import { useQuery } from "@tanstack/react-query";
import { getNote, NoteBody, formatNoteDate, noteDisplayDate } from "../components/NoteBody";
import { getProject } from "../lib/api/projects";
import { TexText } from "../components/TexText";
import { Badge, Button, PulsingLogo } from "../components/ui";

export default function NotePage() {
  const { id = "" } = useParams();
  const navigate = useNavigate();
  const valid = /^\d+$/.test(id);
  const note = useQuery({ queryKey: ["note", id], queryFn: () => getNote(Number(id)), enabled: valid });
  const projectId = note.data?.project_id ?? null;
  const project = useQuery({
    queryKey: ["project", String(projectId)],
    queryFn: () => getProject(projectId!),
    enabled: projectId !== null,
  });
  const hasHistory = window.history.state && typeof window.history.state.idx === "number" && window.history.state.idx > 0;
  const back = (fallback: string) => (hasHistory ? navigate(-1) : navigate(fallback));

  if (valid && note.isPending) {
    return <PulsingLogo />;
  }
  if (!valid || note.isError || !note.data) {
    return (
      <div className="mx-auto max-w-3xl p-6">
        <p className="text-danger">This note could not be found.</p>
        <Button variant="ghost" className="mt-2" onClick={() => back("/library")}>
          ← Back
        </Button>
      </div>
    );
  }
  const n = note.data;
  const shown = noteDisplayDate(n);
  const badge = n.project_id === null ? "Global" : project.data?.name ?? "Project-scoped";
  return (
    <div className="mx-auto p-6" style={{ maxWidth: "48rem" }}>
      <div className="flex justify-between">
        <Button variant="ghost" onClick={() => back(`/library/${n.source_fk}`)}>
          ← Back
        </Button>
        <Button variant="ghost" onClick={() => navigate(`/library/${n.source_fk}`)}>
          Open paper →
        </Button>
      </div>
      <h1 className="mt-4 font-display text-2xl">{n.title ? <TexText forceInline>{n.title}</TexText> : "Untitled note"}</h1>
      <div className="mt-2 flex items-center gap-2 text-xs text-muted">
        <Badge color={n.project_id !== null ? project.data?.color_hex ?? undefined : undefined}>{badge}</Badge>
        <span>
          {formatNoteDate(shown.date)}
          {shown.edited ? " · edited" : ""}
        </span>
      </div>
      <div className="mt-6" style={{ fontSize: 15, lineHeight: 1.7 }}>
        {n.content ? <NoteBody content={n.content} /> : <p className="text-muted">This note has no content.</p>}
      </div>
    </div>
  );
}
