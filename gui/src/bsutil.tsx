// Layout and formatting helpers shared by every page.
import type { ComponentChildren, JSX } from "preact";
import type { Device } from "./requests/records";

export const nbsp = "\u00a0";
export const emsp = "\u2003";

export const fa = (name: string) => <i class={`fa fal fa-fw fa-${name}`} aria-hidden="true" />;
export const faVariable = (name: string) => <i class={`fa fal fa-${name}`} aria-hidden="true" />;
export const falg = (name: string) => <i class={`fa fa-lg fal fa-${name}`} aria-hidden="true" />;

function groupThousands(digits: string): string {
  return digits.replace(/\B(?=(\d{3})+(?!\d))/g, " ");
}

// An integer with a space between thousands: "1 234 567".
export function number(n: number): string {
  const rounded = Math.round(n);
  return (rounded < 0 ? "-" : "") + groupThousands(String(Math.abs(rounded)));
}

// Two decimals, a space between thousands, then a no-break space and "%".
export function percentage(x: number): string {
  const [whole, fraction] = Math.abs(x).toFixed(2).split(".");
  const negative = x < 0 && Number(whole + fraction) !== 0;
  return `${negative ? "-" : ""}${groupThousands(whole)}.${fraction}${nbsp}%`;
}

// "8 s ago", "5 min ago", "3 h ago", "2 d ago".
export function ago(then: number, now: number): string {
  const seconds = Math.max(0, Math.round((now - then) / 1000));
  if (seconds < 60) return `${seconds} s ago`;
  if (seconds < 3600) return `${Math.floor(seconds / 60)} min ago`;
  if (seconds < 86400) return `${Math.floor(seconds / 3600)} h ago`;
  return `${Math.floor(seconds / 86400)} d ago`;
}

const byteUnits = ["KiB", "MiB", "GiB", "TiB"];

// Bytes, or binary multiples with two decimals: "1023 B", "1.50 KiB".
export function bytes(n: number): string {
  if (n < 1024) return `${n} B`;
  let value = n / 1024;
  let unit = 0;
  while (value >= 1024 && unit < byteUnits.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${value.toFixed(2)} ${byteUnits[unit]}`;
}

// The first two groups of a device ID, joined by a non-breaking hyphen.
export const shortDeviceID = (id: string) => id.slice(0, 15).replace(/-/g, "\u2011");

export function renderDeviceLabel(device: Pick<Device, "deviceID" | "label">) {
  return device.label ? (
    <span>
      {device.label}
      {nbsp}
      <small class="text-muted">{shortDeviceID(device.deviceID)}</small>
    </span>
  ) : (
    <small>{shortDeviceID(device.deviceID)}</small>
  );
}

export const renderBadge = (colour: string, content: ComponentChildren) => (
  <span class={`mr-1 tag-badge badge badge-${colour}`}>{content}</span>
);

// Sorted by a text of each item, ignoring case; the sort is stable.
export function sortCaseInsensitiveBy<T>(items: readonly T[], text: (item: T) => string): T[] {
  const keyed = items.map((item) => ({ item, key: text(item).toLowerCase() }));
  keyed.sort((a, b) => (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));
  return keyed.map((k) => k.item);
}

export const sortCaseInsensitive = (tags: readonly string[]) => sortCaseInsensitiveBy(tags, (tag) => tag);

export const renderTagBadges = (tags: readonly string[]) => sortCaseInsensitive(tags).map((tag) => renderBadge("info", tag));

type Attributes = JSX.HTMLAttributes<HTMLElement>;

// A Bootstrap card; the footer spreads its items across the card and is left out when empty.
export function ecard(
  cardAttributes: Attributes,
  headerAttributes: Attributes,
  header: ComponentChildren,
  bodyAttributes: Attributes,
  body: ComponentChildren,
  footer: ComponentChildren[],
) {
  const join = (base: string, attributes: Attributes) => ({
    ...attributes,
    class: [base, attributes.class].filter(Boolean).join(" "),
  });
  return (
    <div {...(join("card", cardAttributes) as JSX.HTMLAttributes<HTMLDivElement>)}>
      <h5 {...(join("card-header", headerAttributes) as JSX.HTMLAttributes<HTMLHeadingElement>)}>{header}</h5>
      <div {...(join("card-body", bodyAttributes) as JSX.HTMLAttributes<HTMLDivElement>)}>{body}</div>
      {footer.length > 0 && (
        <div class="card-footer d-flex justify-content-between align-items-center">{footer}</div>
      )}
    </div>
  );
}

export const card = (header: ComponentChildren, body: ComponentChildren, footer: ComponentChildren[]) =>
  ecard({ class: "mb-4" }, {}, header, {}, body, footer);

export const displayh1 = (content: ComponentChildren) => (
  <>
    <h1 class="mt-4 mb-2 display-4 align-items-end">{content}</h1>
    <hr class="mb-4" />
  </>
);

// The title of a page below another: a back arrow to that page, then the title.
export const displayh1Back = (backHref: string, content: ComponentChildren) =>
  displayh1(
    <>
      <a href={backHref} aria-label="Back">
        {falg("angle-left")}
      </a>
      {nbsp}
      {content}
    </>,
  );
