// Test and benchmark peer for the shared-project document: the reference implementation
// (installed for automerge/oracle) writes project documents the way another device would.
//
//   node share_oracle.mjs kinds DIR     one project per foreign value kind, the kind in "name"
//   node share_oracle.mjs build N REPS  time to build and save an N-paper project tree
//   node share_oracle.mjs resave IN OUT load a document and save it again
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', '..', '..', 'automerge', 'oracle', 'package.json'));
const A = require('@automerge/automerge');
const S = (s) => new A.ImmutableString(s);

function base(x) {
  x.share_id = S('7d5c1f0e-2b7a-4f1e-9d53-0c2b8f6e4a11');
  x.description = S(''); x.color = null; x.tags = []; x.papers = []; x.notes = []; x.annotations = [];
}

// The paper map our writer produces, field by field.
function paper(i) {
  return { source_id: S('arxiv:' + (2400 + i) + '.' + String(i).padStart(5, '0')), version: 1,
           published: S('2024-01-' + String(1 + (i % 28)).padStart(2, '0')),
           title: S('On the structure of problem ' + i), summary: S('We study case ' + i + '.'),
           authors: [S('Ada ' + i), S('Grace ' + (i * 7))], tags: [S('t' + (i % 5))],
           pdf_blob: null, author_orcids: [null, S('0000-0001-' + i)] };
}

const [cmd, ...args] = process.argv.slice(2);
const out = (v) => process.stdout.write(JSON.stringify(v) + '\n');

if (cmd === 'kinds') {
  const dir = args[0];
  fs.mkdirSync(dir, { recursive: true });
  const kinds = {
    uint: (d) => { const be = A.getBackend(d); be.put('_root', 'name', 7, 'uint'); be.commit(null, 2); return d; },
    f64: (d) => A.change(d, { time: 2 }, (x) => { x.name = 1.5; }),
    counter: (d) => A.change(d, { time: 2 }, (x) => { x.name = new A.Counter(3); }),
    timestamp: (d) => A.change(d, { time: 2 }, (x) => { x.name = new Date(1234); }),
    bool: (d) => A.change(d, { time: 2 }, (x) => { x.name = true; }),
    bytes: (d) => A.change(d, { time: 2 }, (x) => { x.name = new Uint8Array([1, 2]); }),
    text: (d) => A.change(d, { time: 2 }, (x) => { x.name = 'a text object'; }),
  };
  for (const [k, f] of Object.entries(kinds)) {
    let d = A.init({ actor: 'ab'.repeat(16) });
    d = A.change(d, { time: 1 }, base);
    d = f(d);
    fs.writeFileSync(path.join(dir, k + '.automerge'), A.save(d));
  }
  out(Object.keys(kinds));
} else if (cmd === 'build') {
  const n = Number(args[0]);
  const reps = Number(args[1] || 3);
  let bytes = 0;
  const t0 = process.hrtime.bigint();
  for (let r = 0; r < reps; r++) {
    let d = A.init({ actor: 'cd'.repeat(16) });
    d = A.change(d, { time: 1 }, (x) => {
      base(x); x.name = S('Bench'); x.tags = [S('a'), S('b')];
      for (let i = 0; i < n; i++) x.papers.push(paper(i));
    });
    bytes = A.save(d).length;
  }
  out({ build_save_ms: Number(process.hrtime.bigint() - t0) / 1e6 / reps, bytes });
} else if (cmd === 'resave') {
  fs.writeFileSync(args[1], A.save(A.load(fs.readFileSync(args[0]))));
  out({ ok: true });
} else {
  process.stderr.write('usage: share_oracle.mjs kinds DIR | build N [REPS] | resave IN OUT\n');
  process.exit(2);
}
