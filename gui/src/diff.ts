// Line differences between two texts (Myers' algorithm), grouped into hunks with context lines.

export type DiffLine = { op: " " | "-" | "+"; text: string };

// Beyond this many differing lines the texts count as replaced whole: the search's memory grows
// with the square of the differences.
const maxDifferences = 2000;

export function lineDiff(a: readonly string[], b: readonly string[]): DiffLine[] {
  const n = a.length;
  const m = b.length;
  const offset = n + m + 1;
  const v = new Int32Array(2 * offset + 1);
  const trace: Int32Array[] = [];
  const down = (k: number, d: number, w: Int32Array) => k === -d || (k !== d && w[k - 1 + offset] < w[k + 1 + offset]);
  let found = false;
  for (let d = 0; d <= n + m && !found; d++) {
    if (d > maxDifferences) {
      return [...a.map((text) => ({ op: "-" as const, text })), ...b.map((text) => ({ op: "+" as const, text }))];
    }
    trace.push(v.slice());
    for (let k = -d; k <= d; k += 2) {
      let x = down(k, d, v) ? v[k + 1 + offset] : v[k - 1 + offset] + 1;
      let y = x - k;
      while (x < n && y < m && a[x] === b[y]) {
        x++;
        y++;
      }
      v[k + offset] = x;
      if (x >= n && y >= m) {
        found = true;
        break;
      }
    }
  }
  const out: DiffLine[] = [];
  let x = n;
  let y = m;
  for (let d = trace.length - 1; d >= 0; d--) {
    const w = trace[d];
    const k = x - y;
    const prevK = down(k, d, w) ? k + 1 : k - 1;
    const prevX = w[prevK + offset];
    const prevY = prevX - prevK;
    while (x > prevX && y > prevY) {
      out.push({ op: " ", text: a[--x] });
      y--;
    }
    if (d > 0) {
      if (x === prevX) out.push({ op: "+", text: b[--y] });
      else out.push({ op: "-", text: a[--x] });
    }
  }
  return out.reverse();
}

// The changed lines with up to `context` unchanged lines around them, one list per hunk.
export function hunks(lines: readonly DiffLine[], context = 2): DiffLine[][] {
  const keep = lines.map(() => false);
  lines.forEach((line, i) => {
    if (line.op === " ") return;
    for (let j = Math.max(0, i - context); j <= Math.min(lines.length - 1, i + context); j++) keep[j] = true;
  });
  const out: DiffLine[][] = [];
  let current: DiffLine[] | null = null;
  lines.forEach((line, i) => {
    if (!keep[i]) {
      current = null;
      return;
    }
    if (!current) out.push((current = []));
    current.push(line);
  });
  return out;
}
