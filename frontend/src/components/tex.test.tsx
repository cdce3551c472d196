import { afterEach, describe, expect, it } from "vitest";
import { cleanup, render, waitFor } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import type { ReactNode } from "react";
import { scanTex, protectMath } from "../lib/tex/scan";
import { loadFontFile } from "../lib/tex/engine";
import { loadEngine } from "../lib/tex/render";
import { TexText } from "./TexText";
import { NoteBody } from "./NoteBody";

afterEach(cleanup);

function withSettings(settings: Record<string, unknown>, node: ReactNode) {
  const client = new QueryClient({ defaultOptions: { queries: { staleTime: Infinity } } });
  client.setQueryData(["settings"], settings);
  return <QueryClientProvider client={client}>{node}</QueryClientProvider>;
}

const kinds = (text: string) => scanTex(text).map((p) => (p.kind === "text" ? `T:${p.text}` : `${p.display ? "D" : "I"}:${p.tex}`));

describe("the TeX scanner", () => {
  it.each([
    ["$5 and $10", ["T:$5 and $10"]],
    ["costs $5 and $ 10$", ["T:costs $5 and $ 10$"]],
    ["$x$ and $$y$$", ["I:x", "T: and ", "D:y"]],
    ["$$a\nb$$", ["D:a\nb"]],
    ["$a\nb$", ["T:$a\nb$"]],
    ["$ x$ $x $", ["T:$ x$ $x $"]],
    ["$$   $$", ["T:$$   $$"]],
    ["$$$x$", ["T:$$", "I:x"]],
    ["no math", ["T:no math"]],
  ])("%j", (text, expected) => {
    expect(kinds(text)).toEqual(expected);
  });

  it("keeps dollars inside code and takes formulas out elsewhere", () => {
    const { text, math } = protectMath("`$a$` and\n```\n$$b$$\n```\n# $c$");
    expect(math).toEqual(["$c$"]);
    expect(text).toBe("`$a$` and\n```\n$$b$$\n```\n# \uE0000\uE001");
  });
});

describe("TexText", () => {
  it("draws a formula as SVG, and leaves everything as written when rendering is off", async () => {
    await loadEngine();
    const on = render(withSettings({}, <TexText>{"Let $\\alpha$ be"}</TexText>));
    await waitFor(() => expect(on.container.querySelector("svg")).not.toBeNull());
    expect(on.container.textContent).toContain("Let ");
    cleanup();
    const off = render(withSettings({ tex_rendering_enabled: false }, <TexText>{"Let $\\alpha$ be"}</TexText>));
    expect(off.container.querySelector("svg")).toBeNull();
    expect(off.container.textContent).toBe("Let $\\alpha$ be");
  });

  it("shows a formula as its source until its font chunk loads, then redraws it", async () => {
    await loadEngine();
    // Fraktur glyphs live in a chunk of their own that nothing above has needed yet.
    const r = render(withSettings({}, <TexText>{"$\\mathfrak{g}$"}</TexText>));
    expect(r.container.querySelector("svg")).toBeNull();
    expect(r.container.textContent).toBe("$\\mathfrak{g}$");
    await waitFor(() => expect(r.container.querySelector("svg")).not.toBeNull());
  });

  // No package we load draws a link from a URL written in the text: \href is unknown and shows
  // as its own name in red, and the only links drawn are those of \ref and \eqref, to a label
  // inside the page. A package that makes \href draw fails the first rows.
  it.each([
    ["$\\href{javascript:alert(1)}{x}$", 0],
    ["$\\href{https://example.org}{x}$", 0],
    ["$\\text{\\href{javascript:alert(1)}{x}}$", 0],
    ["$\\eqref{javascript:alert(1)}$", 1],
    ["$\\ref{https://example.org}$", 1],
  ])("%s draws %i link(s), none leaving the page", async (text, count) => {
    await loadEngine();
    const r = render(withSettings({}, <TexText>{text}</TexText>));
    await waitFor(() => expect(r.container.querySelector("svg")).not.toBeNull());
    const links = [...r.container.querySelectorAll("a")].map((a) => a.getAttribute("href") ?? "");
    expect(links).toHaveLength(count);
    for (const href of links) expect(href).toMatch(/^#/);
    if (text.includes("\\href")) {
      const unknown = r.container.querySelector('[data-mml-node="mtext"][fill="red"]');
      expect(unknown).not.toBeNull();
    }
  });

  it("loads only the font's own chunks", async () => {
    await expect(loadFontFile("norvex-font/greek.js")).resolves.toBeDefined();
    await expect(loadFontFile("norvex-font/../../secret.js")).rejects.toThrow("Can't load 'norvex-font/../../secret.js'");
    await expect(loadFontFile("https://example.org/x.js")).rejects.toThrow("Can't load");
  });
});

describe("NoteBody", () => {
  it.each([
    ["[a](javascript:alert(1))", ""],
    ["[a](JaVaScRiPt:alert(1))", ""],
    ["[a](data:text/html,x)", ""],
    ["[a](vbscript:x)", ""],
    ["[a](#frag)", "#frag"],
    ["[a](https://x.org/p)", "https://x.org/p"],
    ["[a](mailto:me@x.org)", "mailto:me@x.org"],
    ["[a](../rel/path)", "../rel/path"],
  ])("link %s keeps %j", (md, href) => {
    const r = render(withSettings({}, <NoteBody content={md} />));
    expect(r.container.querySelector("a")?.getAttribute("href")).toBe(href);
  });

  it("shows raw HTML as text and keeps code dollars", () => {
    const r = render(withSettings({}, <NoteBody content={"<script>alert(1)</script>\n\n`$x$` <b>b</b>"} />));
    expect(r.container.querySelector("script")).toBeNull();
    expect(r.container.querySelector("b")).toBeNull();
    expect(r.container.textContent).toContain("<script>alert(1)</script>");
    expect(r.container.querySelector("code")?.textContent).toBe("$x$");
  });

  it("draws formulas in headings and emphasis, display ones inline in previews", async () => {
    await loadEngine();
    const r = render(withSettings({}, <NoteBody content={"# $a$\n\n*see $b$*\n\n$$c$$"} />));
    await waitFor(() => expect(r.container.querySelectorAll("svg").length).toBe(3));
    expect(r.container.querySelector("h1 svg")).not.toBeNull();
    expect(r.container.querySelector("em svg")).not.toBeNull();
    expect(r.container.querySelectorAll(".nv-math-display").length).toBe(1);
    cleanup();
    const inline = render(withSettings({}, <NoteBody content={"$$c$$"} forceInline />));
    await waitFor(() => expect(inline.container.querySelector("svg")).not.toBeNull());
    expect(inline.container.querySelector(".nv-math-display")).toBeNull();
  });
});
