// The place of the remote picture. The page does not draw it: the shell lays its own surface
// window over this element, so the element reports where it is (CSS pixels, with the device
// pixel ratio) whenever it moves or changes size, and no place at all while it is hidden.

import type { JSX } from "preact";
import { useLayoutEffect, useRef } from "preact/hooks";
import { call } from "../../bridge";
import type { RectIn } from "../../bridge/records";
import { messageOf } from "../../state/errors";
import { useApp } from "../../ui/context";

export function placementOf(element: Element, fit: boolean): RectIn | null {
  const r = element.getBoundingClientRect();
  if (r.width < 1 || r.height < 1) return null;
  return { x: r.left, y: r.top, w: r.width, h: r.height, dpr: window.devicePixelRatio || 1, fit };
}

export function VideoArea(props: { session: string; fit: boolean; hidden: boolean; label: string }): JSX.Element {
  const app = useApp();
  const ref = useRef<HTMLDivElement>(null);
  const sent = useRef<string | null>(null);
  const { session, fit, hidden } = props;

  const place = (rect: RectIn | null) => {
    const key = JSON.stringify(rect);
    if (key === sent.current) return;
    sent.current = key;
    call("surface_set", { id: session, rect }).catch((e: unknown) => app.notify("error", messageOf(e)));
  };

  // Leaving the session (or its screen) hides the surface. This runs before the placement below,
  // so the old session is hidden before a new one is placed.
  useLayoutEffect(
    () => () => {
      sent.current = null;
      call("surface_set", { id: session, rect: null }).catch(() => {});
    },
    [session],
  );

  useLayoutEffect(() => {
    const element = ref.current;
    if (!element) return;
    const report = () => place(hidden ? null : placementOf(element, fit));
    report();
    if (hidden) return;
    const observer = new ResizeObserver(report);
    observer.observe(element);
    observer.observe(document.documentElement);
    window.addEventListener("resize", report);
    return () => {
      observer.disconnect();
      window.removeEventListener("resize", report);
    };
    // `place` only closes over refs and the session, which is a dependency.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [session, fit, hidden]);

  return (
    <div class="video-area" ref={ref} data-session={session} aria-label="Remote screen">
      <span class="video-hint">{props.label}</span>
    </div>
  );
}
