// The authors of the library ("/authors") and one author ("/authors/:id"): editing, unlinking
// and reassigning papers, merging duplicate records and deleting.
import { useState } from "react";
import { Link, useNavigate, useParams } from "react-router";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { TextInput } from "../components/forms";
import { TexText } from "../components/TexText";
import { Button, PulsingLogo, Select, SortHeader, nextSort, type SortState } from "../components/ui";
import { errorText } from "../lib/backend";
import { invalidateAuthors } from "../lib/cache";
import { onCtrlEnter } from "../lib/shortcuts";
import {
  deleteAuthor,
  getAuthor,
  getMergeCandidates,
  linkAuthorPaper,
  listAuthors,
  mergeAuthors,
  unlinkAuthorPaper,
  updateAuthor,
  type AuthorDetails,
  type AuthorFields,
} from "../lib/api/authors";
import { useUiStore } from "../stores/ui";
import { matchesFilter, pickerList, pickerRows, reassignPaper, sortAuthors, type AuthorSortKey, type NameMode } from "./authors/names";

const nameOf = (n: string | null | undefined) => n || "(unnamed)";
const s = (n: number) => (n === 1 ? "" : "s");
const back = (navigate: ReturnType<typeof useNavigate>, fallback: string) => () => (window.history.length > 1 ? navigate(-1) : navigate(fallback));

function AuthorList() {
  const navigate = useNavigate();
  const hide = useUiStore((st) => st.hideSingleAuthors);
  const setHide = useUiStore((st) => st.setHideSingleAuthors);
  const [filter, setFilter] = useState("");
  const [mode, setMode] = useState<NameMode>("full_name");
  const [sort, setSort] = useState<SortState<AuthorSortKey>>({ key: "paper_count", dir: "desc" });
  const { data, isLoading, isError } = useQuery({ queryKey: ["authors", { hideSingleAuthors: hide }], queryFn: () => listAuthors(hide) });
  if (isLoading) return <PulsingLogo size={48} />;
  if (isError || !data) return <p className="p-6 text-danger">Failed to load authors.</p>;
  const rows = sortAuthors(data.filter((a) => matchesFilter(a, filter)), mode, sort);
  const onSort = (key: AuthorSortKey) => setSort(nextSort(sort, key, key === "name" ? "asc" : "desc"));
  return (
    <div className="mx-auto max-w-3xl p-6">
      <h1 className="font-display text-2xl">Authors</h1>
      <p className="mb-3 text-sm text-muted">
        {data.length} author{s(data.length)}
        {hide ? " with multiple papers" : " in your library"}
      </p>
      <div className="mb-3 flex flex-wrap items-center gap-3 text-sm">
        <TextInput className="max-w-xs" placeholder="Filter by name or ORCID…" value={filter} onChange={(e) => setFilter(e.target.value)} />
        <label className="flex items-center gap-1">
          <input type="checkbox" checked={hide} onChange={(e) => setHide(e.target.checked)} /> Hide single-paper authors
        </label>
        <label className="flex items-center gap-1 text-muted">
          Sort names by
          <Select
            size="sm"
            value={mode}
            onChange={(e) => {
              setMode(e.target.value as NameMode);
              if (sort.key !== "name") setSort({ key: "name", dir: "asc" });
            }}
          >
            <option value="full_name">Full name</option>
            <option value="first_name">First name</option>
            <option value="last_name">Last name</option>
          </Select>
        </label>
      </div>
      {rows.length === 0 ? (
        <p className="text-muted">{filter.trim() ? "No authors match your filter." : hide ? "No authors with more than one paper." : "No authors yet."}</p>
      ) : (
        <table className="w-full text-sm">
          <thead>
            <tr className="border-b border-border text-left">
              <th className="py-1">
                <SortHeader label="Author" sortKey="name" state={sort} onSort={onSort} />
              </th>
              <th className="py-1 text-right">
                <SortHeader label="Papers" sortKey="paper_count" state={sort} onSort={onSort} />
              </th>
            </tr>
          </thead>
          <tbody>
            {rows.map((a) => (
              <tr key={a.author_id} data-testid="author-row" className="cursor-pointer border-b border-border hover:bg-surface2" onClick={() => navigate(`/authors/${a.author_id}`)}>
                <td className="py-1.5">
                  <Link to={`/authors/${a.author_id}`} onClick={(e) => e.stopPropagation()} className="text-accent">
                    {nameOf(a.full_name)}
                  </Link>
                </td>
                <td className="py-1.5 text-right font-mono tabular-nums text-muted">{a.paper_count ?? 0}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}

function AuthorDetail({ id }: { id: number }) {
  const navigate = useNavigate();
  const client = useQueryClient();
  const author = useQuery({ queryKey: ["author", id], queryFn: () => getAuthor(id) });
  const candidates = useQuery({ queryKey: ["author-merge-candidates", id], queryFn: () => getMergeCandidates(id) });
  const [editing, setEditing] = useState(false);
  const [edit, setEdit] = useState<Required<Record<keyof AuthorFields, string>>>({ full_name: "", first_name: "", last_name: "", orcid: "" });
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [armed, setArmed] = useState<string | null>(null);
  const [paperBusy, setPaperBusy] = useState(false);
  const [paperError, setPaperError] = useState<string | null>(null);
  const [pickFilter, setPickFilter] = useState("");
  const [picked, setPicked] = useState<number[]>([]);
  const [pickerFocused, setPickerFocused] = useState(false);
  const [merging, setMerging] = useState(false);
  const [mergeError, setMergeError] = useState<string | null>(null);
  const [deleting, setDeleting] = useState(false);
  const [deleteError, setDeleteError] = useState<string | null>(null);
  const everyone = useQuery({ queryKey: ["authors", { hideSingleAuthors: false }], queryFn: () => listAuthors(false), enabled: pickerFocused });

  if (author.isLoading) return <PulsingLogo size={48} />;
  if (author.isError || !author.data) return <p className="p-6 text-danger">Author not found.</p>;
  const a: AuthorDetails = author.data;
  const papers = a.papers ?? [];
  const orcidDupes = candidates.data?.candidates ?? [];
  const nameDupes = candidates.data?.name_candidates ?? [];
  const arm = (key: string, run: () => void) => (armed === key ? run() : setArmed(key));

  const startEdit = () => {
    setEdit({ full_name: a.full_name ?? "", first_name: a.first_name ?? "", last_name: a.last_name ?? "", orcid: a.orcid ?? "" });
    setSaveError(null);
    setDeleteError(null);
    setEditing(true);
  };
  const save = async () => {
    if (saving) return;
    const fields: AuthorFields = {};
    for (const [k, v] of Object.entries(edit) as Array<[keyof AuthorFields, string]>) if (v.trim() !== "") fields[k] = v.trim();
    if (Object.keys(fields).length === 0) return setEditing(false);
    setSaving(true);
    setSaveError(null);
    try {
      await updateAuthor(id, fields);
      await invalidateAuthors(client);
      setEditing(false);
    } catch (err) {
      setSaveError(errorText(err, "Failed to save author"));
    } finally {
      setSaving(false);
    }
  };
  const paperAction = async (run: () => Promise<void>) => {
    setPaperBusy(true);
    setPaperError(null);
    try {
      await run();
      setArmed(null);
    } catch (err) {
      setPaperError(errorText(err, "Failed to change the paper's authors"));
    } finally {
      setPaperBusy(false);
    }
  };
  const unlink = (paperId: number) =>
    paperAction(async () => {
      await unlinkAuthorPaper(id, paperId);
      await invalidateAuthors(client);
    });
  const reassign = (paperId: number, to: number) =>
    paperAction(() => reassignPaper({ link: linkAuthorPaper, unlink: unlinkAuthorPaper, invalidate: () => invalidateAuthors(client) }, id, to, paperId));
  const merge = async (ids: number[]) => {
    if (merging || ids.length === 0) return;
    setMerging(true);
    setMergeError(null);
    try {
      await mergeAuthors(id, ids);
      await invalidateAuthors(client);
      for (const d of ids) client.removeQueries({ queryKey: ["author", d] });
      setPicked([]);
      setArmed(null);
    } catch (err) {
      setMergeError(errorText(err, "Failed to merge authors"));
    } finally {
      setMerging(false);
    }
  };
  const remove = async () => {
    setDeleting(true);
    setDeleteError(null);
    try {
      await deleteAuthor(id);
      await invalidateAuthors(client);
      navigate("/authors");
    } catch (err) {
      setDeleteError(errorText(err, "Failed to delete author"));
    } finally {
      setDeleting(false);
    }
  };

  const all = everyone.data ?? [];
  const picker = pickerList(all, id, pickFilter);
  const k = picked.length;
  const field = (key: keyof AuthorFields, label: string, placeholder?: string) => (
    <label className="text-sm">
      {label}
      <TextInput value={edit[key]} placeholder={placeholder} onChange={(e) => setEdit({ ...edit, [key]: e.target.value })} />
    </label>
  );
  return (
    <div className="mx-auto max-w-3xl p-6">
      <Button variant="ghost" size="sm" onClick={back(navigate, "/authors")}>
        ← Back
      </Button>
      <div className="mt-2 flex items-center gap-3">
        <h1 className="font-display text-2xl">{nameOf(a.full_name)}</h1>
        {!editing && (
          <Button size="sm" variant="muted" className="ml-auto" onClick={startEdit}>
            Edit
          </Button>
        )}
      </div>
      {!editing ? (
        <dl className="mt-3 grid grid-cols-[8rem_1fr] gap-1 text-sm">
          {(
            [
              ["First name", a.first_name],
              ["Last name", a.last_name],
              ["ORCID", a.orcid],
            ] as const
          ).map(([label, v]) => (
            <div key={label} className="contents">
              <dt className="text-muted">{label}</dt>
              <dd className={v ? "" : "text-muted"}>{v || "-"}</dd>
            </div>
          ))}
        </dl>
      ) : (
        <div className="mt-3 flex flex-col gap-2" onKeyDown={onCtrlEnter(() => void save())}>
          {field("full_name", "Full name")}
          {field("first_name", "First name")}
          {field("last_name", "Last name")}
          {field("orcid", "ORCID", "0000-0000-0000-0000")}
          <p className="text-xs text-muted">Blank fields are ignored; clearing a value is not supported.</p>
          {saveError && <p className="text-sm text-danger">{saveError}</p>}
          <div className="flex gap-2">
            <Button disabled={saving} onClick={() => void save()}>
              {saving ? "Saving…" : "Save"}
            </Button>
            <Button variant="ghost" onClick={() => setEditing(false)}>
              Cancel
            </Button>
          </div>
        </div>
      )}

      <h2 className="mt-6 font-display text-lg">Papers ({papers.length})</h2>
      <p className="text-xs text-muted">Editing this author's name does not update the author list stored with each paper.</p>
      {papers.length === 0 ? (
        <p className="mt-2 text-sm text-muted">No papers linked to this author.</p>
      ) : (
        <ul className="mt-2">
          {papers.map((p) => (
            <li key={p.paper_id} data-testid="author-paper" className="flex flex-wrap items-center gap-2 border-b border-border py-1.5 text-sm">
              <button type="button" className="min-w-0 flex-1 text-left hover:text-accent" onClick={() => navigate(`/library/${p.source_fk}`)}>
                <TexText forceInline>{p.title || p.source_id}</TexText>
              </button>
              <span className="font-mono text-xs text-muted">v{p.version}</span>
              {nameDupes.map((c) => {
                const key = `reassign:${p.paper_id}:${c.author_id}`;
                return (
                  <Button key={key} size="sm" variant="outline" className={armed === key ? "border-danger text-danger" : ""} disabled={paperBusy} onClick={() => arm(key, () => void reassign(p.paper_id, c.author_id))}>
                    {armed === key ? "Confirm: moves the paper" : `Reassign to ${nameOf(c.full_name)}`}
                  </Button>
                );
              })}
              <Button size="sm" variant="outline" className={armed === `unlink:${p.paper_id}` ? "border-danger text-danger" : ""} disabled={paperBusy} onClick={() => arm(`unlink:${p.paper_id}`, () => void unlink(p.paper_id))}>
                {armed === `unlink:${p.paper_id}` ? "Confirm: removes this paper" : "Unlink"}
              </Button>
            </li>
          ))}
        </ul>
      )}
      {paperError && <p className="mt-1 text-sm text-danger">{paperError}</p>}

      <h2 className="mt-6 font-display text-lg">Merge duplicates</h2>
      <p className="text-sm text-muted">Pick other records for the same person. Their papers move to this author and the duplicate records are deleted. This cannot be undone.</p>
      {orcidDupes.length > 0 && (
        <div className="mt-2 flex flex-wrap items-center gap-2 text-sm">
          <span>Same ORCID as {orcidDupes.map((c) => nameOf(c.full_name)).join(", ")}, likely the same person.</span>
          <Button size="sm" variant={armed === "merge:orcid" ? "danger" : "muted"} disabled={merging} onClick={() => arm("merge:orcid", () => void merge(orcidDupes.map((c) => c.author_id)))}>
            {armed === "merge:orcid" ? "Confirm merge: cannot be undone" : orcidDupes.length > 1 ? "Merge duplicates" : "Merge duplicate"}
          </Button>
        </div>
      )}
      {nameDupes.length > 0 && (
        <div className="mt-2 text-sm">
          <p>Same name, separate record{nameDupes.length > 1 ? "s" : ""}, might be the same person, but a shared name alone is weak evidence.</p>
          <ul className="ml-4 list-disc">
            {nameDupes.map((c) => (
              <li key={c.author_id}>
                <Link className="text-accent" to={`/authors/${c.author_id}`}>
                  {nameOf(c.full_name)}
                </Link>
                {c.orcid ? ` ORCID ${c.orcid}` : ""}
              </li>
            ))}
          </ul>
        </div>
      )}
      <div className="mt-3 flex flex-col gap-2">
        <TextInput placeholder="Filter authors…" value={pickFilter} onFocus={() => setPickerFocused(true)} onChange={(e) => setPickFilter(e.target.value)} />
        <select
          multiple
          aria-label="Authors to merge into this author"
          className="rounded-md border border-border bg-bg p-1 text-sm"
          size={pickerRows(all.length)}
          value={picked.map(String)}
          onFocus={() => setPickerFocused(true)}
          onChange={(e) => setPicked([...e.target.selectedOptions].map((o) => Number(o.value)))}
        >
          {picker.shown.map((o) => (
            <option key={o.author_id} value={o.author_id}>
              {nameOf(o.full_name)} ({o.paper_count ?? 0})
            </option>
          ))}
        </select>
        {picker.shown.length < picker.total && (
          <p className="text-xs text-muted">
            Showing {picker.shown.length} of {picker.total} authors.
          </p>
        )}
        {mergeError && <p className="text-sm text-danger">{mergeError}</p>}
        <Button className="self-start" variant={armed === "merge:picker" ? "danger" : "muted"} disabled={k === 0 || merging} onClick={() => arm("merge:picker", () => void merge(picked))}>
          {merging ? "Merging…" : armed === "merge:picker" ? `Confirm merge of ${k}: cannot be undone` : k > 0 ? `Merge ${k} into this author` : "Merge into this author"}
        </Button>
      </div>

      <h2 className="mt-6 font-display text-lg text-danger">Danger zone</h2>
      {deleteError && <p className="text-sm text-danger">{deleteError}</p>}
      <Button className="mt-1" variant="danger" disabled={deleting || papers.length > 0} onClick={() => void remove()}>
        {deleting ? "Deleting…" : "Delete author"}
      </Button>
      {papers.length > 0 && (
        <p className="mt-1 text-xs text-muted">
          Cannot delete: Author is linked to {papers.length} paper{s(papers.length)}.
        </p>
      )}
    </div>
  );
}

export default function AuthorsPage() {
  const { id } = useParams();
  if (id === undefined) return <AuthorList />;
  // Only a positive integer reaches the back end.
  if (!/^\d+$/.test(id) || Number(id) <= 0) return <p className="p-6 text-danger">Invalid author ID.</p>;
  return <AuthorDetail key={id} id={Number(id)} />;
}
