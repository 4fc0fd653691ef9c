import { defineConfig } from "vitest/config";

// The account client against the stand-in service (tw-cpd, named by TW_CPD).
export default defineConfig({
  test: {
    include: ["tests/stand-in/**/*.test.ts"],
    environment: "node",
    testTimeout: 20_000,
    hookTimeout: 30_000,
  },
});
