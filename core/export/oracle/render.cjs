// Renders a bibliography from a CSL-JSON export with citeproc and checks that every item came
// out with its title and year. Usage: node render.cjs file.json; prints the entries, exit 0 when
// every item rendered.
const fs = require("fs");
const CSL = require("citeproc");

// Our own small style and locale: enough to exercise names, dates, titles and the container.
const style = `<?xml version="1.0" encoding="utf-8"?>
<style xmlns="http://purl.org/net/xbiblio/csl" class="in-text" version="1.0" default-locale="en-US">
  <info><title>norvex check</title><id>norvex-check</id><updated>2024-01-01T00:00:00+00:00</updated></info>
  <citation><layout><text variable="title"/></layout></citation>
  <bibliography>
    <layout suffix=".">
      <group delimiter=". ">
        <names variable="author"><name delimiter=", "/></names>
        <date variable="issued"><date-part name="year"/></date>
        <text variable="title"/>
        <text variable="container-title"/>
        <text variable="DOI" prefix="doi:"/>
      </group>
    </layout>
  </bibliography>
</style>`;
const locale = `<?xml version="1.0" encoding="utf-8"?>
<locale xmlns="http://purl.org/net/xbiblio/csl" version="1.0" xml:lang="en-US">
  <style-options punctuation-in-quote="false"/>
  <date form="text"><date-part name="year"/></date>
  <terms>
    <term name="and">and</term><term name="et-al">et al.</term>
    <term name="open-quote">“</term><term name="close-quote">”</term>
    <term name="open-inner-quote">‘</term><term name="close-inner-quote">’</term>
  </terms>
</locale>`;

// The engine keys items by "id", which the export takes from the source id and so may repeat
// (papers without one); the check gives each item a key of its own.
const items = JSON.parse(fs.readFileSync(process.argv[2], "utf8")).map((it, i) => ({ ...it, id: `item-${i}` }));
const byId = new Map(items.map((it) => [it.id, it]));
const sys = { retrieveLocale: () => locale, retrieveItem: (id) => byId.get(id) };
const engine = new CSL.Engine(sys, style);
engine.updateItems(items.map((it) => it.id));
const [meta, entries] = engine.makeBibliography();
// An item with nothing the style prints (no title, author, date, container or DOI) gives no entry.
const printable = items.filter((it) => it.title || it.author || it.issued || it["container-title"] || it.DOI);
let ok = entries.length === printable.length && meta.bibliography_errors.length === 0;
const text = entries.join("\n");
for (const it of items) {
  if (it.title && !text.includes(it.title.split(/["\n]/)[0].slice(0, 6))) {
    console.log(`missing title of ${it.id}`);
    ok = false;
  }
  const year = it.issued && it.issued["date-parts"][0][0];
  if (year && !text.includes(String(year))) {
    console.log(`missing year of ${it.id}`);
    ok = false;
  }
}
console.log(text);
process.exit(ok ? 0 : 1);
