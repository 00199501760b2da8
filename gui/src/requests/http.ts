// One same-origin request through XMLHttpRequest (whose send the CSRF script extends), without a
// time-out. Non-2xx answers (failing with the server's error text), network errors and, where JSON
// is expected, a body that does not decode (failing with the decoder's message) are failures.
import { decodeText } from "./decode";
import type { Decoded, Decoder } from "./decode";

export type Answer<T> = Decoded<T>;

// What to do when a request is refused for want of a session (401) once the console has started:
// set by the main application (the login page expects 401 for a wrong password).
let sessionEnded: (() => void) | null = null;
export function onSessionEnded(handler: (() => void) | null) {
  sessionEnded = handler;
}

function send(method: string, url: string, body?: string): Promise<Answer<string>> {
  return new Promise((resolve) => {
    const xhr = new XMLHttpRequest();
    xhr.open(method, url);
    if (body !== undefined) xhr.setRequestHeader("Content-Type", "application/json");
    xhr.onload = () => {
      if (xhr.status === 401 && sessionEnded) {
        // Once: several requests refused together must not start one navigation each (a later
        // one aborts the earlier).
        const ended = sessionEnded;
        sessionEnded = null;
        ended();
      }
      resolve(
        xhr.status >= 200 && xhr.status < 300
          ? { ok: true, value: xhr.responseText }
          : { ok: false, error: xhr.responseText },
      );
    };
    xhr.onerror = () => resolve({ ok: false, error: "Network Error" });
    xhr.send(body ?? null);
  });
}

// An answer that must be JSON decoding as the decoder says.
export async function expectJson<T>(decoder: Decoder<T>, method: string, url: string, body?: string): Promise<Answer<T>> {
  const answer = await send(method, url, body);
  return answer.ok ? decodeText(decoder, answer.value) : answer;
}

// An answer whose 2xx status is all that counts.
export async function expectAny(method: string, url: string, body?: string): Promise<Answer<null>> {
  const answer = await send(method, url, body);
  return answer.ok ? { ok: true, value: null } : answer;
}

// Any JSON at all, its content ignored.
export const ignored: Decoder<null> = () => ({ ok: true, value: null });
