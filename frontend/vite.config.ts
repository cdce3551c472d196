/// <reference types="vitest/config" />
import { readFileSync } from "node:fs";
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

export default defineConfig({
  plugins: [react(), tailwindcss(), interFonts()],
  base: "/",
  build: {
    outDir: "dist",
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 2000,
  },
  server: {
    port: 5180,
    strictPort: true,
    proxy: { "/api": { target: backend, changeOrigin: false } },
  },
  test: {
    environment: "happy-dom",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
  },
});
