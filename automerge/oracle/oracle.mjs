// Test oracle for the document library: writes fixture documents with the reference
// implementation and reports what it sees in a file, as JSON on standard output.
//
//   node oracle.mjs fixtures DIR          write every scenario below DIR
//   node oracle.mjs inspect FILE...       heads, changes and tree of saved files
//   node oracle.mjs decode FILE...        decoded header and ops of change chunks
//   node oracle.mjs forks FILE            the tree at the heads after each change prefix
//   node oracle.mjs bench N               timings of load, save, clone and a one-paper edit
//   node oracle.mjs sync-fixtures DIR     the starting documents of every sync case below DIR
//   node oracle.mjs sync-peer PLAN        one side of sync sessions over frames on stdin/stdout
//   node oracle.mjs sync-bench N          an N-paper library synced to an empty peer, in memory
//   node oracle.mjs textdiff FILE         updateText and diff for each text pair in FILE
//   node oracle.mjs missing-deps FILE     missing dependencies after applying chunks one by one
//   node oracle.mjs text-bench FILE       updateText timings for the text pairs in FILE
import * as A from '@automerge/automerge';
import fs from 'node:fs';
import path from 'node:path';

const hex = (b) => Buffer.from(b).toString('hex');
const S = (s) => new A.ImmutableString(s);
const actor = (c) => c.repeat(32);

function scalarJson(datatype, value) {
  switch (datatype) {
    case 'null': return { kind: 'null' };
    case 'boolean': return { kind: 'bool', value };
    case 'uint': return { kind: 'uint', value: String(value) };
    case 'int': return { kind: 'int', value: String(value) };
    case 'f64': return { kind: 'f64', value };
    case 'str': return { kind: 'str', value };
    case 'bytes': return { kind: 'bytes', value: hex(value) };
    case 'counter': return { kind: 'counter', value: String(value) };
    case 'timestamp': return { kind: 'timestamp', value: String(value instanceof Date ? value.getTime() : value) };
    default: return { kind: 'unknown', value: String(value) };
  }
}

// The tree with every conflicting value; objects are listed once, iteratively.
function tree(be, heads) {
  const objects = {};
  const todo = [['_root', 'map']];
  const at = heads ? [heads] : [];
  while (todo.length) {
    const [id, type] = todo.pop();
    if (objects[id]) continue;
    const o = { type };
    const values = (prop) => (be.getAll(id, prop, ...at) || []).map((v) => {
      if (['map', 'list', 'text', 'table'].includes(v[0])) {
        todo.push([v[1], v[0]]);
        return { kind: v[0], id: v[1] };
      }
      return { ...scalarJson(v[0], v[1]), id: v[2] };
    });
    // The reference cannot list a table's keys, so tables are compared by kind and id only.
    if (type === 'table') {
      // nothing
    } else if (type === 'map') {
      o.entries = {};
      for (const k of be.keys(id, ...at)) o.entries[k] = values(k);
    } else if (type === 'list') {
      o.items = [];
      const n = be.length(id, ...at);
      for (let i = 0; i < n; i++) o.items.push(values(i));
    } else {
      o.text = be.text(id, ...at);
      o.length = [...o.text].length;
    }
    objects[id] = o;
  }
  return objects;
}

function changesJson(doc) {
  return A.getAllChanges(doc).map((c) => {
    const d = A.decodeChange(c);
    return { hash: d.hash, actor: d.actor, seq: d.seq, startOp: d.startOp, time: d.time,
             message: d.message ?? null, deps: d.deps };
  });
}

function inspect(doc) {
  const be = A.getBackend(doc);
  let verified = true;
  try { be.saveAndVerify(); } catch (e) { verified = String(e.message || e); }
  return { heads: A.getHeads(doc).slice().sort(), changes: changesJson(doc), objects: tree(be),
           verified };
}

function writeScenario(dir, name, doc) {
  const d = path.join(dir, name);
  fs.mkdirSync(path.join(d, 'changes'), { recursive: true });
  fs.writeFileSync(path.join(d, 'save.automerge'), A.save(doc));
  fs.writeFileSync(path.join(d, 'uncompressed.automerge'), A.getBackend(doc).saveNoCompress());
  A.getAllChanges(doc).forEach((c, i) => {
    fs.writeFileSync(path.join(d, 'changes', String(i).padStart(4, '0') + '.bin'), c);
  });
  fs.writeFileSync(path.join(d, 'inspect.json'), JSON.stringify(inspect(doc), null, 1));
}

function paper(i) {
  return { source_id: S('arxiv:' + (2400 + i) + '.' + String(i).padStart(5, '0')), version: 1,
           published: i % 3 ? S('2024-01-' + String(1 + (i % 28)).padStart(2, '0')) : null,
           title: S('On the structure of problem ' + i), summary: S('We study case ' + i + '.'),
           authors: [S('Ada ' + i), S('Grace ' + (i * 7))], tags: [S('t' + (i % 5))],
           pdf_blob: null, author_orcids: [null, S('0000-0001-' + i)] };
}

function library(n) {
  let d = A.init({ actor: actor('b') });
  return A.change(d, { time: 1 }, (x) => {
    x.share_id = S('library'); x.name = S('Library'); x.description = S(''); x.color = null;
    x.tags = []; x.papers = []; for (let i = 0; i < n; i++) x.papers.push(paper(i));
    x.notes = []; x.annotations = [];
  });
}

function project() {
  let d = A.init({ actor: actor('a') });
  d = A.change(d, { time: 1700000000 }, (x) => {
    x.share_id = S('7d5c1f0e-2b7a-4f1e-9d53-0c2b8f6e4a11'); x.name = S('Reading group');
    x.description = S(''); x.color = 5; x.tags = [S('ml'), S('theory')];
    x.papers = [paper(1), paper(2), paper(3)];
    x.notes = [{ uuid: S('n1'), paper_source_id: null, title: S('Plan'), body: S('Read all'),
                 created_at: S('2024-01-02 10:00:00'), updated_at: null }];
    x.annotations = [];
    x.member_meta = [{ member_id: S('ab'.repeat(32)), name: null, invited_at: S('2024-01-01T00:00:00+00:00') }];
  });
  d = A.change(d, { time: 1700000100, message: 'edit' }, (x) => {
    x.papers[1].title = S('Renamed');
    x.papers.deleteAt(0);
    x.tags.insertAt(1, S('graphs'));
    x.color = null;
    x['ünïcødé ключ'] = S('значение 😀');
  });
  d = A.change(d, { time: 1700000200 }, (x) => { x.papers.push(paper(4)); delete x.member_meta; });
  return d;
}

function threeActors() {
  let a = A.init({ actor: actor('a') });
  a = A.change(a, { time: 10 }, (x) => { x.k = S('base'); x.list = [S('x'), S('y')]; x.gone = 1; });
  let b = A.clone(a, { actor: actor('b') });
  let c = A.clone(a, { actor: actor('c') });
  a = A.change(a, { time: 11 }, (x) => { x.k = S('from a'); x.list.insertAt(1, S('a1'), S('a2')); delete x.gone; });
  b = A.change(b, { time: 12 }, (x) => { x.k = S('from b'); x.list.insertAt(1, S('b1')); x.gone = 2; });
  c = A.change(c, { time: 13, message: 'c' }, (x) => { x.k = 3; x.list.insertAt(1, S('c1')); x.list.deleteAt(0); x.m = { deep: { deeper: [1, 2] } }; });
  a = A.merge(a, b); a = A.merge(a, c);
  a = A.change(a, { time: 14 }, (x) => { x.list.insertAt(0, S('head')); });
  b = A.merge(b, a);
  b = A.change(b, { time: 15 }, (x) => { x.after = S('merge'); });
  return A.merge(a, b);
}

function kinds() {
  let d = A.init({ actor: actor('d') });
  d = A.change(d, { time: 100 }, (x) => {
    x.f = 1.5; x.neg = -3; x.big = 123456789012; x.t = new Date(1234);
    x.by = new Uint8Array([0, 255, 7]); x.yes = true; x.no = false; x.c = new A.Counter(10); x.nil = null;
  });
  const be = A.getBackend(d);
  be.put('_root', 'u', 7, 'uint');
  be.put('_root', 'umax', 9007199254740991, 'uint');
  be.put('_root', 'f2', 0.1, 'f64');
  const t = be.putObject('_root', 'txt', '');
  be.splice(t, 0, 0, 'héllo wörld 😀');
  be.mark(t, { start: 1, end: 5, expand: 'both' }, 'bold', true);
  be.splice(t, 2, 1, '');
  be.commit('kinds', 101);
  let e = A.clone(A.load(be.save()), { actor: actor('e') });
  const be2 = A.getBackend(e);
  be2.increment('_root', 'c', 5);
  be2.increment('_root', 'c', -2);
  be2.commit(null, 102);
  const tab = A.encodeChange({ actor: actor('f'), seq: 1, startOp: 50, time: 103, message: null,
    deps: A.getHeads(e), ops: [{ action: 'makeTable', obj: '_root', key: 'tab', pred: [] }] });
  [e] = A.applyChanges(e, [tab]);
  return e;
}

function many() {
  let d = A.init({ actor: actor('1') });
  d = A.change(d, { time: 1000 }, (x) => {
    x.share_id = S('library'); x.name = S('Library'); x.description = S(''); x.color = null; x.tags = [];
    x.papers = []; for (let i = 0; i < 320; i++) x.papers.push(paper(i));
    x.notes = []; x.annotations = [];
  });
  let b = A.clone(d, { actor: actor('2') });
  b = A.change(b, { time: 1001 }, (x) => { for (let i = 0; i < 320; i += 7) x.papers[i].title = S('Edited ' + i); });
  d = A.change(d, { time: 1002 }, (x) => { for (let i = 300; i > 250; i -= 3) x.papers.deleteAt(i); });
  return A.merge(d, b);
}

function messages() {
  let d = A.init({ actor: actor('9') });
  d = A.change(d, { time: -5, message: 'négatif' }, (x) => { x.a = 1; });
  d = A.change(d, { time: 0, message: '' }, (x) => { x.a = 2; });
  d = A.change(d, { time: 1700000000123 }, (x) => { x.a = 3; });
  d = A.emptyChange(d, { time: 7, message: 'empty' });
  return d;
}


// ---- sync ----

// Frames: an 8-byte little-endian length, then the body; an empty body means "no message".
function readExactly(n) {
  const buf = Buffer.alloc(n);
  let got = 0;
  while (got < n) {
    const k = fs.readSync(0, buf, got, n - got, null);
    if (k === 0) throw new Error('peer closed the stream');
    got += k;
  }
  return buf;
}
function readFrame() {
  const len = Number(readExactly(8).readBigUInt64LE(0));
  return len === 0 ? null : readExactly(len);
}
function writeAll(buf) {
  let off = 0;
  while (off < buf.length) off += fs.writeSync(1, buf, off, buf.length - off);
}
function writeFrame(body) {
  const len = Buffer.alloc(8);
  len.writeBigUInt64LE(BigInt(body ? body.length : 0));
  writeAll(len);
  if (body && body.length) writeAll(Buffer.from(body));
}

// The session loop both sides of a plain share run: the initiator speaks first in every round;
// a round in which neither side had a message ends the session on both sides.
function syncSession(doc, state, speaksFirst) {
  for (let rounds = 1; rounds <= 10000; rounds++) {
    if (speaksFirst) {
      let mine;
      [state, mine] = A.generateSyncMessage(doc, state);
      writeFrame(mine);
      const theirs = readFrame();
      if (theirs) [doc, state] = A.receiveSyncMessage(doc, state, theirs);
      else if (!mine) return { doc, state, rounds };
    } else {
      const theirs = readFrame();
      if (theirs) [doc, state] = A.receiveSyncMessage(doc, state, theirs);
      let mine;
      [state, mine] = A.generateSyncMessage(doc, state);
      writeFrame(mine);
      if (!theirs && !mine) return { doc, state, rounds };
    }
  }
  throw new Error('sync did not converge within 10000 rounds');
}

// PLAN: {doc: file or null, speaks_first, out, sessions: [{apply: [change files], fresh}]}.
// A session that is not fresh keeps the sync state of the one before it.
function syncPeer(planFile) {
  const plan = JSON.parse(fs.readFileSync(planFile, 'utf8'));
  let doc = plan.doc ? A.load(fs.readFileSync(plan.doc)) : A.init();
  let state = A.initSyncState();
  const sessions = [];
  for (const s of plan.sessions) {
    if (s.apply && s.apply.length) [doc] = A.applyChanges(doc, s.apply.map((f) => fs.readFileSync(f)));
    if (s.fresh) state = A.initSyncState();
    const r = syncSession(doc, state, plan.speaks_first);
    doc = r.doc; state = r.state;
    sessions.push({ rounds: r.rounds, heads: A.getHeads(doc).slice().sort() });
  }
  fs.writeFileSync(plan.out, JSON.stringify({ sessions }));
}

function smallChanges(d, n, tag, t0) {
  for (let i = 0; i < n; i++) {
    d = A.change(d, { time: t0 + i }, (x) => { x['k' + (i % 40)] = t0 + i; if (i % 9 === 0) x[tag + i] = S(tag); });
  }
  return d;
}

// `base` with `n` concurrent branches of `len` small changes each, every branch by an actor
// of its own numbered from `first`.
function branches(base, n, len, first) {
  const changes = [];
  for (let i = 0; i < n; i++) {
    let f = A.clone(base, { actor: (first + i).toString(16).padStart(32, '0') });
    for (let k = 0; k < len; k++) {
      f = A.change(f, { time: first + i }, (x) => { x['c' + (i % 30)] = len * i + k; });
      changes.push(A.getLastLocalChange(f));
    }
  }
  return A.applyChanges(A.clone(base), changes)[0];
}

function writeExtra(dir, name, before, after) {
  fs.mkdirSync(path.join(dir, name), { recursive: true });
  const have = new Set(A.getAllChanges(before).map((c) => A.decodeChange(c).hash));
  A.getAllChanges(after).filter((c) => !have.has(A.decodeChange(c).hash)).forEach((c, i) => {
    fs.writeFileSync(path.join(dir, name, String(i).padStart(4, '0') + '.bin'), c);
  });
}

// Each case: a.automerge and b.automerge to start from; the restart case also has the changes
// each side makes between its two sessions.
function syncFixtures(dir) {
  const write = (name, a, b) => {
    const d = path.join(dir, name);
    fs.mkdirSync(d, { recursive: true });
    fs.writeFileSync(path.join(d, 'a.automerge'), A.save(a));
    fs.writeFileSync(path.join(d, 'b.automerge'), A.save(b));
    return d;
  };
  write('empty_to_full', A.merge(project(), kinds()), A.init());

  let base = smallChanges(A.init({ actor: actor('a') }), 5, 'base', 1);
  let a = smallChanges(A.clone(base), 20, 'a', 100);
  let b = smallChanges(A.clone(base, { actor: actor('b') }), 15, 'b', 200);
  b = A.change(b, { time: 300 }, (x) => { x.list = [S('one'), S('two')]; });
  write('diverged', a, b);

  const same = smallChanges(A.init({ actor: actor('c') }), 12, 'same', 1);
  write('identical', same, A.clone(same, { actor: actor('d') }));

  base = smallChanges(A.init({ actor: actor('e') }), 10, 'base', 1);
  write('thousand', smallChanges(A.clone(base), 1000, 'many', 1000), A.clone(base, { actor: actor('f') }));
  // A thousand small changes on 500 concurrent branches of two: a branch whose first change is
  // a false positive of the peer's filter is held back until the peer asks for it by hash.
  write('thousand_concurrent', branches(base, 500, 2, 1000), A.clone(base, { actor: actor('f') }));
  // Branches of three on a long shared history, so that the changes go one by one rather than
  // as a whole document: a false positive in the middle of a branch is sent along with the
  // change before it, one at its start is asked for in a further round.
  base = smallChanges(A.init({ actor: actor('e') }), 3000, 'long', 1);
  write('concurrent_on_long_history', branches(base, 300, 3, 5000), A.clone(base, { actor: actor('f') }));

  a = smallChanges(A.init({ actor: actor('1') }), 10, 'first', 1);
  const d = write('restart', a, A.init({ actor: actor('2') }));
  const synced = A.clone(a, { actor: actor('2') });
  writeExtra(d, 'a_extra', a, smallChanges(A.clone(a), 5, 'later', 500));
  writeExtra(d, 'b_extra', synced, smallChanges(A.clone(synced), 3, 'other', 600));
}

function syncBench(n) {
  const bytes = A.save(library(n));
  const t0 = process.hrtime.bigint();
  let a = A.load(bytes);
  let b = A.init();
  let sa = A.initSyncState(), sb = A.initSyncState();
  let rounds = 0, sent = 0, messages = 0;
  for (;;) {
    rounds++;
    let m1, m2;
    [sa, m1] = A.generateSyncMessage(a, sa);
    if (m1) { sent += m1.length; messages++; [b, sb] = A.receiveSyncMessage(b, sb, m1); }
    [sb, m2] = A.generateSyncMessage(b, sb);
    if (m2) { sent += m2.length; messages++; [a, sa] = A.receiveSyncMessage(a, sa, m2); }
    if (!m1 && !m2) break;
  }
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  const equal = JSON.stringify(A.getHeads(a).sort()) === JSON.stringify(A.getHeads(b).sort());
  return { rounds, bytes: sent, messages, ms, equal };
}

// ---- text ----

// The reference counts text positions in UTF-16 units; these are Unicode scalar values.
function scalarPatches(from, patches) {
  let s = from;
  const out = [];
  for (const p of patches) {
    if (p.path.length !== 2 || p.path[0] !== 'text') continue;
    const i = p.path[1];
    const index = [...s.slice(0, i)].length;
    if (p.action === 'splice') {
      out.push({ action: 'splice', index, text: p.value });
      s = s.slice(0, i) + p.value + s.slice(i);
    } else if (p.action === 'del') {
      const n = p.length ?? 1;
      out.push({ action: 'del', index, length: [...s.slice(i, i + n)].length });
      s = s.slice(0, i) + s.slice(i + n);
    } else {
      out.push({ action: p.action });
    }
  }
  return out;
}

function textDiff(pair) {
  let d = A.init({ actor: actor('7') });
  d = A.change(d, { time: 1 }, (x) => { x.text = ''; });
  d = A.change(d, { time: 2 }, (x) => { A.updateText(x, ['text'], pair.from); });
  const before = A.getHeads(d);
  d = A.change(d, { time: 3 }, (x) => { A.updateText(x, ['text'], pair.to); });
  const after = A.getHeads(d);
  return { patches: scalarPatches(pair.from, A.diff(d, before, after)), text: d.text };
}

function textBench(pairs) {
  return pairs.map((pair) => {
    let d = A.init({ actor: actor('7') });
    d = A.change(d, { time: 1 }, (x) => { x.text = ''; });
    const t0 = process.hrtime.bigint();
    d = A.change(d, { time: 2 }, (x) => { A.updateText(x, ['text'], pair.from); });
    const t1 = process.hrtime.bigint();
    d = A.change(d, { time: 3 }, (x) => { A.updateText(x, ['text'], pair.to); });
    const t2 = process.hrtime.bigint();
    return { set_ms: Number(t1 - t0) / 1e6, update_ms: Number(t2 - t1) / 1e6, equal: d.text === pair.to };
  });
}

// FILE: chunk files in the order to apply them, one per call; after each, the missing deps
// for no heads and for the hashes of every chunk given so far.
function missingDeps(files) {
  let d = A.init();
  const asked = [];
  return files.map((f) => {
    const bytes = fs.readFileSync(f);
    asked.push(A.decodeChange(bytes).hash);
    [d] = A.applyChanges(d, [bytes]);
    return { none: A.getMissingDeps(d, []), asked: A.getMissingDeps(d, asked.slice()) };
  });
}

const [cmd, ...args] = process.argv.slice(2);
const out = (v) => process.stdout.write(JSON.stringify(v, (k, x) => (typeof x === 'bigint' ? String(x) : x)) + '\n');

if (cmd === 'fixtures') {
  const dir = args[0];
  writeScenario(dir, 'project', project());
  writeScenario(dir, 'three_actors', threeActors());
  writeScenario(dir, 'kinds', kinds());
  writeScenario(dir, 'many', many());
  writeScenario(dir, 'messages', messages());
  out({ ok: true });
} else if (cmd === 'inspect') {
  out(args.map((f) => inspect(A.load(fs.readFileSync(f)))));
} else if (cmd === 'decode') {
  out(args.map((f) => A.decodeChange(fs.readFileSync(f))));
} else if (cmd === 'forks') {
  const doc = A.load(fs.readFileSync(args[0]));
  const be = A.getBackend(doc);
  const all = A.getAllChanges(doc);
  const result = [];
  let prefix = A.init();
  for (const c of all) {
    [prefix] = A.applyChanges(prefix, [c]);
    const heads = A.getHeads(prefix).slice().sort();
    result.push({ heads, objects: tree(be, heads) });
  }
  out(result);
} else if (cmd === 'bench') {
  const n = Number(args[0]);
  const reps = Number(args[1] || 3);
  const bytes = A.save(library(n));
  const time = (f) => { const t0 = process.hrtime.bigint(); for (let i = 0; i < reps; i++) f(); return Number(process.hrtime.bigint() - t0) / 1e6 / reps; };
  const loaded = A.load(bytes);
  const r = {
    bytes: bytes.length,
    load_ms: time(() => A.load(bytes)),
    save_ms: time(() => A.save(loaded)),
    clone_ms: time(() => A.clone(loaded)),
    reconcile_save_ms: time(() => {
      const be = A.getBackend(loaded);
      const papers = be.get('_root', 'papers');
      const p = be.get(papers, Math.floor(n / 2));
      be.put(p, 'title', 'Changed ' + Math.random(), 'str');
      be.commit(null, 2);
      be.save();
    }),
  };
  out(r);
} else if (cmd === 'sync-fixtures') {
  syncFixtures(args[0]);
  out({ ok: true });
} else if (cmd === 'sync-peer') {
  syncPeer(args[0]);
} else if (cmd === 'sync-bench') {
  out(syncBench(Number(args[0])));
} else if (cmd === 'textdiff') {
  out(JSON.parse(fs.readFileSync(args[0], 'utf8')).map(textDiff));
} else if (cmd === 'text-bench') {
  out(textBench(JSON.parse(fs.readFileSync(args[0], 'utf8'))));
} else if (cmd === 'missing-deps') {
  out(missingDeps(args));
} else {
  process.stderr.write('usage: oracle.mjs fixtures|inspect|decode|forks|bench|sync-fixtures|sync-peer|sync-bench|textdiff|text-bench|missing-deps ...\n');
  process.exit(2);
}
