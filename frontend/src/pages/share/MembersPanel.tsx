// The members of an encrypted share, for its host and administrators: invite by member code,
// change roles, hand over the admin role, re-key, revoke and forget. The back end enforces every
// rule; the panel offers only what they allow and shows the back end's reason when it refuses.
import { useState } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { Button, LoadingSpinner, Select } from "../../components/ui";
import { TextInput } from "../../components/forms";
import {
  inviteMember,
  listMembers,
  rekeyShare,
  removeMember,
  revokeMember,
  setMemberRole,
  shareErrorText,
  transferAdmin,
  type MemberEntry,
  type MembersAnswer,
} from "../../lib/api/share";
import { INVITE_ROLES, manageable, memberName, plural, relativeAge, roleChoices, withRole } from "./model";
import { useCopy } from "./hooks";
import { membersKey, Pill, PUBLISHED_KEY, SecretText } from "./parts";

type Action = "transfer" | "revoke" | "remove";
const FRESH_INVITE = "fresh-invite";

export function MembersPanel({ shareId, hosted }: { shareId: string; hosted: boolean }) {
  const client = useQueryClient();
  const key = membersKey(shareId);
  const members = useQuery({ queryKey: key, queryFn: () => listMembers(shareId) });
  const refresh = () =>
    Promise.all([client.invalidateQueries({ queryKey: key }), client.invalidateQueries({ queryKey: PUBLISHED_KEY })]);
  const { copied, copy, reset: resetCopied } = useCopy();

  const [code, setCode] = useState("");
  const [inviteRole, setInviteRole] = useState("viewer");
  const [name, setName] = useState("");
  const [invite, setInvite] = useState<string | null>(null);
  const [armed, setArmed] = useState<Record<Action, string | null>>({ transfer: null, revoke: null, remove: null });
  const arm = (a: Action, id: string | null) => setArmed((s) => ({ ...s, [a]: id }));

  const inviting = useMutation({
    mutationFn: () => inviteMember(shareId, code.trim(), inviteRole, name.trim() || undefined),
    onMutate: (): void => revoking.reset(),
    onSuccess: (text) => {
      setInvite(text);
      resetCopied();
      setCode("");
      setName("");
      return refresh();
    },
  });
  const revoking = useMutation({
    mutationFn: (memberId: string) => revokeMember(shareId, memberId),
    onMutate: (): void => inviting.reset(),
    onSuccess: () => {
      arm("revoke", null);
      return refresh();
    },
  });
  const removing = useMutation({
    mutationFn: (memberId: string) => removeMember(shareId, memberId),
    onMutate: (): void => inviting.reset(),
    onSuccess: () => {
      arm("remove", null);
      return refresh();
    },
  });
  const transferring = useMutation({
    mutationFn: (memberId: string) => transferAdmin(shareId, memberId),
    onSuccess: () => {
      arm("transfer", null);
      return refresh();
    },
  });
  // Shown at once, put back when the back end refuses.
  const changingRole = useMutation({
    mutationFn: ({ memberId, role }: { memberId: string; role: string }) => setMemberRole(shareId, memberId, role),
    onMutate: async ({ memberId, role }) => {
      await client.cancelQueries({ queryKey: key });
      const kept = client.getQueryData<MembersAnswer>(key);
      if (kept) client.setQueryData<MembersAnswer>(key, withRole(kept, memberId, role));
      return { kept };
    },
    onError: (_err, _vars, context) => {
      if (context?.kept) client.setQueryData(key, context.kept);
    },
    onSettled: () => refresh(),
  });
  const rekey = useMutation({ mutationFn: () => rekeyShare(shareId), onSuccess: () => refresh() });

  const running: Record<Action, boolean> = { transfer: transferring.isPending, revoke: revoking.isPending, remove: removing.isPending };
  const press = (a: Action, memberId: string, run: (id: string) => void) => {
    if (armed[a] === memberId) run(memberId);
    else arm(a, memberId);
  };

  const data = members.data;
  const selfId = data?.self_member_id ?? "";
  const selfRole = data?.self_role ?? "";
  const others = (data?.members ?? []).filter((m) => m.member_id !== selfId && !m.revoked);
  const firstError = [inviting, revoking, removing, changingRole, transferring].find((m) => m.isError)?.error ?? (members.isError ? members.error : null);

  const actionButton = (a: Action, m: MemberEntry, idle: string, confirmText: string, run: (id: string) => void) => {
    const isArmed = armed[a] === m.member_id;
    return (
      <Button key={a} size="sm" variant={isArmed ? "danger" : "muted"} disabled={running[a]} onClick={() => press(a, m.member_id, run)}>
        {isArmed && running[a] ? <LoadingSpinner size={10} /> : isArmed ? confirmText : idle}
      </Button>
    );
  };
  const cancelButton = (a: Action, m: MemberEntry) =>
    armed[a] === m.member_id && !running[a] ? (
      <Button key={`${a}-cancel`} size="sm" variant="ghost" onClick={() => arm(a, null)}>
        Cancel
      </Button>
    ) : null;

  return (
    <section className="flex flex-col gap-2 rounded-lg border border-border p-3">
      <div className="flex items-center gap-2">
        <span className="font-mono text-xs uppercase tracking-wider text-muted">Members</span>
        {members.isPending && <LoadingSpinner size={12} />}
      </div>

      {hosted && others.length > 0 && (
        <div className="flex flex-col gap-1">
          <div className="flex items-center gap-2">
            <p className="flex-1 text-xs text-muted">
              {rekey.isSuccess
                ? `Re-keyed for ${rekey.data?.members ?? 0} member${plural(rekey.data?.members ?? 0)}. They should sync again.`
                : "If a member syncs but stays empty, re-key: their invite came after this content was encrypted."}
            </p>
            <Button variant="muted" size="sm" disabled={rekey.isPending} onClick={() => rekey.mutate()}>
              {rekey.isPending ? <LoadingSpinner size={10} /> : "Re-key"}
            </Button>
          </div>
          {rekey.isError && <p className="text-xs text-danger">{shareErrorText(rekey.error)}</p>}
        </div>
      )}

      {(data?.members ?? []).map((m) => {
        const self = m.member_id !== "" && m.member_id === selfId;
        const can = data ? manageable(m, data) : false;
        const label = memberName(m, selfId);
        const canTransfer = selfRole === "admin" && !m.revoked && m.role === "co-admin" && m.member_id !== "";
        return (
          <div key={m.member_id || m.invited_at} className="flex flex-col gap-1 border-t border-border pt-2">
            <div className="flex flex-wrap items-center gap-2">
              <span className={`min-w-0 truncate ${m.revoked ? "text-ink3" : ""}`}>{label}</span>
              {can && m.verified ? (
                <Select
                  size="sm"
                  aria-label={`Role for ${m.name || m.member_id.slice(0, 8)}`}
                  value={m.role}
                  disabled={changingRole.isPending}
                  onChange={(e) => changingRole.mutate({ memberId: m.member_id, role: e.target.value })}
                >
                  {roleChoices(selfRole).map((r) => (
                    <option key={r.value} value={r.value}>
                      {r.label}
                    </option>
                  ))}
                </Select>
              ) : (
                <Pill className="text-muted">{m.revoked ? "revoked" : m.verified ? m.role : `${m.role} (unverified)`}</Pill>
              )}
              <span className="ml-auto flex items-center gap-1">
                {canTransfer && actionButton("transfer", m, "Make admin", "Confirm transfer", (id) => transferring.mutate(id))}
                {canTransfer && cancelButton("transfer", m)}
                {can && cancelButton("revoke", m)}
                {can && actionButton("revoke", m, "Revoke", "Confirm revoke", (id) => revoking.mutate(id))}
              </span>
            </div>
            {!self && (
              <div className="flex flex-wrap items-center gap-2 text-xs text-muted">
                <span>
                  Invited {relativeAge(m.invited_at)}
                  {m.revoked ? " · revoked" : !m.verified ? " · not confirmed by the key layer yet" : ""}
                </span>
                <span className="ml-auto flex items-center gap-1">
                  {!m.revoked && m.invite && (
                    <Button size="sm" variant="ghost" onClick={() => void copy(m.member_id || m.invited_at, m.invite ?? "")}>
                      {copied === (m.member_id || m.invited_at) ? "Copied" : "Copy invite"}
                    </Button>
                  )}
                  {m.member_id !== "" && (m.revoked || can) && cancelButton("remove", m)}
                  {m.member_id !== "" && (m.revoked || can) && actionButton("remove", m, "Remove", "Confirm remove", (id) => removing.mutate(id))}
                </span>
              </div>
            )}
          </div>
        );
      })}

      {armed.revoke && <p className="text-xs text-muted">Stops receiving future updates. Content already synced stays on their device.</p>}
      {armed.remove && (
        <p className="text-xs text-muted">
          Revokes them and forgets the invite entirely, so re-inviting the same device starts clean. They should also leave the share on their end.
        </p>
      )}
      {armed.transfer && (
        <p className="text-xs text-muted">
          Hands THE ADMIN role to this co-admin. This device becomes a co-admin{hosted ? "; hosting stays here" : "; hosting is unaffected"}.
        </p>
      )}

      <div className="flex flex-col gap-2 border-t border-border pt-2">
        <div className="flex gap-2">
          <TextInput
            aria-label="Member code"
            placeholder="Paste their member code…"
            className="font-mono"
            spellCheck={false}
            autoComplete="off"
            value={code}
            onChange={(e) => setCode(e.target.value)}
          />
          <Select aria-label="Invite role" value={inviteRole} onChange={(e) => setInviteRole(e.target.value)}>
            {INVITE_ROLES.map((r) => (
              <option key={r.value} value={r.value}>
                {r.label}
              </option>
            ))}
          </Select>
        </div>
        <div className="flex gap-2">
          <TextInput aria-label="Member name" placeholder="Name (optional)" value={name} onChange={(e) => setName(e.target.value)} />
          <Button disabled={inviting.isPending || code.trim() === ""} onClick={() => inviting.mutate()}>
            {inviting.isPending ? <LoadingSpinner size={14} /> : "Invite"}
          </Button>
        </div>
      </div>

      {firstError && <p className="text-xs text-danger">{shareErrorText(firstError)}</p>}

      {invite !== null && (
        <div className="flex flex-col gap-1">
          <div className="flex items-center justify-between">
            <span className="font-mono text-xs text-muted">Invite string — send it to them</span>
            <Button variant="muted" size="sm" onClick={() => void copy(FRESH_INVITE, invite)}>
              {copied === FRESH_INVITE ? "Copied" : "Copy"}
            </Button>
          </div>
          <SecretText label="Invite string" value={invite} rows={3} />
        </div>
      )}
    </section>
  );
}
