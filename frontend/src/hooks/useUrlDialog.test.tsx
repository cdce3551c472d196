import { describe, expect, it } from "vitest";
import { act, render } from "@testing-library/react";
import { createMemoryRouter, RouterProvider, useLocation } from "react-router";
import { useUrlDialog } from "./useUrlDialog";

let api: ReturnType<typeof useUrlDialog>;
let where = "";
const seen = (dialog: ReturnType<typeof useUrlDialog>, at: string) => {
  api = dialog;
  where = at;
};

function Page({ onRender }: { onRender: typeof seen }) {
  const dialog = useUrlDialog("history");
  const loc = useLocation();
  onRender(dialog, loc.pathname + loc.search);
  return null;
}

function mount(entries: string[]) {
  const router = createMemoryRouter([{ path: "*", element: <Page onRender={seen} /> }], { initialEntries: entries, initialIndex: entries.length - 1 });
  render(<RouterProvider router={router} />);
  return router;
}

describe("useUrlDialog", () => {
  it("opens as a new entry and closes by stepping back once, however often close is called", async () => {
    const router = mount(["/", "/library?q=x"]);
    expect(api.open).toBe(false);
    await act(async () => api.show());
    expect(where).toBe("/library?q=x&history=1");
    expect(api.open).toBe(true);
    const close = api.close;
    await act(async () => {
      close();
      close();
    });
    expect(where).toBe("/library?q=x");
    expect(api.open).toBe(false);
    // Still on the library page: the second close did not step back again.
    expect(router.state.historyAction).toBe("POP");
  });

  it("removes the parameter in place when the page was opened with it", async () => {
    mount(["/library?history=1"]);
    expect(api.open).toBe(true);
    await act(async () => api.close());
    expect(where).toBe("/library");
    expect(api.open).toBe(false);
  });
});
