// The main application: nothing is drawn until the logged-in user is known (without a session the
// browser goes to the login page); then the navigation bar and the current page. Each visit of a
// page starts it afresh, so its requests go out again and its timers belong to it alone.
import { useEffect, useErrorBoundary, useState } from "preact/hooks";
import { onSessionEnded } from "../requests/http";
import type { User } from "../requests/records";
import * as Requests from "../requests/requests";
import { AboutPage } from "../pages/about";
import { ApiPage } from "../pages/api";
import { ActivityPage } from "../pages/activity";
import { DashboardPage } from "../pages/dashboard";
import { DevicePage } from "../pages/device";
import { DevicesPage } from "../pages/devices";
import { FolderPage } from "../pages/folder";
import { NotificationsPage } from "../pages/notifications";
import { TemplatePage } from "../pages/template";
import { TemplatesPage } from "../pages/templates";
import { UserPage } from "../pages/user";
import { Navbar } from "./navbar";
import { decodedId, parseFragment } from "./pages";
import type { Page } from "./pages";

function PageView({ page }: { page: Page }) {
  switch (page.kind) {
    case "Dashboard":
      return <DashboardPage />;
    case "Devices":
      return <DevicesPage view={page.view} />;
    case "Device":
      return <DevicePage id={decodedId(page.id)} />;
    case "Folder":
      return <FolderPage id={decodedId(page.id)} />;
    case "Templates":
      return <TemplatesPage />;
    case "Template":
      return <TemplatePage id={page.id} />;
    case "About":
      return <AboutPage />;
    case "User":
      return <UserPage />;
    case "Activity":
      return <ActivityPage />;
    case "Notifications":
      return <NotificationsPage />;
    case "Api":
      return <ApiPage />;
    case "NotFound":
      return null;
  }
}

// A page that fails while drawing shows what went wrong instead of nothing.
function Guarded({ page }: { page: Page }) {
  const [error] = useErrorBoundary();
  if (error) {
    return (
      <div class="alert alert-danger mt-4" role="alert">
        This page failed: {String(error instanceof Error ? error.message : error)}. Reload the page to try again.
      </div>
    );
  }
  return <PageView page={page} />;
}

const toLogin = () => {
  window.location.href = "/login.html";
};

export function MainApp() {
  const [user, setUser] = useState<User | null>(null);
  const [route, setRoute] = useState(() => ({ page: parseFragment(window.location.hash), visit: 0 }));

  useEffect(() => {
    Requests.getUser().then((answer) => {
      if (!answer.ok) return toLogin();
      setUser(answer.value);
      // From now on a refused request means the session ended (expired, logged out elsewhere).
      onSessionEnded(toLogin);
    });
    const follow = () => setRoute((r) => ({ page: parseFragment(window.location.hash), visit: r.visit + 1 }));
    window.addEventListener("hashchange", follow);
    return () => window.removeEventListener("hashchange", follow);
  }, []);

  // The current page is mounted from the start, so its first requests go out beside getUser,
  // but nothing is shown before the user is known.
  return (
    <div style={user ? undefined : "display: none"}>
      {user && <Navbar page={route.page} username={user.username} admin={user.admin} />}
      <div class="container">
        <Guarded key={route.visit} page={route.page} />
      </div>
    </div>
  );
}
