import { defineConfig } from "vitest/config";

// Logic tests: state, polling, event dispatch, the account session. Node, no browser.
export default defineConfig({
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  test: {
    include: ["tests/unit/**/*.test.ts"],
    environment: "node",
    // Moving fake time across six hours runs the 300 ms poller tens of thousands of times, which a
    // loaded machine may take well over ten seconds to do.
    testTimeout: 60_000,
  },
});
