// Server & data: the PDF storage limit, backup, import and restore of the library database,
// this device's saved PDFs, and the trash of the active library. Storage and saved-PDF calls
// always go to this device; the trash follows the active library.
import { useEffect, useRef, useState, type MouseEvent, type ReactNode } from "react";
import { useNavigate } from "react-router";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useVirtualizer } from "@tanstack/react-virtual";
import { env } from "../../lib/backend";
import { settingsQuery, updateSettings } from "../../lib/settings";
import { backupDatabase, importDatabase, pickBackupDestination, pickBackupSource, restoreDatabase } from "../../lib/api/storage";
import { deleteStoredPdf, listStoredPdfs, type StoredPdf } from "../../lib/api/pdfs";
import { pdfUrl, removePaperFromAllProjects } from "../../lib/api/papers";
import { getTrash, purgeTrashedPaper, purgeTrashedProject, restoreTrashedPaper, restoreTrashedProject, type TrashedPaper, type TrashedProject } from "../../lib/api/trash";
import { invalidateLibrary, invalidateMembership, invalidatePapers, invalidateProjects } from "../../lib/cache";
import { useConfirmWithTimeout } from "../../hooks/useConfirmWithTimeout";
import { Button, LoadingSpinner } from "../../components/ui";
import { TextInput } from "../../components/forms";
import { Modal } from "../../components/Modal";
import { Loading, Section, SETTINGS_FAILED, SettingsPanel, SettingsRow, StatusLine } from "./controls";
import { firstAuthorText, formatByteSize, membershipQuestion, messageOf, paperCountText, parsePdfLimit, useSeededField } from "./fields";

type Status = { ok: boolean; text: string } | null;
type Action = "backup" | "import" | "restore";

export function ServerGroup() {
  return (
    <>
      <StorageSection />
      <SavedPdfsSection />
      <TrashSection />
    </>
  );
}

// A press of the mouse keeps the focus where it is, so a two-step button is not disarmed by
// the blur the press would cause.
const keepFocus = (e: MouseEvent) => e.preventDefault();

function StorageSection() {
  const client = useQueryClient();
  const settings = useQuery(settingsQuery);
  const raw = settings.data?.pdf_save_limit_mb;
  const [limit, setLimit] = useSeededField("effect", typeof raw === "number" ? String(raw) : undefined);
  const saveLimit = useMutation({ mutationFn: (n: number) => updateSettings({ pdf_save_limit_mb: n }) });
  const parsed = parsePdfLimit(limit);

  const [running, setRunning] = useState<Action | null>(null);
  const [status, setStatus] = useState<Record<Action, Status>>({ backup: null, import: null, restore: null });
  const restoreConfirm = useConfirmWithTimeout(3000);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  const set = (a: Action, s: Status) => alive.current && setStatus((prev) => ({ ...prev, [a]: s }));

  const run = async (a: Action, pick: () => Promise<string | null>, work: (path: string) => Promise<string>, fallback: string) => {
    set(a, null);
    setRunning(a);
    try {
      const path = await pick();
      if (path === null) return;
      set(a, { ok: true, text: await work(path) });
    } catch (err) {
      set(a, { ok: false, text: messageOf(err, fallback) });
    } finally {
      if (alive.current) setRunning(null);
    }
  };
  const backup = () =>
    run("backup", () => pickBackupDestination(), async (p) => {
      const r = await backupDatabase(p);
      return `Saved ${formatByteSize(r.bytes)} to ${r.path}`;
    }, "Backup failed");
  const importDb = () =>
    run("import", () => pickBackupSource("Import library from backup"), async (p) => {
      const r = await importDatabase(p);
      await client.invalidateQueries();
      return `Imported ${r.papers} papers, ${r.notes} notes, ${r.projects} projects.`;
    }, "Import failed");
  const restore = () => {
    if (!restoreConfirm.confirm) return restoreConfirm.arm();
    restoreConfirm.disarm();
    void run("restore", () => pickBackupSource("Restore library from backup"), async (p) => {
      await restoreDatabase(p);
      await client.invalidateQueries();
      return "Database restored. Restart norVex to finish.";
    }, "Restore failed");
  };
  const disabled = !env.isDesktopShell || running !== null;

  return (
    <Section title="Storage">
      {!env.isDesktopShell && <p className="text-xs italic text-muted">Available in the desktop app. The browser dev build can't backup or restore the database.</p>}
      <SettingsPanel>
        <SettingsRow label="Total PDF storage (MB)" description="Maximum combined disk space for all locally saved PDFs.">
          {settings.isPending ? (
            <Loading />
          ) : settings.isError ? (
            <span className="text-xs text-danger">{SETTINGS_FAILED}</span>
          ) : (
            <>
              {saveLimit.isError && <span className="text-xs text-danger">Failed to save.</span>}
              <TextInput type="number" min={1} aria-label="Total PDF storage (MB)" value={limit} onChange={(e) => setLimit(e.target.value)} style={{ width: 120 }} />
              <Button size="sm" disabled={parsed === null || saveLimit.isPending} onClick={() => parsed !== null && saveLimit.mutate(parsed)}>
                {saveLimit.isPending ? "Saving…" : "Save"}
              </Button>
            </>
          )}
        </SettingsRow>
        <SettingsRow label="Back up database" description="Save a consistent snapshot of your database to a file. Also available as: norvex backup <dest>">
          <StatusLine status={status.backup} />
          <Button size="sm" variant="muted" disabled={disabled} onClick={() => void backup()}>
            {running === "backup" ? "Backing up…" : "Back up…"}
          </Button>
        </SettingsRow>
        <SettingsRow label="Import from backup" description="Merge a backup's papers, notes, and projects into your library without replacing anything. Also available as: norvex import <src>">
          <StatusLine status={status.import} />
          <Button size="sm" variant="muted" disabled={disabled} onClick={() => void importDb()}>
            {running === "import" ? "Importing…" : "Import…"}
          </Button>
        </SettingsRow>
        <SettingsRow label="Restore database" description="Replace your database with a backup snapshot, then restart norVex. Also available as: norvex restore <src>">
          <StatusLine status={status.restore} />
          <Button
            size="sm"
            variant="muted"
            disabled={disabled}
            onMouseDown={keepFocus}
            onBlur={restoreConfirm.disarm}
            onClick={restore}
            className={restoreConfirm.confirm ? "text-danger" : undefined}
          >
            {running === "restore" ? "Restoring…" : restoreConfirm.confirm ? "Replace library?" : "Restore…"}
          </Button>
        </SettingsRow>
      </SettingsPanel>
      {/* Reading statuses live in the library database, so a backup carries them; the PDF
          files are kept beside it and are not part of one. */}
      <p className="text-xs text-muted">Locally saved PDF files are not included in backups. Reading list status (unread/reading/read) is kept in the library database, so backups include it.</p>
    </Section>
  );
}

// Long lists draw only the rows in view.
const ROW_HEIGHT = 36;
const VIRTUAL_FROM = 200;

function VirtualRows<T>({ items, render, label }: { items: T[]; render: (item: T) => ReactNode; label: string }) {
  const scroller = useRef<HTMLDivElement>(null);
  const big = items.length > VIRTUAL_FROM;
  // eslint-disable-next-line react-hooks/incompatible-library
  const virtual = useVirtualizer({ count: big ? items.length : 0, getScrollElement: () => scroller.current, estimateSize: () => ROW_HEIGHT, overscan: 10 });
  if (!big) return <ul aria-label={label} className="flex flex-col">{items.map((it, i) => <li key={i}>{render(it)}</li>)}</ul>;
  return (
    <div ref={scroller} className="overflow-y-auto" style={{ maxHeight: 480 }}>
      <ul aria-label={label} className="relative" style={{ height: virtual.getTotalSize() }}>
        {virtual.getVirtualItems().map((v) => (
          <li key={v.key} className="absolute left-0 right-0" style={{ top: v.start, height: ROW_HEIGHT }}>
            {render(items[v.index])}
          </li>
        ))}
      </ul>
    </div>
  );
}

function SavedPdfsSection() {
  const [open, setOpen] = useState(false);
  const pdfs = useQuery({ queryKey: ["saved-pdfs"], queryFn: listStoredPdfs, enabled: open, staleTime: 30_000, retry: false });
  return (
    <Section
      title="Saved PDFs"
      extra={
        <button
          type="button"
          aria-expanded={open}
          aria-label={open ? "Collapse saved PDFs list" : "Expand saved PDFs list"}
          className="mb-[10px] text-muted hover:text-text"
          onClick={() => setOpen(!open)}
        >
          <span aria-hidden="true" className="inline-block transition-transform" style={{ transitionDuration: "150ms", transform: open ? "rotate(180deg)" : "none" }}>
            ▾
          </span>
        </button>
      }
    >
      {open && (
        <SettingsPanel block>
          {pdfs.isPending ? (
            <Loading />
          ) : pdfs.isError ? (
            <div className="text-xs text-danger">Could not load saved PDFs.</div>
          ) : pdfs.data.length === 0 ? (
            <div className="text-xs text-muted">No PDFs saved locally.</div>
          ) : (
            <VirtualRows label="Saved PDFs" items={pdfs.data} render={(p) => <SavedPdfRow pdf={p} />} />
          )}
        </SettingsPanel>
      )}
    </Section>
  );
}

function SavedPdfRow({ pdf }: { pdf: StoredPdf }) {
  const navigate = useNavigate();
  const client = useQueryClient();
  const confirm = useConfirmWithTimeout(3000);
  const del = useMutation({
    mutationFn: () => deleteStoredPdf(pdf.source_id),
    onSuccess: () => invalidatePapers(client),
  });
  const open = () =>
    navigate("/pdf-preview", {
      state: { result: { source_id: pdf.source_id, title: pdf.title, version: pdf.version, paper_url: pdfUrl(pdf.source_id, pdf.version) }, isSaved: true },
    });
  const press = () => {
    if (!confirm.confirm) return confirm.arm();
    confirm.disarm();
    del.mutate();
  };
  return (
    <div className="flex items-center gap-3 py-1" style={{ minHeight: ROW_HEIGHT - 4 }}>
      <button type="button" title={pdf.title} className="min-w-0 flex-1 truncate text-left text-sm text-text hover:text-accent" onClick={open}>
        {pdf.title}
      </button>
      <span className="shrink-0 text-xs tabular-nums text-muted">{formatByteSize(pdf.size_bytes)}</span>
      <Button
        size="sm"
        variant="ghost"
        disabled={del.isPending}
        onMouseDown={keepFocus}
        onBlur={confirm.disarm}
        onClick={press}
        className={confirm.confirm ? "text-danger" : "hover:text-danger"}
      >
        {del.isPending ? "Deleting…" : confirm.confirm ? "Confirm?" : "Delete"}
      </Button>
      {del.isError && <span className="text-xs text-danger">{messageOf(del.error, "Delete failed")}</span>}
    </div>
  );
}

interface Memberships {
  title: string;
  sourceFk: number;
  count: number;
}

function TrashSection() {
  const client = useQueryClient();
  const trash = useQuery({ queryKey: ["trash"], queryFn: getTrash, refetchOnMount: "always", retry: false });
  const [error, setError] = useState<string | null>(null);
  const [restoring, setRestoring] = useState<{ paper?: string; project?: number }>({});
  const [deleting, setDeleting] = useState<{ paper?: string; project?: number }>({});
  const [dialog, setDialog] = useState<Memberships | null>(null);
  const [removing, setRemoving] = useState(false);
  const [dialogError, setDialogError] = useState<string | null>(null);

  const restorePaper = async (p: TrashedPaper) => {
    if (removing) return;
    setRestoring((m) => ({ ...m, paper: p.source_id }));
    setError(null);
    try {
      const r = await restoreTrashedPaper(p.source_id);
      await invalidateLibrary(client);
      if (r.project_fks.length > 0) setDialog({ title: p.title, sourceFk: p.source_fk, count: r.project_fks.length });
    } catch {
      setError(`Failed to restore "${p.title}".`);
    } finally {
      setRestoring((m) => (m.paper === p.source_id ? { ...m, paper: undefined } : m));
    }
  };
  const purgePaper = async (p: TrashedPaper) => {
    setDeleting((m) => ({ ...m, paper: p.source_id }));
    setError(null);
    try {
      await purgeTrashedPaper(p.source_id);
      await invalidateLibrary(client);
    } catch {
      setError("Failed to permanently delete the paper.");
    } finally {
      setDeleting((m) => (m.paper === p.source_id ? { ...m, paper: undefined } : m));
    }
  };
  const projectAction = async (pr: TrashedProject, kind: "restore" | "purge") => {
    const mark = kind === "restore" ? setRestoring : setDeleting;
    mark((m) => ({ ...m, project: pr.id }));
    setError(null);
    try {
      await (kind === "restore" ? restoreTrashedProject(pr.id) : purgeTrashedProject(pr.id));
      await invalidateProjects(client);
    } catch {
      setError(kind === "restore" ? "Failed to restore the project." : "Failed to permanently delete the project.");
    } finally {
      mark((m) => (m.project === pr.id ? { ...m, project: undefined } : m));
    }
  };
  const closeDialog = () => {
    if (removing) return;
    setDialog(null);
    setDialogError(null);
  };
  const removeFromAll = async () => {
    if (!dialog) return;
    setDialogError(null);
    setRemoving(true);
    try {
      await removePaperFromAllProjects(dialog.sourceFk);
      await invalidateMembership(client);
      setDialog(null);
    } catch {
      setDialogError("Failed to remove from projects.");
    } finally {
      setRemoving(false);
    }
  };

  const papers = trash.data?.papers ?? [];
  const projects = trash.data?.projects ?? [];
  return (
    <Section title="Trash">
      <p className="text-xs text-muted">Deleted items are kept for 30 days, then permanently removed.</p>
      <SettingsPanel block>
        {error && <div className="mb-2 text-xs text-danger">{error}</div>}
        {trash.isPending ? (
          <Loading />
        ) : trash.isError ? (
          <div className="text-xs text-danger">{messageOf(trash.error, "Could not load the trash.")}</div>
        ) : papers.length === 0 && projects.length === 0 ? (
          <div className="text-xs text-muted">Trash is empty</div>
        ) : (
          <div className="flex flex-col gap-3">
            {projects.length > 0 && (
              <div>
                <div className="mb-1 text-[11px] font-mono uppercase tracking-wider text-ink3">Projects</div>
                <VirtualRows
                  label="Trashed projects"
                  items={projects}
                  render={(pr) => (
                    <TrashRow
                      title={pr.name}
                      detail={paperCountText(pr.paper_count)}
                      restoring={restoring.project === pr.id}
                      deleting={deleting.project === pr.id}
                      onRestore={() => void projectAction(pr, "restore")}
                      onDelete={() => void projectAction(pr, "purge")}
                    />
                  )}
                />
              </div>
            )}
            {papers.length > 0 && (
              <div>
                <div className="mb-1 text-[11px] font-mono uppercase tracking-wider text-ink3">Papers</div>
                <VirtualRows
                  label="Trashed papers"
                  items={papers}
                  render={(p) => (
                    <TrashRow
                      title={p.title}
                      detail={firstAuthorText(p.authors)}
                      restoring={restoring.paper === p.source_id}
                      deleting={deleting.paper === p.source_id}
                      onRestore={() => void restorePaper(p)}
                      onDelete={() => void purgePaper(p)}
                    />
                  )}
                />
              </div>
            )}
          </div>
        )}
      </SettingsPanel>
      <Modal open={dialog !== null} onClose={closeDialog} title="Project memberships">
        {dialog && (
          <div className="flex flex-col gap-3 text-sm">
            <p>
              <span className="font-medium">{dialog.title}</span> was restored.
            </p>
            <p>{membershipQuestion(dialog.count)}</p>
            {dialogError && <p className="text-xs text-danger">{dialogError}</p>}
            <div className="flex justify-end gap-2">
              <Button variant="ghost" disabled={removing} onClick={() => void removeFromAll()}>
                {removing ? (
                  <span className="inline-flex items-center gap-1">
                    <LoadingSpinner size={14} /> Removing…
                  </span>
                ) : (
                  "Remove from all projects"
                )}
              </Button>
              <Button disabled={removing} onClick={closeDialog}>
                Keep memberships
              </Button>
            </div>
          </div>
        )}
      </Modal>
    </Section>
  );
}

function TrashRow({
  title,
  detail,
  restoring,
  deleting,
  onRestore,
  onDelete,
}: {
  title: string;
  detail: string | null;
  restoring: boolean;
  deleting: boolean;
  onRestore: () => void;
  onDelete: () => void;
}) {
  const confirm = useConfirmWithTimeout(3000);
  const busy = restoring || deleting;
  const press = () => {
    if (!confirm.confirm) return confirm.arm();
    confirm.disarm();
    onDelete();
  };
  return (
    <div className="flex items-center gap-3 py-1" style={{ minHeight: ROW_HEIGHT - 4 }}>
      <div className="min-w-0 flex-1">
        <div className="truncate text-sm text-text" title={title}>
          {title}
        </div>
        {detail && <div className="truncate text-xs text-muted">{detail}</div>}
      </div>
      <Button size="sm" variant="ghost" disabled={busy} onClick={onRestore}>
        {restoring ? <LoadingSpinner size={14} /> : "Restore"}
      </Button>
      <Button size="sm" variant="danger" disabled={busy} onMouseDown={keepFocus} onBlur={confirm.disarm} onClick={press}>
        {deleting ? <LoadingSpinner size={14} /> : confirm.confirm ? "Confirm?" : "Delete forever"}
      </Button>
    </div>
  );
}
