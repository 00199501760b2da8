// The main application's pages and their fragments. Device and folder IDs stay as they stand in
// the address (still percent-encoded); a template ID must be an integer.

export type Page =
  | { kind: "Dashboard" }
  | { kind: "Devices" }
  | { kind: "Device"; id: string }
  | { kind: "Folder"; id: string }
  | { kind: "Templates" }
  | { kind: "Template"; id: number }
  | { kind: "About" }
  | { kind: "User" }
  | { kind: "NotFound" };

export function parseFragment(hash: string): Page {
  const fragment = hash.startsWith("#") ? hash.slice(1) : hash;
  const segments = fragment.split("/");
  const [first, second] = segments;
  if (segments.length === 1) {
    switch (first) {
      case "":
      case "dashboard":
        return { kind: "Dashboard" };
      case "devices":
        return { kind: "Devices" };
      case "templates":
        return { kind: "Templates" };
      case "about":
        return { kind: "About" };
      case "user":
        return { kind: "User" };
    }
  } else if (segments.length === 2) {
    if (first === "device") return { kind: "Device", id: second };
    if (first === "folder") return { kind: "Folder", id: second };
    if (first === "template" && /^-?[0-9]+$/.test(second)) return { kind: "Template", id: Number(second) };
  }
  return { kind: "NotFound" };
}

export function fragmentOf(page: Page): string {
  switch (page.kind) {
    case "Dashboard":
      return "#dashboard";
    case "Devices":
      return "#devices";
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

export type NavItem = "Dashboard" | "Devices" | "Templates" | "About" | "User";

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
      return "About";
    case "User":
      return "User";
    case "NotFound":
      return null;
  }
}
