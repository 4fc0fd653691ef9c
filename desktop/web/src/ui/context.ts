// The controller as the screens reach it, and a hook that re-renders on state changes.

import { createContext } from "preact";
import { useContext, useEffect, useState } from "preact/hooks";
import type { AppController } from "../state/controller";
import type { AppState } from "../state/model";

export const AppContext = createContext<AppController | null>(null);

export function useApp(): AppController {
  const app = useContext(AppContext);
  if (!app) throw new Error("no controller");
  return app;
}

/** A slice of the state; the component renders again when the slice changes. */
export function useAppState<T>(select: (state: AppState) => T): T {
  const app = useApp();
  const [value, setValue] = useState(() => select(app.store.get()));
  useEffect(() => {
    setValue(() => select(app.store.get()));
    return app.store.subscribe(() => setValue(() => select(app.store.get())));
    // The selector is read afresh on every change; subscribing once is enough.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [app]);
  return value;
}
