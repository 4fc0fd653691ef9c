import { defineConfig } from "vitest/config";

// Logic tests: state, polling, event dispatch, the account session. Node, no browser.
export default defineConfig({
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  test: {
    include: ["tests/unit/**/*.test.ts"],
    environment: "node",
    testTimeout: 10_000,
  },
});
