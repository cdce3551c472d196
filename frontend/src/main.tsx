import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { QueryClientProvider } from "@tanstack/react-query";
import { RouterProvider } from "react-router";
import "./index.css";
import { queryClient } from "./lib/queryClient";
import { firstSettingsQuery } from "./lib/settings";
import { applyTheme, useThemeStore } from "./stores/theme";
import { applyDensity, applyZoom, useUiStore } from "./stores/ui";
import { makeRouter, preloadPage } from "./routes";
import { TermsGate } from "./layout/TermsGate";
import { FirstFrameReport } from "./layout/FirstFrameReport";

// The stores rehydrate synchronously; paint the theme, zoom and density before the first frame.
const theme = useThemeStore.getState();
applyTheme(theme.preset, theme.mode, theme.overrides, theme.overrideAlphas);
const ui = useUiStore.getState();
applyZoom(ui.zoom);
applyDensity(ui.density);

// The first page's module loads while the settings are read; the frame renders once they are in.
preloadPage(window.location.pathname);
queryClient
  .prefetchQuery(firstSettingsQuery())
  .catch(() => undefined)
  .finally(() => {
    createRoot(document.getElementById("root")!).render(
      <StrictMode>
        <QueryClientProvider client={queryClient}>
          <TermsGate>
            <RouterProvider router={makeRouter()} />
          </TermsGate>
        </QueryClientProvider>
        <FirstFrameReport />
      </StrictMode>,
    );
  });
