import { defineConfig, type Plugin } from "vite";

// The page's own content security policy. The shell serves the page with a policy of its own as
// well; both apply. Only the built page carries it: the development server injects styles inline.
const pagePolicy = [
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self'",
  "img-src 'self' data: blob:",
  "media-src 'self' twrec: http://twrec.localhost blob:",
  "font-src 'self' data:",
  "connect-src 'self' https: wss: twrec: http://127.0.0.1:* ws://127.0.0.1:* http://localhost:* ws://localhost:*",
  "object-src 'none'",
  "base-uri 'none'",
  "form-action 'none'",
].join("; ");

function contentSecurityPolicy(): Plugin {
  return {
    name: "tw-content-security-policy",
    apply: "build",
    transformIndexHtml: () => [
      { tag: "meta", attrs: { "http-equiv": "Content-Security-Policy", content: pagePolicy }, injectTo: "head-prepend" },
    ],
  };
}

export default defineConfig({
  base: "./",
  plugins: [contentSecurityPolicy()],
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  define: {
    // The service address the sign-in screen offers until the user picks another one.
    __TW_DEFAULT_API_BASE__: JSON.stringify(process.env.TW_DEFAULT_API_BASE ?? "http://127.0.0.1:8470"),
  },
  build: {
    emptyOutDir: true,
    sourcemap: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
});
