/// <reference types="vitest/config" />
import { defineConfig } from "vite";

// The build is served from the app's custom scheme root, so asset URLs are absolute from "/".
// One style sheet for the whole page: lazily loaded chunks carry no CSS of their own.
export default defineConfig({
  base: "/",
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
  },
});
