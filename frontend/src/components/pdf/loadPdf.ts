// The previews read the whole PDF themselves and hand PDF.js the bytes, instead of giving it the
// address. When PDF.js fetches a document that fails at once (a server refusing a cross-origin
// read, the page's policy refusing the address, an error status from the proxy), its reader
// rejects a promise that nothing is listening to yet, and the page logs an uncaught error on
// every such failure; here the failure is ours to catch, show and retry.
//
// XMLHttpRequest, as PDF.js itself uses for addresses that are not http(s): the desktop shell
// serves PDFs on its own scheme, which fetch() does not reach everywhere.
import { useEffect, useState } from "react";

export class PdfLoadError extends Error {
  constructor(
    message: string,
    readonly status: number | null,
  ) {
    super(message);
    this.name = "PdfLoadError";
  }
}

const isHttp = (url: string) => /^https?:/i.test(new URL(url, window.location.href).protocol);

export function loadPdf(url: string, signal: AbortSignal): Promise<Blob> {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open("GET", url);
    xhr.responseType = "blob";
    const stop = () => xhr.abort();
    signal.addEventListener("abort", stop, { once: true });
    const done = () => signal.removeEventListener("abort", stop);
    xhr.onload = () => {
      done();
      // Other schemes answer without an HTTP status.
      const ok = (xhr.status >= 200 && xhr.status < 300) || (xhr.status === 0 && !isHttp(url));
      if (ok && xhr.response instanceof Blob && xhr.response.size > 0) resolve(xhr.response);
      else if (ok) reject(new PdfLoadError("The PDF is empty.", xhr.status));
      else reject(new PdfLoadError(`The server answered ${xhr.status}${xhr.statusText ? ` ${xhr.statusText}` : ""}.`, xhr.status));
    };
    xhr.onerror = () => {
      done();
      reject(new PdfLoadError("The PDF could not be reached.", null));
    };
    xhr.onabort = () => {
      done();
      reject(new DOMException("The load was cancelled.", "AbortError"));
    };
    if (signal.aborted) {
      done();
      reject(new DOMException("The load was cancelled.", "AbortError"));
      return;
    }
    xhr.send();
  });
}

export type PdfFile = { state: "loading" } | { state: "loaded"; blob: Blob } | { state: "failed"; error: Error };

// The PDF at `url`, read again whenever `attempt` changes; a load still under way when the
// address changes or the view goes is cancelled, and its outcome dropped.
export function usePdfFile(url: string, attempt: number): [PdfFile, (error: Error) => void] {
  const [file, setFile] = useState<{ key: string; value: PdfFile }>({ key: "", value: { state: "loading" } });
  const key = `${attempt}\n${url}`;
  useEffect(() => {
    // Until this load ends, the key of what is held differs and the file reads as loading.
    const abort = new AbortController();
    loadPdf(url, abort.signal).then(
      (blob) => setFile({ key, value: { state: "loaded", blob } }),
      (error: unknown) => {
        if (abort.signal.aborted) return;
        setFile({ key, value: { state: "failed", error: error instanceof Error ? error : new Error(String(error)) } });
      },
    );
    return () => abort.abort();
  }, [key, url]);
  const current = file.key === key ? file.value : { state: "loading" as const };
  return [current, (error) => setFile({ key, value: { state: "failed", error } })];
}
