import { defineConfig } from "vitest/config";

// Screens in headless Chromium (Debian's), against a scripted bridge and a scripted account API.
// One browser serves every file; see tests/browser/global-setup.ts.
export default defineConfig({
  test: {
    include: ["tests/browser/**/*.test.ts"],
    environment: "node",
    globalSetup: ["tests/browser/global-setup.ts"],
    testTimeout: 30_000,
    hookTimeout: 60_000,
    maxWorkers: 2,
    minWorkers: 1,
  },
});
