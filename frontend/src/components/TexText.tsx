// Titles, abstracts and note text with their TeX mathematics drawn as SVG.
import { Fragment, memo } from "react";
import { useQuery } from "@tanstack/react-query";
import { settingsQuery } from "../lib/settings";
import { scanTex } from "../lib/tex/scan";
import { formulaMarkup, useTexRetry } from "../lib/tex/render";

// Rendering is on unless the setting is exactly false, and on while the settings load.
export function useTexRenderingEnabled(): boolean {
  const { data } = useQuery(settingsQuery);
  return data?.tex_rendering_enabled !== false;
}

function Formula({ tex, display, source }: { tex: string; display: boolean; source: string }) {
  useTexRetry();
  const markup = formulaMarkup(tex, display);
  if (markup === null) return <>{source}</>;
  return (
    <span
      className={display ? "nv-math nv-math-display" : "nv-math"}
      // Only the engine's own SVG output is placed as markup, never the source text.
      dangerouslySetInnerHTML={{ __html: markup }}
    />
  );
}

export const TexText = memo(function TexText({ children, forceInline = false }: { children?: string | null; forceInline?: boolean }) {
  const enabled = useTexRenderingEnabled();
  const text = children ?? "";
  if (!enabled || !text.includes("$")) return <>{text}</>;
  return (
    <>
      {scanTex(text).map((p, i) =>
        p.kind === "text" ? (
          <Fragment key={i}>{p.text}</Fragment>
        ) : (
          <Formula key={i} tex={p.tex} display={p.display && !forceInline} source={p.source} />
        ),
      )}
    </>
  );
});
