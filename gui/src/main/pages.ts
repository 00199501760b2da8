// The main application's pages and their fragments. Device and folder IDs stay as they stand in
// the address (still percent-encoded); a template ID must be an integer.

// What the devices page shows, as its fragment keeps it: "#devices?q=nas&tags=a,b&sort=-lastSeen&page=2"
// (a sort key with "-" runs descending; an empty sort keeps the order received).
export type DevicesView = { q: string; tags: string[]; sort: string; page: number };
export const plainDevicesView: DevicesView = { q: "", tags: [], sort: "", page: 1 };

export function parseDevicesView(query: string): DevicesView {
  const params = new URLSearchParams(query);
  const page = Number(params.get("page") ?? "1");
  return {
    q: params.get("q") ?? "",
    tags: (params.get("tags") ?? "").split(",").filter((t) => t !== "").sort(),
    sort: params.get("sort") ?? "",
    page: Number.isInteger(page) && page >= 1 ? page : 1,
  };
}

export function devicesFragment(view: DevicesView): string {
  const params = new URLSearchParams();
  if (view.q) params.set("q", view.q);
  if (view.tags.length) params.set("tags", view.tags.join(","));
  if (view.sort) params.set("sort", view.sort);
  if (view.page > 1) params.set("page", String(view.page));
  const query = params.toString();
  return query ? `#devices?${query}` : "#devices";
}

export type Page =
  | { kind: "Dashboard" }
  | { kind: "Devices"; view: DevicesView }
  | { kind: "Device"; id: string }
  | { kind: "Folder"; id: string }
  | { kind: "Templates" }
  | { kind: "Template"; id: number }
  | { kind: "About" }
  | { kind: "User" }
  | { kind: "Activity" }
  | { kind: "Notifications" }
  | { kind: "Api" }
  | { kind: "NotFound" };

  export function parseFragment(hash: string): Page {
    const whole = hash.startsWith("#") ? hash.slice(1) : hash;
    const queryAt = whole.indexOf("?");
    const fragment = queryAt < 0 ? whole : whole.slice(0, queryAt);
    const query = queryAt < 0 ? "" : whole.slice(queryAt + 1);
    if (fragment === "devices") return {kind: "Devices", view: parseDevicesView(query)};
    if (query) return {kind: "NotFound"};
    const segments = fragment.split("/");
    const [first, second] = segments;
    if (segments.length === 1) {
      switch (first) {
        case "":
        case "dashboard":
          return {kind: "Dashboard"};
        case "templates":
          return {kind: "Templates"};
        case "about":
          return {kind: "About"};
        case "user":
          return {kind: "User"};
        case "activity":
          return { kind: "Activity" };
        case "notifications":
          return { kind: "Notifications" };
        case "api":
          return { kind: "Api" };
      }
    } else if (segments.length === 2) {
      if (first === "device") return {kind: "Device", id: second};
      if (first === "folder") return {kind: "Folder", id: second};
      if (first === "template" && /^-?[0-9]+$/.test(second)) return {kind: "Template", id: Number(second)};
    }
    return {kind: "NotFound"};
}

export function fragmentOf(page: Page): string {
  switch (page.kind) {
    case "Dashboard":
      return "#dashboard";
    case "Devices":
      return devicesFragment(page.view);
    case "Device":
      return `#device/${encodeURIComponent(page.id)}`;
    case "Folder":
      return `#folder/${encodeURIComponent(page.id)}`;
    case "Templates":
      return "#templates";
    case "Template":
      return `#template/${page.id}`;
    case "About":
      return "#about";
    case "User":
      return "#user";
    case "Activity":
      return "#activity";
    case "Notifications":
      return "#notifications";
    case "Api":
      return "#api";
    case "NotFound":
      return "#";
  }
}

// Links take a raw ID; the fragment carries it percent-encoded.
export const deviceLink = (id: string) => fragmentOf({ kind: "Device", id });
export const folderLink = (id: string) => fragmentOf({ kind: "Folder", id });

// The ID of a Device or Folder page as the page uses it: decoded, or as it stands when it is not
// a valid escape.
export function decodedId(raw: string): string {
  try {
    return decodeURIComponent(raw);
  } catch {
    return raw;
  }
}

export type NavItem = "Dashboard" | "Devices" | "Templates" | "Activity" | "Notifications" | "About" | "User";

// The navigation item a page belongs to.
export function navItemOf(page: Page): NavItem | null {
  switch (page.kind) {
    case "Dashboard":
    case "Folder":
      return "Dashboard";
    case "Devices":
    case "Device":
      return "Devices";
    case "Templates":
    case "Template":
      return "Templates";
    case "About":
    case "Api":
      return "About";
    case "User":
      return "User";
    case "Activity":
      return "Activity";
    case "Notifications":
      return "Notifications";
    case "NotFound":
      return null;
  }
}
