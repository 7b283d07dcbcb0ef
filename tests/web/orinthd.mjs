// Starts the orinthd binary on a free loopback port with a configuration
// of the test's choosing, for the Node end-to-end tests.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const repoRoot = fileURLToPath(new URL("../..", import.meta.url));
export const adminKey = "web-test-admin-key-0123456789";

/**
 * @param {string} bin  path of the orinthd binary
 * @param {object} config  merged over the admin key and a data directory
 * @returns {Promise<{url: string, stop: () => Promise<void>, dir: string}>}
 */
export async function startOrinthd(bin, config = {}) {
  const dir = mkdtempSync(join(tmpdir(), "orinthd-web-"));
  const cfgPath = join(dir, "config.json");
  writeFileSync(cfgPath, JSON.stringify({ adminKey, dataDir: join(dir, "data"), ...config }));
  const child = spawn(resolve(bin), ["-config", cfgPath, "-addr", "127.0.0.1:0"], {
    cwd: repoRoot,
    stdio: ["ignore", "ignore", "pipe"],
  });
  let log = "";
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("orinthd did not start:\n" + log)), 20000);
    child.stderr.on("data", (chunk) => {
      log += chunk;
      const m = /"msg":"orinthd listening","addr":"([^"]+)"/.exec(log);
      if (m) {
        clearTimeout(timer);
        resolve("http://" + m[1]);
      }
    });
    child.on("exit", (code) => reject(new Error(`orinthd exited with ${code}:\n${log}`)));
  });
  child.stderr.removeAllListeners("data");
  child.stderr.resume();
  const stop = async () => {
    const exited = new Promise((r) => child.once("exit", r));
    child.kill("SIGTERM");
    await exited;
    rmSync(dir, { recursive: true, force: true });
  };
  return { url, stop, dir };
}

/** Waits until the configured feed of a catalog has loaded. */
export async function waitForItems(url, catalog) {
  for (let i = 0; i < 200; i++) {
    const health = await (await fetch(url + "/health")).json();
    if (health.catalogs[catalog]?.items > 0) return health.catalogs[catalog].items;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`catalog ${catalog} never loaded`);
}

/** The demo catalog's schema and feed, for tests that want real data. */
export const demoCatalog = {
  schema: {
    attributes: [
      { name: "name", kind: "text" },
      { name: "category", kind: "text" },
      { name: "brand", kind: "text" },
      { name: "colour", kind: "text" },
      { name: "price", kind: "numeric" },
      { name: "rating", kind: "numeric" },
      { name: "features", kind: "set" },
    ],
  },
  feed: { source: join(repoRoot, "demo/products.csv"), format: "csv", intervalSeconds: 3600 },
};
