// The dark navigation bar fixed at the top, with the item of the current page marked active.
import { useState } from "preact/hooks";
import type { ComponentChildren } from "preact";
import { faVariable, nbsp } from "../bsutil";
import { navItemOf } from "./pages";
import type { NavItem, Page } from "./pages";

function item(active: NavItem | null, name: NavItem, href: string, icon: string, text: ComponentChildren, chosen: () => void) {
  return (
    <li class={`nav-item${active === name ? " active" : ""}`}>
      <a class="nav-link" href={href} onClick={chosen}>
        {faVariable(icon)}
        {nbsp}
        {text}
      </a>
    </li>
  );
}

// The activity and notifications pages are offered to administrators only, who alone may read them.
export function Navbar({ page, username, admin }: { page: Page; username: string; admin: boolean }) {
  const [open, setOpen] = useState(false);
  const active = navItemOf(page);
  // The collapsed menu (a narrow screen) closes once an item is chosen.
  const close = () => setOpen(false);
  return (
    <nav class="navbar navbar-expand-md navbar-dark bg-dark fixed-top" role="navigation">
      <div class="container">
        <a class="navbar-brand" href="#dashboard">
          <img id="logo" src="logo-light.svg" alt="Pernu" />
        </a>
        <button
          class="navbar-toggler"
          type="button"
          aria-label="Toggle navigation"
          aria-expanded={open}
          onClick={() => setOpen(!open)}
        >
          <span class="navbar-toggler-icon" />
        </button>
        <div class={`collapse navbar-collapse${open ? " show" : ""}`}>
          <ul class="navbar-nav mr-auto">
            {item(active, "Dashboard", "#dashboard", "tv", "Dashboard", close)}
            {item(active, "Devices", "#devices", "server", "Devices", close)}
            {item(active, "Templates", "#templates", "paste", "Templates", close)}
            {admin && item(active, "Activity", "#activity", "history", "Activity", close)}
            {admin && item(active, "Notifications", "#notifications", "bell", "Notifications", close)}
          </ul>
          <ul class="navbar-nav">
            {item(active, "About", "#about", "book", "About", close)}
            {item(active, "User", "#user", "id-card", username, close)}
          </ul>
        </div>
      </div>
    </nav>
  );
}
