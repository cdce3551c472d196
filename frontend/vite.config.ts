/// <reference types="vitest/config" />
import { readdirSync, readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// `norvex-dev serve` answers /api during development; the dev server forwards to it.
const backend = process.env.NORVEX_DEV_BACKEND ?? "http://127.0.0.1:5181";

// The two Inter files the style sheet names, and the font's licence, under /fonts/.
const interDir = fileURLToPath(new URL("./node_modules/@fontsource-variable/inter/", import.meta.url));
const FONT_FILES: Record<string, string> = {
  "fonts/inter-latin-wght-normal.woff2": `${interDir}files/inter-latin-wght-normal.woff2`,
  "fonts/inter-latin-ext-wght-normal.woff2": `${interDir}files/inter-latin-ext-wght-normal.woff2`,
  "fonts/Inter-OFL.txt": `${interDir}LICENSE`,
};

function interFonts(): Plugin {
  return {
    name: "norvex-inter-fonts",
    generateBundle() {
      for (const [fileName, src] of Object.entries(FONT_FILES)) {
        this.emitFile({ type: "asset", fileName, source: readFileSync(src) });
      }
    },
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const src = FONT_FILES[(req.url ?? "").replace(/^\//, "").split("?")[0]];
        if (!src) return next();
        res.setHeader("Content-Type", src.endsWith(".txt") ? "text/plain" : "font/woff2");
        res.end(readFileSync(src));
      });
    },
  };
}

// What PDF.js loads besides its worker (character maps, standard fonts, image-decoder
// fallbacks, colour profiles), under /pdfjs/, so no PDF view fetches anything from outside.
const pdfjsDir = fileURLToPath(new URL("./node_modules/pdfjs-dist/", import.meta.url));
const PDFJS_DIRS = ["cmaps", "standard_fonts", "wasm", "iccs"];

function pdfjsAssets(): Plugin {
  return {
    name: "norvex-pdfjs-assets",
    generateBundle() {
      for (const dir of PDFJS_DIRS) {
        for (const name of readdirSync(`${pdfjsDir}${dir}`)) {
          this.emitFile({ type: "asset", fileName: `pdfjs/${dir}/${name}`, source: readFileSync(`${pdfjsDir}${dir}/${name}`) });
        }
      }
    },
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const m = (req.url ?? "").split("?")[0].match(/^\/pdfjs\/([a-z_]+)\/([\w.-]+)$/);
        if (!m || !PDFJS_DIRS.includes(m[1])) return next();
        res.setHeader("Content-Type", "application/octet-stream");
        res.end(readFileSync(`${pdfjsDir}${m[1]}/${m[2]}`));
      });
    },
  };
}

// The window always opens on "/", so the home page's module and what it imports are named in
// index.html beside the entry's own: the web view fetches and parses them with the entry instead
// of only once the entry has run and asked for them.
function preloadHomePage(): Plugin {
  return {
    name: "norvex-preload-home-page",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(html, ctx) {
        const bundle = ctx.bundle;
        if (!bundle) return;
        const home = Object.values(bundle).find(
          (c) => c.type === "chunk" && c.facadeModuleId?.endsWith("/src/pages/HomePage.tsx"),
        );
        if (!home) throw new Error("norvex-preload-home-page: no chunk for src/pages/HomePage.tsx");
        const files = new Set<string>();
        const walk = (file: string) => {
          const chunk = bundle[file];
          if (files.has(file) || chunk?.type !== "chunk") return;
          files.add(file);
          chunk.imports.forEach(walk);
        };
        walk(home.fileName);
        return [...files]
          .filter((file) => !html.includes(`/${file}"`))
          .map((file) => ({
            tag: "link",
            attrs: { rel: "modulepreload", crossorigin: true, href: `/${file}` },
            injectTo: "head" as const,
          }));
      },
    },
  };
}

export default defineConfig({
  plugins: [react(), tailwindcss(), interFonts(), pdfjsAssets(), preloadHomePage()],
  base: "/",
  build: {
    outDir: "dist",
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 2000,
    // The libraries every screen needs come in chunks of their own beside the entry, so the web
    // view fetches and compiles them side by side with our code rather than as one long script.
    rolldownOptions: {
      output: {
        codeSplitting: {
          groups: [
            { name: "react", test: /[\\/]node_modules[\\/](react|react-dom|scheduler)[\\/]/, priority: 3 },
            { name: "router", test: /[\\/]node_modules[\\/]react-router[\\/]/, priority: 2 },
            { name: "query", test: /[\\/]node_modules[\\/]@tanstack[\\/](query-core|react-query)[\\/]/, priority: 1 },
          ],
        },
      },
    },
  },
  server: {
    port: 5180,
    strictPort: true,
    proxy: { "/api": { target: backend, changeOrigin: false } },
  },
  test: {
    environment: "happy-dom",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    setupFiles: ["src/test/setup.ts"],
    // See src/test/setup.ts: limits for a busy machine.
    testTimeout: 120_000,
    hookTimeout: 120_000,
  },
});
