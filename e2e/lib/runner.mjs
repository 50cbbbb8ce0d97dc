// A tiny test runner: test(name, fn) registers, run() runs them in order and prints one line
// per test and a closing line "N passed, N skipped, N failed". A test that cannot run here calls
// skip(reason): it is reported as skipped, not as passed.
const tests = [];

export function test(name, fn) {
  tests.push({ name, fn });
}

export class AssertionError extends Error {}

class Skipped extends Error {}

/** Ends the running test as skipped, with the reason it could not run on this machine. */
export function skip(reason) {
  throw new Skipped(reason);
}

// JSON with object members sorted, so equal values compare equal whatever their member order.
function canonical(value) {
  if (Array.isArray(value)) return `[${value.map(canonical).join(",")}]`;
  if (value && typeof value === "object")
    return `{${Object.keys(value).sort().map((k) => `${JSON.stringify(k)}:${canonical(value[k])}`).join(",")}}`;
  return JSON.stringify(value) ?? "undefined";
}

export function assertEqual(actual, expected, what = "value") {
  const a = canonical(actual);
  const e = canonical(expected);
  if (a !== e) throw new AssertionError(`${what}: expected ${e}, got ${a}`);
}

export function assert(condition, message) {
  if (!condition) throw new AssertionError(message);
}

export async function run({ filter } = {}) {
  let passed = 0;
  let skipped = 0;
  let failed = 0;
  for (const { name, fn } of tests) {
    if (filter && !name.includes(filter)) continue;
    const started = Date.now();
    try {
      await fn();
      passed++;
      console.log(`ok   ${name} (${Date.now() - started} ms)`);
    } catch (error) {
      if (error instanceof Skipped) {
        skipped++;
        console.log(`skip ${name}: ${error.message}`);
        continue;
      }
      failed++;
      console.log(`FAIL ${name}\n     ${String(error?.stack ?? error).replace(/\n/g, "\n     ")}`);
    }
  }
  console.log(`${passed} passed, ${skipped} skipped, ${failed} failed`);
  return failed === 0;
}
