// The terms screen: the box to tick, and the terms themselves in a dialog. Its own module, since
// a start after the first never shows it.
import { useId, useState } from "react";
import { Modal } from "../components/Modal";
import { Button } from "../components/ui";
import { TERMS_KEY, writeFlag } from "../lib/updates";
import { TERMS } from "./terms";

function TermsDocument() {
  return (
    <div style={{ background: "#fff", color: "#1a1a1a", fontFamily: "system-ui, sans-serif", lineHeight: 1.6, maxWidth: 800, margin: "0 auto", padding: "1.5rem", borderRadius: 8 }}>
      <h1 style={{ fontSize: "1.4em", fontWeight: 700 }}>{TERMS.title}</h1>
      <p style={{ color: "#555" }}>{TERMS.effective}</p>
      <p>{TERMS.intro}</p>
      {TERMS.articles.map((a, i) => (
        <section key={a.heading} style={{ marginTop: "1em" }}>
          <h2 style={{ fontWeight: 600 }}>
            {i + 1}. {a.heading}
          </h2>
          {a.items.map((item) => (
            <div key={item.lead}>
              <p>
                <strong>{item.lead}</strong> {item.text}
              </p>
              {item.list && (
                <ul style={{ listStyle: "disc", paddingLeft: "1.5em" }}>
                  {item.list.map((l) => (
                    <li key={l}>{l}</li>
                  ))}
                </ul>
              )}
            </div>
          ))}
        </section>
      ))}
    </div>
  );
}

export default function TermsScreen({ onAccept }: { onAccept: () => void }) {
  const [ticked, setTicked] = useState(false);
  const [reading, setReading] = useState(false);
  const box = useId();
  return (
    <div className="flex h-full items-center justify-center bg-bg p-4">
      <div className="nv-card w-full max-w-md border border-border bg-panel shadow-card">
        <h1 className="font-display text-2xl">Welcome to norVex</h1>
        <p className="mt-2 text-sm text-muted">Before you get started, please review and accept the Terms and Conditions.</p>
        <div className="mt-4 flex items-center gap-2 text-sm">
          <input id={box} type="checkbox" checked={ticked} onChange={(e) => setTicked(e.target.checked)} />
          <label htmlFor={box}>I have read and agree to the</label>
          <button type="button" className="-ml-1 text-accent underline" onClick={() => setReading(true)}>
            Terms and Conditions
          </button>
          <span className="-ml-2">.</span>
        </div>
        <Button
          className="mt-4 w-full"
          disabled={!ticked}
          onClick={() => {
            writeFlag(TERMS_KEY, "1");
            onAccept();
          }}
        >
          Continue
        </Button>
      </div>
      <Modal open={reading} onClose={() => setReading(false)} title="Terms and Conditions" size="2xl">
        <TermsDocument />
      </Modal>
    </div>
  );
}
