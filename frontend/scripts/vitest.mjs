// Runs Vitest's own command line on the Node this machine ships (20). Vitest 5 is written for
// Node 22 and calls three built-ins that 20 lacks, each only on some paths: Map.groupBy when the
// reporter lists a failed test (so a failure crashed the reporter and hid what failed),
// Object.groupBy when snapshots are written, Promise.withResolvers in watch mode. They are
// filled in here, with the standard behaviour, only where missing, before Vitest loads.

if (typeof Map.groupBy !== "function") {
  Object.defineProperty(Map, "groupBy", {
    configurable: true,
    writable: true,
    value: function groupBy(items, keyOf) {
      const groups = new Map();
      let i = 0;
      for (const item of items) {
        let key = keyOf(item, i++);
        if (Object.is(key, -0)) key = 0;
        const group = groups.get(key);
        if (group) group.push(item);
        else groups.set(key, [item]);
      }
      return groups;
    },
  });
}

if (typeof Object.groupBy !== "function") {
  Object.defineProperty(Object, "groupBy", {
    configurable: true,
    writable: true,
    value: function groupBy(items, keyOf) {
      const groups = Object.create(null);
      let i = 0;
      for (const item of items) {
        const k = keyOf(item, i++);
        const key = typeof k === "symbol" ? k : String(k);
        (groups[key] ??= []).push(item);
      }
      return groups;
    },
  });
}

if (typeof Promise.withResolvers !== "function") {
  Object.defineProperty(Promise, "withResolvers", {
    configurable: true,
    writable: true,
    value: function withResolvers() {
      let resolve, reject;
      const promise = new this((res, rej) => {
        resolve = res;
        reject = rej;
      });
      return { promise, resolve, reject };
    },
  });
}

// The package exports no entry for its command line; its own launcher is loaded by path.
await import(new URL("../node_modules/vitest/vitest.mjs", import.meta.url).href);
