// Renderer settings every PDF view shares. Everything PDF.js fetches besides the document (its
// worker, character maps, standard fonts, image-decoder fallbacks) comes from the app's own
// assets, so a PDF never makes the page reach outside; the document itself is fetched in one
// request. Scripts inside a PDF never run: no scripting sandbox is set up, and fonts are built without eval.
import { pdfjs } from "react-pdf";
import workerUrl from "pdfjs-dist/build/pdf.worker.min.mjs?url";
import "react-pdf/dist/Page/TextLayer.css";
import "react-pdf/dist/Page/AnnotationLayer.css";
import "./pdf.css";
import { pageWidth, placeholderHeight } from "../../lib/pdf/position";

pdfjs.GlobalWorkerOptions.workerSrc = new URL(workerUrl, import.meta.url).href;

// Served by the build under these folders (vite.config.ts); resolved against the page.
const assetDir = (dir: string) => new URL(`/pdfjs/${dir}/`, window.location.href).href;

export const documentOptions = {
  disableStream: true,
  disableRange: true,
  isEvalSupported: false,
  cMapUrl: assetDir("cmaps"),
  cMapPacked: true,
  standardFontDataUrl: assetDir("standard_fonts"),
  wasmUrl: assetDir("wasm"),
  iccUrl: assetDir("iccs"),
} as const;

// A PDF's own links leave the app: a new browsing context without opener or referrer.
export const linkProps = { externalLinkTarget: "_blank", externalLinkRel: "noopener noreferrer nofollow" } as const;

export { pageWidth, placeholderHeight };
