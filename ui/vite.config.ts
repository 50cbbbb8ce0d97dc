/// <reference types="vitest/config" />
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { defineConfig } from "vite";

// The demo project's digest is taken from the file the application carries, as the backend does.
const demoDigest = createHash("sha256")
  .update(readFileSync(new URL("../resources/demo/west-lake-vinegar-fish/project-import.json", import.meta.url)))
  .digest("hex")
  .toUpperCase();

// The build is served from the app's custom scheme root, so asset URLs are absolute from "/".
// One style sheet for the whole page: lazily loaded chunks carry no CSS of their own.
export default defineConfig({
  base: "/",
  define: { __MARLUNE_DEMO_SHA256__: JSON.stringify(demoDigest) },
  esbuild: { jsx: "automatic" },
  server: { port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    cssCodeSplit: false,
    target: "es2022",
    chunkSizeWarningLimit: 4096,
    rollupOptions: {
      output: {
        // The single style sheet is named after the page entry, like its module script.
        assetFileNames: (asset) =>
          asset.names.some((name) => name.endsWith(".css"))
            ? "assets/index-[hash][extname]"
            : "assets/[name]-[hash][extname]",
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    // Page tests wait on rendered state; a loaded machine must not turn a slow pass into a failure.
    testTimeout: 30000,
  },
});
