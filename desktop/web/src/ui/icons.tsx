// Line icons drawn inline, so the page needs no image files.

import type { JSX } from "preact";

const paths = {
  home: "M3 11l9-7 9 7v9a1 1 0 0 1-1 1h-5v-6h-6v6H4a1 1 0 0 1-1-1z",
  screen: "M3 5h18v11H3zM8 20h8M12 16v4",
  folder: "M3 6h6l2 2h10v11H3z",
  film: "M4 5h16v14H4zM8 5v14M16 5v14M4 9h4M4 15h4M16 9h4M16 15h4",
  devices: "M3 6h13v9H3zM1 18h17M19 9h4v10h-4z",
  book: "M5 4h12a2 2 0 0 1 2 2v14H7a2 2 0 0 1-2-2zM5 18a2 2 0 0 1 2-2h12",
  user: "M12 12a4 4 0 1 0 0-8 4 4 0 0 0 0 8zM4 21a8 8 0 0 1 16 0",
  gear: "M12 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6zM19 12l2-1-1-3-2 .3-1.4-1.4L17 5l-3-1-1 2h-2l-1-2-3 1 .4 2L6 8.3 4 8 3 11l2 1v0l-2 1 1 3 2-.3 1.4 1.4L7 19l3 1 1-2h2l1 2 3-1-.4-2 1.4-1.4 2 .4 1-3z",
  minimize: "M6 12h12",
  maximize: "M6 6h12v12H6z",
  close: "M6 6l12 12M18 6L6 18",
  refresh: "M20 11a8 8 0 1 0-2.3 5.7M20 5v6h-6",
  chat: "M4 5h16v11H9l-5 4z",
  camera: "M4 8h4l2-3h4l2 3h4v11H4zM12 17a3.5 3.5 0 1 0 0-7 3.5 3.5 0 0 0 0 7z",
  record: "M12 17a5 5 0 1 0 0-10 5 5 0 0 0 0 10z",
  stop: "M7 7h10v10H7z",
  power: "M12 3v9M6.3 6.3a8 8 0 1 0 11.4 0",
  keyboard: "M3 7h18v10H3zM7 11h0M11 11h0M15 11h0M7 14h10",
  eye: "M2 12s4-7 10-7 10 7 10 7-4 7-10 7S2 12 2 12zM12 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6z",
  eyeOff: "M3 3l18 18M10.6 5.1A10 10 0 0 1 12 5c6 0 10 7 10 7a17 17 0 0 1-3.2 3.9M6.6 6.6C3.8 8.4 2 12 2 12s4 7 10 7a9.6 9.6 0 0 0 5.4-1.6",
  clipboard: "M8 4h8v3H8zM6 5H5v16h14V5h-1",
  fit: "M4 9V4h5M15 4h5v5M20 15v5h-5M9 20H4v-5",
  up: "M12 19V5M5 12l7-7 7 7",
  pause: "M8 5v14M16 5v14",
  play: "M7 4l13 8-13 8z",
  x: "M7 7l10 10M17 7L7 17",
  arrowRight: "M5 12h14M13 6l6 6-6 6",
  arrowLeft: "M19 12H5M11 6l-6 6 6 6",
  file: "M6 3h8l4 4v14H6zM14 3v4h4",
  drive: "M3 14h18v5H3zM5 14l2-9h10l2 9M17 16.5h.01",
  logout: "M15 4h4v16h-4M10 17l-5-5 5-5M5 12h11",
  wake: "M12 2v4M4.9 4.9l2.8 2.8M2 12h4M19.1 4.9l-2.8 2.8M22 12h-4M12 22a6 6 0 0 0 0-12 6 6 0 0 0 0 12z",
  download: "M12 4v12M6 10l6 6 6-6M4 20h16",
  shield: "M12 3l8 3v6c0 5-3.5 8-8 9-4.5-1-8-4-8-9V6z",
  link: "M10 14l4-4M8 17a4 4 0 0 1-5.7-5.7L6 7.6M16 6.4l3.7-3.7A4 4 0 0 1 21.7 8.4L18 12",
} as const;

export type IconName = keyof typeof paths;

export function Icon({ name, size = 18 }: { name: IconName; size?: number }): JSX.Element {
  return (
    <svg class="icon" width={size} height={size} viewBox="0 0 24 24" aria-hidden="true" focusable="false">
      <path d={paths[name]} />
    </svg>
  );
}
