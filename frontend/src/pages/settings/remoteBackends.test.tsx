import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { queryClient } from "../../lib/queryClient";
import { useBackendStore, type Backend } from "../../lib/backend";
import { renderInApp } from "../../test/render";
import { installFakeShell, removeFakeShell } from "../../test/fakeShell";
import { RemoteBadge } from "../../layout/AppLayout";
import { RemoteBackendsGroup } from "./RemoteBackendsGroup";

vi.setConfig({ testTimeout: 20_000 });

const B1: Backend = { id: "b1", label: "Lab", node_address: "norvexnodeaaaa" };
const B2: Backend = { id: "b2", label: "Home", node_address: "norvexnodebbbb" };
const CODE = "ab".repeat(32);

// A shell whose registry lives in memory, as the commands keep it in the settings file.
function shellWith(list: Backend[]) {
  const state = { list: [...list] };
  const shell = installFakeShell(() => ({}), {
    remote_backends_list: () => [...state.list],
    remote_member_code: () => CODE,
    remote_backend_add: (args) => {
      const address = String(args.address).trim();
      if (!address.startsWith("norvexnode")) throw { kind: "invalid", detail: `not a node address: ${address}` };
      const b = { id: `b${state.list.length + 1}`, label: String(args.label), node_address: address };
      state.list.push(b);
      return b;
    },
    remote_backend_remove: (args) => {
      state.list = state.list.filter((b) => b.id !== args.id);
      return null;
    },
  });
  return { ...shell, state };
}

const select = () => screen.getByLabelText("Active library backend") as HTMLSelectElement;
const rowOf = (address: string) => screen.getByText(address).closest(".nv-settings-row") as HTMLElement;

beforeEach(() => useBackendStore.getState().setDefault(null));
afterEach(() => {
  cleanup();
  removeFakeShell();
  queryClient.clear();
  vi.restoreAllMocks();
});

describe("RemoteBackendsGroup", () => {
  it("switching the library clears the cache once, choosing the active one again not at all", async () => {
    shellWith([B1, B2]);
    renderInApp(<RemoteBackendsGroup />);
    await waitFor(() => expect(select().options.length).toBe(3));
    expect([...select().options].map((o) => `${o.value}:${o.text}`)).toEqual(["__local__:Local", "b1:Lab", "b2:Home"]);
    const clear = vi.spyOn(queryClient, "clear");
    fireEvent.change(select(), { target: { value: "b2" } });
    expect(useBackendStore.getState().defaultBackend).toEqual(B2);
    expect(clear).toHaveBeenCalledTimes(1);
    fireEvent.change(select(), { target: { value: "b2" } });
    expect(clear).toHaveBeenCalledTimes(1);
    fireEvent.change(select(), { target: { value: "__local__" } });
    expect(useBackendStore.getState().defaultBackend).toBeNull();
    expect(clear).toHaveBeenCalledTimes(2);
  });

  it.each([
    ["the active backend", "b1", null],
    ["another backend", "b2", B1],
  ])("removing %s", async (_name, removed, after) => {
    const shell = shellWith([B1, B2]);
    useBackendStore.getState().setDefault(B1);
    renderInApp(<RemoteBackendsGroup />);
    const address = removed === "b1" ? "norvexnodeaaaa" : "norvexnodebbbb";
    await screen.findByText(address);
    fireEvent.click(within(rowOf(address)).getByRole("button", { name: "Remove" }));
    await waitFor(() => expect(screen.queryByText(removed === "b1" ? "norvexnodeaaaa" : "norvexnodebbbb")).toBeNull());
    expect(useBackendStore.getState().defaultBackend).toEqual(after);
    expect(select().value).toBe(after ? after.id : "__local__");
    expect(shell.invoke).toHaveBeenCalledWith("remote_backend_remove", { id: removed });
  });

  it("Add needs an address that is not blank, trims the label and shows the shell's refusal", async () => {
    const shell = shellWith([]);
    renderInApp(<RemoteBackendsGroup />);
    const add = () => screen.getByRole("button", { name: "Add" }) as HTMLButtonElement;
    const address = screen.getByLabelText("Node address");
    expect(add().disabled).toBe(true);
    fireEvent.change(address, { target: { value: " \t " } });
    expect(add().disabled).toBe(true);
    fireEvent.change(address, { target: { value: "hello" } });
    fireEvent.click(add());
    expect(await screen.findByText("not a node address: hello")).toBeTruthy();
    fireEvent.change(screen.getByLabelText("Backend label"), { target: { value: "   " } });
    fireEvent.change(address, { target: { value: " norvexnodecccc " } });
    fireEvent.click(add());
    await screen.findByText("norvexnodecccc");
    expect(shell.invoke).toHaveBeenCalledWith("remote_backend_add", { label: "", address: " norvexnodecccc " });
    expect((address as HTMLInputElement).value).toBe("");
    // Adding never changes the active library.
    expect(useBackendStore.getState().defaultBackend).toBeNull();
  });

  it("shows the member code and a registry that failed to load", async () => {
    installFakeShell(() => ({}), {
      remote_backends_list: () => {
        throw { kind: "transport", detail: "the stored backend list is unreadable: not an array" };
      },
      remote_member_code: () => {
        throw { kind: "transport", detail: "p2p transport is not initialized" };
      },
    });
    renderInApp(<RemoteBackendsGroup />);
    expect(await screen.findByText("the stored backend list is unreadable: not an array")).toBeTruthy();
    expect(await screen.findByText("p2p transport is not initialized")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Copy" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("outside the shell shows only the notice", () => {
    renderInApp(<RemoteBackendsGroup />);
    expect(screen.getByText("Remote backends")).toBeTruthy();
    expect(screen.queryByLabelText("Active library backend")).toBeNull();
  });
});

describe("RemoteBadge", () => {
  it.each([
    ["local", null, false, null],
    ["remote", B1, false, "Remote: Lab"],
    ["remote, blank label", { ...B1, label: "  " }, false, "Remote: Remote backend"],
    ["remote, collapsed", B1, true, "•"],
  ])("%s", (_name, backend, collapsed, text) => {
    useBackendStore.getState().setDefault(backend as Backend | null);
    const { container } = renderInApp(<RemoteBadge collapsed={collapsed as boolean} />);
    const link = container.querySelector("a");
    expect(link?.textContent ?? null).toBe(text);
    if (link) expect(link.getAttribute("href")).toBe("/settings#backends");
  });
});
