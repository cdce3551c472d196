import js from "@eslint/js";
import { defineConfig, globalIgnores } from "eslint/config";
import reactHooks from "eslint-plugin-react-hooks";
import tseslint from "typescript-eslint";

// Lints what tsconfig.json type-checks. The rules are syntactic only: tsc already does the
// type analysis, and a type-aware lint would check the whole program a second time.
export default defineConfig(
  globalIgnores(["dist/", "e2e/"]),
  {
    files: ["src/**/*.{ts,tsx}", "vite.config.ts"],
    extends: [js.configs.recommended, tseslint.configs.recommended, reactHooks.configs.flat.recommended],
    linterOptions: { reportUnusedDisableDirectives: "error" },
  },
);
