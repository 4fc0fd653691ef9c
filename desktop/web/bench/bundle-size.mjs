// Prints the size of the built page without its fonts: each file raw and compressed with Brotli
// (quality 11, as the shell embeds them), and the total. Usage: node bench/bundle-size.mjs [dist]
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

const dist = process.argv[2] ?? "dist";

function files(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path) : [path];
  });
}

// The source map is not loaded by the page; the fonts are counted apart.
const counted = files(dist).filter((f) => !f.endsWith(".map") && !f.endsWith(".woff2"));
let raw = 0;
let compressed = 0;
for (const file of counted.sort()) {
  const bytes = readFileSync(file);
  const packed = brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  raw += bytes.length;
  compressed += packed;
  console.log(`${relative(dist, file).padEnd(40)} ${String(bytes.length).padStart(8)} B  ${String(packed).padStart(7)} B brotli`);
}
const fonts = files(dist).filter((f) => f.endsWith(".woff2"));
const fontBytes = fonts.reduce((n, f) => n + statSync(f).size, 0);
console.log(`${"page without fonts".padEnd(40)} ${String(raw).padStart(8)} B  ${String(compressed).padStart(7)} B brotli (${(compressed / 1024).toFixed(1)} KiB)`);
console.log(`${`fonts (${fonts.length} files)`.padEnd(40)} ${String(fontBytes).padStart(8)} B`);
