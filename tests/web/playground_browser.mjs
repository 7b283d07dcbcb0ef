// The playground in a real browser (Debian's chromium through
// playwright-core): the page loads a catalog, a query with too few items
// shows suggestions with their items, the matching items and each filter's
// count without it; a locked filter stays out of the suggestions, and
// clicking a suggestion updates the count. Then a page from
// another origin calls explain across origins and reads a 429's
// Retry-After.
//
//   node playground_browser.mjs path/to/orinthd
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { demoCatalog, repoRoot, startOrinthd, waitForItems } from "./orinthd.mjs";

const bin = process.argv[2];
const executablePath = process.env.CHROMIUM ?? "/usr/bin/chromium";

// A shop's page on an origin of its own, bundling the client module, that
// fires explains at the service (set later, once it has started) and
// records each status with its Retry-After.
async function shopOrigin() {
  const client = readFileSync(join(repoRoot, "web/orinthd.js"));
  const site = { service: "" };
  const page = () => `<!doctype html><meta charset="utf-8"><title>shop</title><script type="module">
    import { createClient, OrinthdError } from "/orinthd.js";
    const shop = createClient({ baseUrl: "${site.service}" });
    const one = () => shop.explain("shop", { constraints: [{ attr: "price", op: "le", value: 100 }] })
      .then(() => ({ status: 200, retryAfter: null }))
      .catch((e) => e instanceof OrinthdError ? { status: e.status, retryAfter: e.retryAfter } : { status: 0, error: String(e) });
    window.results = await Promise.all(Array.from({ length: 12 }, one));
  </script>`;
  site.server = createServer((req, res) => {
    const js = req.url === "/orinthd.js";
    res.writeHead(200, { "Content-Type": js ? "text/javascript" : "text/html; charset=utf-8" });
    res.end(js ? client : page());
  });
  await new Promise((resolve) => site.server.listen(0, "127.0.0.1", resolve));
  site.origin = `http://127.0.0.1:${site.server.address().port}`;
  return site;
}

const started = Date.now();
const browser = await chromium.launch({ executablePath, args: ["--no-sandbox"] });
const stops = [];
try {
  // --- the playground -----------------------------------------------------
  const svc = await startOrinthd(bin, { playground: true, rateLimitPerSecond: -1, catalogs: { products: demoCatalog } });
  stops.push(svc.stop);
  await waitForItems(svc.url, "products");
  const page = await browser.newPage();
  page.setDefaultTimeout(15000);
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(svc.url + "/?catalog=products");
  await page.locator("#summary", { hasText: "360 items" }).waitFor();

  // price at most 300 and both wifi and gps, 5 needed: too few match.
  await page.selectOption("#attr", "price");
  await page.selectOption("#op", "le");
  await page.fill("#value", "300");
  await page.click("#add");
  await page.selectOption("#attr", "features");
  await page.selectOption("#op", "allOf");
  await page.fill("#value", "wifi, gps");
  await page.click("#add");
  await page.fill("#minItems", "5");
  await page.dispatchEvent("#minItems", "change");
  await page.locator("#count.short").waitFor();
  const before = await page.textContent("#count");
  const suggestions = page.locator(".suggestion");
  await suggestions.first().waitFor();
  assert.ok((await suggestions.count()) > 0, "no suggestions");
  assert.ok((await page.locator(".chip.conflict").count()) > 0, "no conflict highlighted");

  // The price chip shows what the service counts without it; the matching
  // items and a suggestion's items are listed.
  const asked = await (await fetch(svc.url + "/v1/catalogs/products/explain", {
    method: "POST",
    body: JSON.stringify({ withoutCounts: true, preview: 5, minItems: 5, constraints: [
      { attr: "price", op: "le", value: 300 }, { attr: "features", op: "allOf", values: ["wifi", "gps"] }] }),
  })).json();
  assert.equal(await page.textContent('.chip[data-index="0"] .without'), `remove: ${asked.withoutCounts[0]} results`);
  assert.deepEqual(await page.locator("#preview li").allTextContents(), asked.preview);
  assert.ok(asked.preview.length > 0, "nothing matches: " + JSON.stringify(asked));
  assert.equal(await suggestions.first().locator(".items").textContent(),
    asked.relaxations[0].preview.join(", ") + (asked.relaxations[0].results > asked.relaxations[0].preview.length ? ", …" : ""));

  // Locking the features filter leaves only suggestions that keep it.
  await page.click('.chip[data-index="1"] .lock');
  await page.locator('.chip.locked[data-index="1"]').waitFor();
  const kept = await suggestions.allTextContents();
  assert.ok(kept.length > 0 && kept.every((t) => !t.includes("features")), JSON.stringify(kept));

  await suggestions.first().click();
  await page.waitForFunction((b) => document.getElementById("count").textContent !== b, before);
  const after = await page.textContent("#count");
  assert.match(after, /^\d+ of 360 items match/);
  assert.ok(Number(after.split(" ")[0]) > Number(before.split(" ")[0]), `${before} -> ${after}`);
  assert.deepEqual(errors, []);
  console.log(`ok   playground: "${before}" -> "${after}"`);

  // --- another origin, CORS and a 429 -------------------------------------
  const site = await shopOrigin();
  stops.push(() => new Promise((r) => site.server.close(r)));
  const limited = await startOrinthd(bin, {
    allowedOrigins: [site.origin], rateLimitPerSecond: 0.5, rateLimitBurst: 3, catalogs: { shop: demoCatalog },
  });
  stops.push(limited.stop);
  await waitForItems(limited.url, "shop");
  site.service = limited.url;
  const shopPage = await browser.newPage();
  await shopPage.goto(site.origin + "/");
  await shopPage.waitForFunction(() => Array.isArray(window.results), null, { timeout: 15000 });
  const results = await shopPage.evaluate(() => window.results);
  const statuses = results.map((r) => r.status);
  assert.ok(statuses.includes(200), "no explain got through: " + JSON.stringify(results));
  const refused = results.filter((r) => r.status === 429);
  assert.ok(refused.length > 0, "no 429: " + JSON.stringify(results));
  assert.ok(refused.every((r) => r.retryAfter === 1), "Retry-After not readable: " + JSON.stringify(refused));
  console.log(`ok   cross-origin: ${JSON.stringify(statuses)}`);
} finally {
  await browser.close();
  for (const stop of stops.reverse()) await stop();
}
console.log(`browser test took ${((Date.now() - started) / 1000).toFixed(1)} s`);
