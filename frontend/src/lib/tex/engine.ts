// The one MathJax instance of the page: TeX in, self-contained SVG out (font cache off), on the
// lite adaptor's in-memory document, never on the page's own. Outside text (titles, abstracts,
// feeds, peers' notes) passes through it. None of the packages below draws a link to a URL
// written in the text: \href is not among them (the text shows it as an unknown macro), and
// \ref and \eqref link only to a label inside the page. The safe filter still bounds what the
// packages do draw (classes, ids, styles, and any URL: http, https and mailto only). Only the
// SVG it produces is placed as markup.
import { mathjax } from "@mathjax/src/js/mathjax.js";
import { TeX } from "@mathjax/src/js/input/tex.js";
import { SVG } from "@mathjax/src/js/output/svg.js";
import { liteAdaptor } from "@mathjax/src/js/adaptors/liteAdaptor.js";
import { RegisterHTMLHandler } from "@mathjax/src/js/handlers/html.js";
import { SafeHandler } from "@mathjax/src/js/ui/safe/SafeHandler.js";
import { MathJaxNewcmFont } from "@mathjax/mathjax-newcm-font/js/svg.js";
import "@mathjax/src/js/input/tex/base/BaseConfiguration.js";
import "@mathjax/src/js/input/tex/action/ActionConfiguration.js";
import "@mathjax/src/js/input/tex/ams/AmsConfiguration.js";
import "@mathjax/src/js/input/tex/amscd/AmsCdConfiguration.js";
import "@mathjax/src/js/input/tex/bbm/BbmConfiguration.js";
import "@mathjax/src/js/input/tex/bboldx/BboldxConfiguration.js";
import "@mathjax/src/js/input/tex/bbox/BboxConfiguration.js";
import "@mathjax/src/js/input/tex/boldsymbol/BoldsymbolConfiguration.js";
import "@mathjax/src/js/input/tex/braket/BraketConfiguration.js";
import "@mathjax/src/js/input/tex/bussproofs/BussproofsConfiguration.js";
import "@mathjax/src/js/input/tex/cancel/CancelConfiguration.js";
import "@mathjax/src/js/input/tex/cases/CasesConfiguration.js";
import "@mathjax/src/js/input/tex/centernot/CenternotConfiguration.js";
import "@mathjax/src/js/input/tex/color/ColorConfiguration.js";
import "@mathjax/src/js/input/tex/colortbl/ColortblConfiguration.js";
import "@mathjax/src/js/input/tex/colorv2/ColorV2Configuration.js";
import "@mathjax/src/js/input/tex/dsfont/DsfontConfiguration.js";
import "@mathjax/src/js/input/tex/empheq/EmpheqConfiguration.js";
import "@mathjax/src/js/input/tex/enclose/EncloseConfiguration.js";
import "@mathjax/src/js/input/tex/extpfeil/ExtpfeilConfiguration.js";
import "@mathjax/src/js/input/tex/fontsizev3/FontSizeV3Configuration.js";
import "@mathjax/src/js/input/tex/gensymb/GensymbConfiguration.js";
import "@mathjax/src/js/input/tex/mathtools/MathtoolsConfiguration.js";
import "@mathjax/src/js/input/tex/mhchem/MhchemConfiguration.js";
import "@mathjax/src/js/input/tex/noerrors/NoErrorsConfiguration.js";
import "@mathjax/src/js/input/tex/noundefined/NoUndefinedConfiguration.js";
import "@mathjax/src/js/input/tex/physics/PhysicsConfiguration.js";
import "@mathjax/src/js/input/tex/tagformat/TagFormatConfiguration.js";
import "@mathjax/src/js/input/tex/textcomp/TextcompConfiguration.js";
import "@mathjax/src/js/input/tex/textmacros/TextMacrosConfiguration.js";
import "@mathjax/src/js/input/tex/unicode/UnicodeConfiguration.js";
import "@mathjax/src/js/input/tex/units/UnitsConfiguration.js";
import "@mathjax/src/js/input/tex/upgreek/UpgreekConfiguration.js";
import "@mathjax/src/js/input/tex/verb/VerbConfiguration.js";

const PACKAGES = [
  "base", "action", "ams", "amscd", "bbm", "bboldx", "bbox", "boldsymbol", "braket", "bussproofs", "cancel", "cases",
  "centernot", "color", "colortbl", "colorv2", "dsfont", "empheq", "enclose", "extpfeil", "fontsizev3", "gensymb",
  "mathtools", "mhchem", "noerrors", "noundefined", "physics", "tagformat", "textcomp", "textmacros", "unicode",
  "units", "upgreek", "verb",
];

// The font's extra glyph ranges are chunks of the build, loaded on first need; the loader
// answers those and nothing else.
const FONT_PREFIX = "norvex-font";
const FONT_CHUNKS = import.meta.glob("../../../node_modules/@mathjax/mathjax-newcm-font/mjs/svg/dynamic/*.js");
const chunkByName = new Map(
  Object.entries(FONT_CHUNKS).map(([path, load]) => [path.replace(/^.*\/dynamic\//, "").replace(/\.js$/, ""), load]),
);

export function fontChunkNames(): string[] {
  return [...chunkByName.keys()].sort();
}

export function loadFontFile(path: string): Promise<unknown> {
  const m = new RegExp(`^${FONT_PREFIX}/([A-Za-z-]+)\\.js$`).exec(path);
  const load = m ? chunkByName.get(m[1]) : undefined;
  if (!load) return Promise.reject(new Error(`Can't load '${path}'`));
  return load();
}

mathjax.asyncLoad = loadFontFile;

const adaptor = liteAdaptor();
SafeHandler(RegisterHTMLHandler(adaptor));
const tex = new TeX({ packages: PACKAGES });
const svg = new SVG({ fontData: MathJaxNewcmFont, fontCache: "none", dynamicPrefix: FONT_PREFIX });
const doc = mathjax.document("", {
  InputJax: tex,
  OutputJax: svg,
  safeOptions: { safeProtocols: { http: true, https: true, mailto: true, file: false, javascript: false, data: false } },
});

export type Conversion = { svg: string } | { retry: Promise<unknown> } | { failed: true };

export function convertTex(source: string, display: boolean): Conversion {
  try {
    const node = doc.convert(source, { display });
    return { svg: adaptor.outerHTML(node) };
  } catch (err) {
    const retry = (err as { retry?: unknown })?.retry;
    if (retry instanceof Promise) return { retry };
    return { failed: true };
  } finally {
    doc.clear();
  }
}

export function engineStyleSheet(): string {
  return adaptor.textContent(svg.styleSheet(doc) as never);
}
