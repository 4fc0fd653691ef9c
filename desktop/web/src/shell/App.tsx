// The page: title bar, then sign-in or the signed-in layout with navigation and the screen.

import type { JSX } from "preact";
import { useEffect } from "preact/hooks";
import { Account } from "../screens/account/Account";
import { Contacts } from "../screens/contacts/Contacts";
import { Devices } from "../screens/devices/Devices";
import { Files } from "../screens/files/Files";
import { Home } from "../screens/home/Home";
import { IncomingDialog } from "../screens/home/IncomingDialog";
import { PasswordDialog } from "../screens/home/PasswordDialog";
import { Recordings } from "../screens/recordings/Recordings";
import { SessionView } from "../screens/session/SessionView";
import { Settings } from "../screens/settings/Settings";
import { SignIn } from "../screens/signin/SignIn";
import type { Route } from "../state/model";
import { useAppState } from "../ui/context";
import { HostRecordingNotice } from "./HostRecordingNotice";
import { Nav } from "./Nav";
import { Notices } from "./Notices";
import { TitleBar } from "./TitleBar";
import { UpdateBanner } from "./UpdateBanner";

export function App(): JSX.Element {
  const phase = useAppState((s) => s.auth.phase);
  const theme = useAppState((s) => s.prefs.theme);
  const touch = useAppState((s) => s.prefs.touchMode);
  useEffect(() => {
    const root = document.documentElement;
    root.dataset.theme = theme;
    root.classList.toggle("touch", touch);
  }, [theme, touch]);

  return (
    <div class="app">
      <TitleBar />
      {phase === "starting" && <div class="splash" aria-busy="true" />}
      {(phase === "signed-out" || phase === "two-step") && <SignIn />}
      {phase === "signed-in" && <SignedIn />}
      <Notices />
    </div>
  );
}

function SignedIn(): JSX.Element {
  const route = useAppState((s) => s.route);
  return (
    <div class="main">
      <Nav />
      <main class="content">
        <HostRecordingNotice />
        <UpdateBanner />
        <Screen route={route} />
      </main>
      <IncomingDialog />
      <PasswordDialog />
    </div>
  );
}

function Screen({ route }: { route: Route }): JSX.Element {
  switch (route.screen) {
    case "home":
      return <Home />;
    case "session":
      return <SessionView key={route.id} id={route.id} />;
    case "files":
      return <Files session={route.session} />;
    case "recordings":
      return <Recordings />;
    case "devices":
      return <Devices />;
    case "contacts":
      return <Contacts />;
    case "account":
      return <Account />;
    case "settings":
      return <Settings />;
  }
}
