// JSON decoders: a required field must be present with the right type; an optional one becomes
// undefined when missing, null or of another type; a list fails as a whole if one element fails.

export type Decoded<T> = { ok: true; value: T } | { ok: false; error: string };
export type Decoder<T> = (value: unknown) => Decoded<T>;

const success = <T>(value: T): Decoded<T> => ({ ok: true, value });
const failure = <T>(error: string): Decoded<T> => ({ ok: false, error });

export const string: Decoder<string> = (v) => (typeof v === "string" ? success(v) : failure("expecting a string"));
export const integer: Decoder<number> = (v) =>
  typeof v === "number" && Number.isInteger(v) ? success(v) : failure("expecting an integer");
export const number: Decoder<number> = (v) =>
  typeof v === "number" && Number.isFinite(v) ? success(v) : failure("expecting a number");
export const bool: Decoder<boolean> = (v) => (typeof v === "boolean" ? success(v) : failure("expecting a bool"));

export function list<T>(element: Decoder<T>): Decoder<T[]> {
  return (v) => {
    if (!Array.isArray(v)) return failure("expecting a list");
    const out: T[] = [];
    for (let i = 0; i < v.length; i++) {
      const decoded = element(v[i]);
      if (!decoded.ok) return failure(`element ${i}: ${decoded.error}`);
      out.push(decoded.value);
    }
    return success(out);
  };
}

type Fields = Record<string, Decoder<unknown>>;
type Values<F extends Fields> = { [K in keyof F]: F[K] extends Decoder<infer T> ? T : never };

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

// A member the server leaves out when it is empty (zero, ""): absent, it is `fallback`.
const defaulted = new WeakSet<Decoder<unknown>>();
export function orDefault<T>(decoder: Decoder<T>, fallback: T): Decoder<T> {
  const d: Decoder<T> = (v) => (v === undefined ? success(fallback) : decoder(v));
  defaulted.add(d as Decoder<unknown>);
  return d;
}

// The member names a record decoder takes, for checking them against the API's description; one
// with a default counts as optional.
export type Shape = { required: string[]; optional: string[] };
const shapes = new WeakMap<Decoder<unknown>, Shape>();
export const shapeOf = (decoder: Decoder<unknown>): Shape | undefined => shapes.get(decoder);

// An object with the required fields and, where present and well-typed, the optional ones.
export function record<R extends Fields, O extends Fields = Record<never, never>>(
  required: R,
  optional?: O,
): Decoder<Values<R> & Partial<Values<O>>> {
  // The fields are listed once, not for every record: lists of thousands decode through here.
  const requiredFields = Object.entries(required);
  const optionalFields = Object.entries(optional ?? {});
  const decoder: Decoder<Values<R> & Partial<Values<O>>> = (v) => {
    if (!isObject(v)) return failure("expecting an object");
    const out: Record<string, unknown> = {};
    for (const [key, decode] of requiredFields) {
      const decoded = decode(v[key]);
      if (!decoded.ok) return failure(`field "${key}": ${decoded.error}`);
      out[key] = decoded.value;
    }
    for (const [key, decode] of optionalFields) {
      const decoded = decode(v[key]);
      if (decoded.ok) out[key] = decoded.value;
    }
    return success(out as Values<R> & Partial<Values<O>>);
  };
  shapes.set(decoder, {
    required: requiredFields.filter(([, d]) => !defaulted.has(d)).map(([key]) => key),
    optional: [...requiredFields.filter(([, d]) => defaulted.has(d)), ...optionalFields].map(([key]) => key),
  });
  return decoder;
}

// A JSON object of any members, kept as it is.
export const anyObject: Decoder<Record<string, unknown>> = (v) =>
    isObject(v) ? success(v as Record<string, unknown>) : failure('expecting an object');

// Any JSON value, told apart as the decoder tries them: string, integer, other number, bool,
// array, object (keys sorted), null.
export type AnyValue =
  | { kind: "string"; value: string }
  | { kind: "integer"; value: number }
  | { kind: "number"; value: number }
  | { kind: "bool"; value: boolean }
  | { kind: "array"; items: AnyValue[] }
  | { kind: "object"; entries: [string, AnyValue][] }
  | { kind: "null" };

export const anyValue: Decoder<AnyValue> = (v) => {
  if (typeof v === "string") return success({ kind: "string", value: v });
  if (typeof v === "number") return success(Number.isInteger(v) ? { kind: "integer", value: v } : { kind: "number", value: v });
  if (typeof v === "boolean") return success({ kind: "bool", value: v });
  if (Array.isArray(v)) {
    const items = list(anyValue)(v);
    return items.ok ? success({ kind: "array", items: items.value }) : items;
  }
  if (isObject(v)) {
    const entries: [string, AnyValue][] = [];
    for (const key of Object.keys(v).sort()) {
      const decoded = anyValue(v[key]);
      if (!decoded.ok) return decoded;
      entries.push([key, decoded.value]);
    }
    return success({ kind: "object", entries });
  }
  if (v === null) return success({ kind: "null" });
  return failure("expecting a JSON value");
};

// The JSON text decoded, or a failure when it is not JSON.
export function decodeText<T>(decoder: Decoder<T>, text: string): Decoded<T> {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return failure("not JSON");
  }
  return decoder(parsed);
}
