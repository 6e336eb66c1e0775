// Decodes the JavaScript literals of the literal target's corpus with node's
// own parser: each line is "literal<TAB>hex of the expected UTF-8 text".
// Prints how many literals decode to another text (0 when all agree) and
// writes the first few of them to standard error.
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const lines = readFileSync(process.argv[2], 'utf8').split('\n').filter((l) => l.length > 0);
let wrong = 0;
for (const line of lines) {
  const tab = line.lastIndexOf('\t');
  const literal = line.slice(0, tab);
  const expected = Buffer.from(line.slice(tab + 1), 'hex').toString('utf8');
  let value;
  try {
    // A script of the literal alone, as in "window.__VL_PANEL_URL=<literal>;".
    value = vm.runInNewContext(`window = {}; window.__VL_PANEL_URL=${literal};\nwindow.__VL_PANEL_URL`);
  } catch (e) {
    value = e;
  }
  if (value !== expected) {
    if (++wrong <= 5) console.error(`js_literal_check: ${JSON.stringify(literal)} gave ${JSON.stringify(String(value))}`);
  }
}
if (lines.length === 0) {
  console.error('js_literal_check: no literals to check');
  process.exit(1);
}
console.log(wrong);
