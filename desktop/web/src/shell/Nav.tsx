// The navigation rail: the screens, and every live viewer session as a tab of its own.

import type { JSX } from "preact";
import { sessionLabels, type Route } from "../state/model";
import { useApp, useAppState } from "../ui/context";
import { Icon, type IconName } from "../ui/icons";

const screens: { route: Route; label: string; icon: IconName }[] = [
  { route: { screen: "home" }, label: "Home", icon: "home" },
  { route: { screen: "files", session: null }, label: "Files", icon: "folder" },
  { route: { screen: "recordings" }, label: "Recordings", icon: "film" },
  { route: { screen: "devices" }, label: "Devices", icon: "devices" },
  { route: { screen: "contacts" }, label: "Address book", icon: "book" },
  { route: { screen: "account" }, label: "Account", icon: "user" },
  { route: { screen: "settings" }, label: "Settings", icon: "gear" },
];

export function Nav(): JSX.Element {
  const app = useApp();
  const route = useAppState((s) => s.route);
  const viewers = useAppState((s) => s.viewers);
  const labels = sessionLabels(viewers);
  const hostedUnread = useAppState((s) => s.hosted.reduce((n, h) => n + h.unread, 0));
  const user = useAppState((s) => (s.auth.phase === "signed-in" ? s.auth.user : null));
  return (
    <nav class="nav" aria-label="Main">
      <ul>
        {screens.slice(0, 1).map((item) => (
          <NavItem key={item.label} {...item} active={route.screen === item.route.screen} badge={hostedUnread} onClick={() => app.navigate(item.route)} />
        ))}
      </ul>
      {viewers.length > 0 && (
        <>
          <h3 class="nav-group">Sessions</h3>
          <ul>
            {viewers.map((v) => (
              <NavItem
                key={v.id}
                route={{ screen: "session", id: v.id }}
                label={labels.get(v.id)!}
                icon="screen"
                active={route.screen === "session" && route.id === v.id}
                badge={v.unread}
                onClick={() => app.navigate({ screen: "session", id: v.id })}
                onClose={() => void app.disconnect(v.id)}
              />
            ))}
          </ul>
        </>
      )}
      <ul>
        {screens.slice(1).map((item) => (
          <NavItem key={item.label} {...item} active={route.screen === item.route.screen} onClick={() => app.navigate(item.route)} />
        ))}
      </ul>
      <div class="nav-fill" />
      {user && (
        <div class="nav-user" title={user.email}>
          <span class="avatar" aria-hidden="true">
            {(user.display_name || user.email).slice(0, 1).toUpperCase()}
          </span>
          <span class="nav-user-name">{user.display_name || user.email}</span>
          <button type="button" class="icon-btn" title="Sign out" aria-label="Sign out" onClick={() => void app.signOut()}>
            <Icon name="logout" />
          </button>
        </div>
      )}
    </nav>
  );
}

function NavItem(props: {
  route: Route;
  label: string;
  icon: IconName;
  active: boolean;
  badge?: number;
  onClick: () => void;
  /** A session's tab closes with the session. */
  onClose?: () => void;
}): JSX.Element {
  return (
    <li class={props.onClose ? "nav-tab" : undefined}>
      <button type="button" class={`nav-item${props.active ? " active" : ""}`} aria-current={props.active ? "page" : undefined} onClick={props.onClick}>
        <Icon name={props.icon} />
        <span class="nav-label">{props.label}</span>
        {props.badge ? <span class="badge">{props.badge}</span> : null}
      </button>
      {props.onClose && (
        <button type="button" class="icon-btn nav-close" title={`Disconnect ${props.label}`} aria-label={`Disconnect ${props.label}`} onClick={props.onClose}>
          <Icon name="x" size={14} />
        </button>
      )}
    </li>
  );
}
