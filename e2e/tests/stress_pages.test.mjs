// The page stress loop's short form: 20 visits on a small profile with two busy loops; every visit
// must show its page's content in time.
import { assertEqual, test } from "../lib/runner.mjs";
import { stressPages } from "../lib/stressPages.mjs";

test("stress pages: 20 visits under two busy loops, restarts, language switches, the AI panel and an editor, each page shown in time", async () => {
  const lines = [];
  const { failures } = await stressPages({ visits: 20, busy: 2, restartEvery: 6, scale: 0.05, log: (line) => lines.push(line) });
  if (failures.length) console.log(lines.join("\n"));
  assertEqual(failures.map((f) => `${f.name} (visit ${f.visit})`), [], "pages not shown within 10 s");
});
