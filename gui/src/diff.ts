// Line differences between two texts (Myers' algorithm in its linear-space form: the middle snake
// of each range splits it in two), grouped into hunks with context lines.

export type DiffLine = { op: " " | "-" | "+"; text: string };

// Beyond this many differing lines the texts count as replaced whole: the search's time grows with
// the lines times the differences.
const maxDifferences = 2000;

// A diagonal run of equal lines from (x, y) to (u, v) on a shortest path.
type Snake = { x: number; y: number; u: number; v: number };

class Differ {
  readonly out: DiffLine[] = [];
  // The furthest x reached on each diagonal, forward and backward; shared by every range (one
  // search at a time), so memory stays linear in the lines.
  private readonly forward: Int32Array;
  private readonly backward: Int32Array;
  private readonly offset: number;

  constructor(
    private readonly a: readonly string[],
    private readonly b: readonly string[],
  ) {
    this.offset = a.length + b.length + 2;
    this.forward = new Int32Array(2 * this.offset + 1);
    this.backward = new Int32Array(2 * this.offset + 1);
  }

  // The differences of a[aLo, aHi) and b[bLo, bHi); false when more than maxEdits are needed.
  diff(aLo: number, aHi: number, bLo: number, bHi: number, maxEdits = Infinity): boolean {
    const { a, b, out } = this;
    while (aLo < aHi && bLo < bHi && a[aLo] === b[bLo]) out.push({ op: " ", text: a[aLo++] }), bLo++;
    let common = 0;
    while (aLo < aHi - common && bLo < bHi - common && a[aHi - 1 - common] === b[bHi - 1 - common]) common++;
    aHi -= common;
    bHi -= common;
    if (aLo === aHi) {
      for (let j = bLo; j < bHi; j++) out.push({ op: "+", text: b[j] });
    } else if (bLo === bHi) {
      for (let i = aLo; i < aHi; i++) out.push({ op: "-", text: a[i] });
    } else {
      const snake = this.middleSnake(aLo, aHi, bLo, bHi, maxEdits);
      if (!snake) return false;
      this.diff(aLo, aLo + snake.x, bLo, bLo + snake.y);
      for (let i = snake.x; i < snake.u; i++) out.push({ op: " ", text: a[aLo + i] });
      this.diff(aLo + snake.u, aHi, bLo + snake.v, bHi);
    }
    for (let i = aHi; i < aHi + common; i++) out.push({ op: " ", text: a[i] });
    return true;
  }

  // Searches from both ends at once until the paths overlap; coordinates relative to the range,
  // the backward ones counted from its end.
  private middleSnake(aLo: number, aHi: number, bLo: number, bHi: number, maxEdits: number): Snake | null {
    const { a, b, forward: vf, backward: vb, offset: o } = this;
    const n = aHi - aLo;
    const m = bHi - bLo;
    const delta = n - m;
    const odd = (delta & 1) !== 0;
    const half = Math.ceil((n + m) / 2);
    vf[o + 1] = 0;
    vb[o + 1] = 0;
    for (let d = 0; d <= half; d++) {
      if (2 * d - 1 > maxEdits) return null;
      for (let k = -d; k <= d; k += 2) {
        let x = k === -d || (k !== d && vf[o + k - 1] < vf[o + k + 1]) ? vf[o + k + 1] : vf[o + k - 1] + 1;
        let y = x - k;
        const x0 = x;
        const y0 = y;
        while (x < n && y < m && a[aLo + x] === b[bLo + y]) x++, y++;
        vf[o + k] = x;
        const kb = delta - k;
        if (odd && kb >= -(d - 1) && kb <= d - 1 && x + vb[o + kb] >= n) return { x: x0, y: y0, u: x, v: y };
      }
      if (2 * d > maxEdits) return null;
      for (let kb = -d; kb <= d; kb += 2) {
        let x = kb === -d || (kb !== d && vb[o + kb - 1] < vb[o + kb + 1]) ? vb[o + kb + 1] : vb[o + kb - 1] + 1;
        let y = x - kb;
        const x0 = x;
        const y0 = y;
        while (x < n && y < m && a[aHi - 1 - x] === b[bHi - 1 - y]) x++, y++;
        vb[o + kb] = x;
        const k = delta - kb;
        if (!odd && k >= -d && k <= d && vf[o + k] + x >= n) return { x: n - x, y: m - y, u: n - x0, v: m - y0 };
      }
    }
    return null;  // never reached: the paths meet by half the total length
  }
}

export function lineDiff(a: readonly string[], b: readonly string[]): DiffLine[] {
  const differ = new Differ(a, b);
  if (differ.diff(0, a.length, 0, b.length, maxDifferences)) return differ.out;
  return [...a.map((text) => ({ op: "-" as const, text })), ...b.map((text) => ({ op: "+" as const, text }))];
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
