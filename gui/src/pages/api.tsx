// The API reference: the server's own description of its API (/api/v1/openapi.json), drawn by the
// renderer the console serves itself (vendor/swagger-ui), loaded when the page is first opened.
// Read only: requests are not sent from here.
import { useEffect, useRef, useState } from "preact/hooks";
import { displayh1 } from "../bsutil";

type Renderer = (options: Record<string, unknown>) => unknown;
declare global {
  interface Window {
    SwaggerUIBundle?: Renderer;
  }
}

let loading: Promise<Renderer> | null = null;

// The renderer fetches rather than use XMLHttpRequest, whose requests csrf.js extends: its request
// carries the login's CSRF token itself.
function csrfToken(): string {
  const found = document.cookie.split("; ").find((c) => c.startsWith("pernu-csrf-token="));
  return found ? decodeURIComponent(found.slice("pernu-csrf-token=".length)) : "";
}

// The renderer's script and style, added to the document once.
function loadRenderer(): Promise<Renderer> {
  loading ??= new Promise((resolve, reject) => {
    const style = document.createElement("link");
    style.rel = "stylesheet";
    style.href = "vendor/swagger-ui/swagger-ui.css";
    document.head.appendChild(style);
    const script = document.createElement("script");
    script.src = "vendor/swagger-ui/swagger-ui-bundle.js";
    script.onload = () => (window.SwaggerUIBundle ? resolve(window.SwaggerUIBundle) : reject(new Error("no renderer")));
    script.onerror = () => {
      loading = null;
      reject(new Error("the renderer did not load"));
    };
    document.head.appendChild(script);
  });
  return loading;
}

export function ApiPage() {
  const target = useRef<HTMLDivElement>(null);
  const [error, setError] = useState("");
  useEffect(() => {
    let live = true;
    loadRenderer().then(
      (render) => {
        if (!live || !target.current) return;
        render({
          url: "api/v1/openapi.json",
          domNode: target.current,
          supportedSubmitMethods: [],
          deepLinking: false,
          requestInterceptor: (request: { headers: Record<string, string> }) => {
            request.headers["X-CSRF-Token"] = csrfToken();
            return request;
          },
        });
      },
      (e: Error) => live && setError(e.message),
    );
    return () => {
      live = false;
    };
  }, []);
  return (
    <>
      {displayh1("API Reference")}
      {error && (
        <div class="alert alert-danger" role="alert">
          The API reference could not be shown: {error}.
        </div>
      )}
      <div id="api-reference" ref={target} />
    </>
  );
}
