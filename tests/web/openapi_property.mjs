// Property test of the API document against the running binary: for every
// operation, requests are generated from the document (path and query
// parameters, keys, origins, and bodies from the request schemas, then
// mutated) and every reply must be one the document lists for that
// operation: no server error, a listed status, the listed content type, a
// body that validates against the listed schema.
//
//   node openapi_property.mjs path/to/orinthd [runs per operation]
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import fc from "fast-check";
import Ajv2020 from "ajv/dist/2020.js";
import { adminKey, demoCatalog, repoRoot, startOrinthd, waitForItems } from "./orinthd.mjs";

const bin = process.argv[2];
const runs = Number(process.argv[3] ?? 40);
const doc = JSON.parse(readFileSync(join(repoRoot, "web/openapi.json"), "utf8"));

const ajv = new Ajv2020({ strict: false, validateFormats: false, allErrors: true });
ajv.addSchema(doc, "openapi");
const pointer = (path) => "openapi#" + path.map((p) => String(p).replace(/~/g, "~0").replace(/\//g, "~1")).join("/").replace(/^/, "/");
const validators = new Map();
function validatorAt(path) {
  const key = pointer(path);
  if (!validators.has(key)) validators.set(key, ajv.compile({ $ref: key }));
  return validators.get(key);
}

// An OpenAPI reference object resolved within the document.
function deref(node) {
  while (node && node.$ref) {
    node = node.$ref.slice(2).split("/").reduce((n, p) => n[p.replace(/~1/g, "/").replace(/~0/g, "~")], doc);
  }
  return node;
}

// ---- values from schemas -----------------------------------------------------

const attrNames = demoCatalog.schema.attributes.map((a) => a.name);
// Explain constraints that fit the demo catalog, so that generated bodies
// often reach the analysis and the parts it adds to the reply.
const demoConstraint = (weight) => fc.oneof(
  fc.record({ attr: fc.constantFrom("price", "rating"), op: fc.constantFrom("le", "ge", "eq", "ne"),
    value: fc.oneof(fc.integer({ min: 0, max: 1000 }), fc.double({ min: 0, max: 5, noNaN: true })) }),
  fc.record({ attr: fc.constantFrom("category", "colour"), op: fc.constantFrom("eq", "ne"),
    value: fc.constantFrom("phone", "tablet", "headphones", "red", "blue", "") }),
  fc.record({ attr: fc.constantFrom("category", "colour", "price"), op: fc.constantFrom("in", "notIn"),
    values: fc.array(fc.constantFrom("phone", "tablet", "red", "blue"), { minLength: 1, maxLength: 3 }) }),
  fc.record({ attr: fc.constant("features"), op: fc.constantFrom("allOf", "anyOf", "noneOf"),
    values: fc.array(fc.constantFrom("wifi", "gps", "nfc", "5g", "stylus", "waterproof"), { minLength: 1, maxLength: 4 }) }),
).chain((c) => fc.record({ locked: fc.boolean(), weight }, { requiredKeys: [] }).map((extra) => ({ ...c, ...extra })));

// Properties whose generated values should often be meaningful to the server;
// a function gets the property's schema and depth.
const hints = {
  attr: fc.oneof(fc.constantFrom(...attrNames), fc.string({ maxLength: 8 })),
  name: fc.oneof(fc.constantFrom(...attrNames, "size"), fc.string({ minLength: 1, maxLength: 8 })),
  id: fc.oneof(fc.constantFrom("p1", "p2", " p3"), fc.string({ maxLength: 12 })),
  // Ids of the demo catalog, unknown ones, and lists one longer than allowed.
  whyNot: fc.array(fc.oneof(fc.constantFrom("pho-1000", "tab-1001", "hea-1075"), fc.string({ maxLength: 6 })),
    { maxLength: 21 }),
  constraints: (schema, depth) => fc.oneof(arbitraryOf(schema, "", depth),
    fc.array(demoConstraint(arbitraryOf(deref(schema.items).properties.weight)), { maxLength: 6 })),
  minItems: fc.oneof(fc.integer({ min: 0, max: 12 }), fc.integer({ min: 0, max: 1000 })),
  maxSize: fc.oneof(fc.integer({ min: 0, max: 7 }), fc.integer({ min: 0, max: 1000 })),
};

function arbitraryOf(schema, key, depth = 0) {
  schema = deref(schema);
  if (key && hints[key] && depth > 0) return typeof hints[key] === "function" ? hints[key](schema, depth) : hints[key];
  if ("const" in schema) return fc.constant(schema.const);
  if (schema.enum) return fc.constantFrom(...schema.enum);
  if (schema.oneOf || schema.anyOf) return fc.oneof(...(schema.oneOf ?? schema.anyOf).map((s) => arbitraryOf(s, key, depth)));
  if (schema.allOf) return arbitraryOf(schema.allOf[0], key, depth);
  const types = Array.isArray(schema.type) ? schema.type : [schema.type];
  if (types.length > 1) return fc.oneof(...types.map((t) => arbitraryOf({ ...schema, type: t }, key, depth)));
  switch (types[0]) {
    case "null": return fc.constant(null);
    case "boolean": return fc.boolean();
    case "integer": return fc.integer({ min: schema.minimum ?? -1000, max: schema.maximum ?? 1000 });
    case "number": return fc.oneof(fc.integer({ min: -1000, max: 3000 }), fc.double({ noNaN: true, noDefaultInfinity: true }));
    case "string":
      if (schema.pattern) return fc.stringMatching(new RegExp(schema.pattern));
      return fc.string({ minLength: schema.minLength ?? 0, maxLength: Math.min(schema.maxLength ?? 12, 12) });
    case "array":
      return fc.array(arbitraryOf(schema.items ?? {}, key, depth + 1), {
        minLength: schema.minItems ?? 0,
        maxLength: Math.min(schema.maxItems ?? 6, 6),
      });
    case "object": {
      if (schema.properties) {
        const props = Object.fromEntries(
          Object.entries(schema.properties).map(([k, s]) => [k, arbitraryOf(s, k, depth + 1)]));
        return fc.record(props, { requiredKeys: schema.required ?? [] });
      }
      if (schema.additionalProperties && typeof schema.additionalProperties === "object") {
        return fc.dictionary(hints.name, arbitraryOf(schema.additionalProperties, key, depth + 1), { maxKeys: 4 });
      }
      return fc.object({ maxDepth: 2 });
    }
    default:
      return fc.jsonValue({ maxDepth: 2 });
  }
}

// A valid body, one changed in a way the schema does not allow, or junk.
function bodyArbitrary(schema) {
  const valid = arbitraryOf(schema);
  const mutated = fc.tuple(valid, fc.string({ maxLength: 8 }), fc.jsonValue({ maxDepth: 2 }), fc.nat()).map(
    ([v, k, junk, pick]) => {
      if (v === null || typeof v !== "object" || Array.isArray(v)) return junk;
      const keys = Object.keys(v);
      const copy = { ...v };
      if (pick % 3 === 0 && keys.length > 0) delete copy[keys[pick % keys.length]];
      else if (pick % 3 === 1 && keys.length > 0) copy[keys[pick % keys.length]] = junk;
      else copy[k || "extra"] = junk;
      return copy;
    });
  return fc.oneof(
    { weight: 5, arbitrary: valid.map((v) => JSON.stringify(v)) },
    { weight: 3, arbitrary: mutated.map((v) => JSON.stringify(v)) },
    { weight: 1, arbitrary: fc.string({ maxLength: 20 }) },
    { weight: 1, arbitrary: fc.constant("") },
  );
}

// ---- requests ------------------------------------------------------------------

// Path parameters: real and missing catalogs, names that break the pattern,
// encoded slashes (which the router may redirect). Not "." or "..": fetch
// resolves those in the URL before sending, so another route would answer.
const notDots = (s) => s !== "." && s !== "..";
const pathParams = {
  name: fc.oneof(
    fc.constantFrom("demo", "scratch", "nope", "Bad", "a.b", "-x", "/ ", "..."),
    fc.stringMatching(/^[a-z0-9][a-z0-9_-]{0,8}$/),
    fc.string({ minLength: 1, maxLength: 10 }).filter(notDots),
  ),
  id: fc.oneof(fc.constantFrom("p1", "s1", "a/b", "/"), fc.string({ minLength: 1, maxLength: 10 }).filter(notDots)),
};
const keyHeaders = fc.constantFrom(
  {}, { "X-Admin-Key": adminKey }, { Authorization: "Bearer " + adminKey }, { "X-Admin-Key": "wrong" },
  { "X-Orinth-Key": "demo-read-key" }, { "X-Orinth-Key": "wrong-key!" });
const origins = fc.constantFrom({}, {}, { Origin: "http://allowed.example" }, { Origin: "http://evil.example" });

function requestArbitrary(path, method, op, pathItem) {
  const params = [...(pathItem.parameters ?? []), ...(op.parameters ?? [])].map(deref);
  const parts = {};
  for (const p of params) {
    // Explain mostly asks the demo catalog, so that bodies reach the analysis.
    if (p.in === "path") {
      parts["path:" + p.name] = op.operationId === "explain" && p.name === "name"
        ? fc.oneof({ weight: 2, arbitrary: fc.constant("demo") }, { weight: 1, arbitrary: pathParams.name })
        : pathParams[p.name];
    }
    if (p.in === "query") {
      parts["query:" + p.name] = fc.option(fc.oneof(arbitraryOf(p.schema).map(String), fc.string({ maxLength: 4 })),
        { nil: undefined });
    }
  }
  parts.keys = keyHeaders;
  parts.origin = origins;
  const body = op.requestBody && deref(op.requestBody).content["application/json"].schema;
  parts.body = body ? bodyArbitrary(body) : fc.constant(undefined);
  return fc.record(parts).map((r) => {
    let url = path.replace(/\{(\w+)\}/g, (_, n) => encodeURIComponent(r["path:" + n]));
    const query = params.filter((p) => p.in === "query" && r["query:" + p.name] !== undefined)
      .map((p) => `${p.name}=${encodeURIComponent(r["query:" + p.name])}`);
    if (query.length) url += "?" + query.join("&");
    const headers = { ...r.keys, ...r.origin };
    if (r.body !== undefined) headers["Content-Type"] = "application/json";
    return { method: method.toUpperCase(), url, headers, body: r.body };
  });
}

// ---- checks -------------------------------------------------------------------

async function checkReply(base, opPath, req, responses) {
  const res = await fetch(base + req.url, { method: req.method, headers: req.headers, body: req.body, redirect: "manual" });
  const text = await res.text();
  const where = `${req.method} ${req.url} ${JSON.stringify(req.headers)} ${req.body ?? ""}\n-> ${res.status} ${text}`;
  assert.ok(res.status < 500, "server error: " + where);
  const listed = responses[String(res.status)];
  assert.ok(listed, "status not in the document: " + where);
  const response = deref(listed);
  if (!response.content) {
    assert.equal(text, "", "a reply without content has a body: " + where);
    return;
  }
  const type = res.headers.get("content-type");
  assert.ok(type in response.content, `content type ${type} not listed: ` + where);
  const schemaPath = [...opPath, String(res.status)];
  const resolved = listed.$ref ? listed.$ref.slice(2).split("/") : ["paths", ...schemaPath.slice(0, 2), "responses", schemaPath[2]];
  if (type === "application/json") {
    const validate = validatorAt([...resolved, "content", type, "schema"]);
    const ok = validate(JSON.parse(text));
    assert.ok(ok, "body does not match: " + ajv.errorsText(validate.errors) + "\n" + where);
  }
}

// ---- run ----------------------------------------------------------------------

const server = await startOrinthd(bin, {
  rateLimitPerSecond: -1,
  allowedOrigins: ["http://allowed.example"],
  catalogs: { demo: { ...demoCatalog, readKey: "demo-read-key" } },
});
let failed = 0;
try {
  await waitForItems(server.url, "demo");
  const admin = { "X-Admin-Key": adminKey, "Content-Type": "application/json" };
  // A catalog the API owns, so item writes and deletes have something to act on.
  const reset = async () => {
    await fetch(server.url + "/v1/catalogs/scratch", { method: "PUT", headers: admin, body: JSON.stringify(demoCatalog.schema) });
    await fetch(server.url + "/v1/catalogs/scratch/items", {
      method: "PUT", headers: admin,
      body: JSON.stringify([{ id: "s1", values: { price: 10, colour: "red", features: ["wifi"] } },
        { id: "s2", values: { price: 20, colour: "blue", features: ["gps", "wifi"] } }]),
    });
  };
  for (const [path, pathItem] of Object.entries(doc.paths)) {
    for (const method of ["get", "put", "post", "delete", "options"]) {
      const op = pathItem[method];
      if (!op) continue;
      await reset();
      const property = fc.asyncProperty(requestArbitrary(path, method, op, pathItem), (req) =>
        checkReply(server.url, [path, method], req, op.responses));
      const out = await fc.check(property, { numRuns: runs });
      if (out.failed) {
        failed++;
        console.error(`FAIL ${method.toUpperCase()} ${path}\n${out.errorInstance?.message ?? ""}\n${fc.defaultReportMessage(out)}`);
      } else {
        console.log(`ok   ${method.toUpperCase()} ${path} (${out.numRuns} cases)`);
      }
    }
  }

  // Bodies that reach the analysis with the optional parts mixed in: besides
  // matching the document, the reply holds exactly the parts asked for,
  // sized as asked.
  const explainOp = doc.paths["/v1/catalogs/{name}/explain"].post;
  const asked = fc.record({
    constraints: fc.array(demoConstraint(fc.double({ min: 1e-3, max: 1e6, noNaN: true })), { maxLength: 6 }),
    minItems: fc.integer({ min: 0, max: 40 }),
    maxSize: fc.integer({ min: 0, max: 6 }),
    order: fc.constantFrom("cost", "canonical"),
    withoutCounts: fc.boolean(),
    preview: fc.integer({ min: 0, max: 20 }),
    members: fc.boolean(),
    pareto: fc.boolean(),
    whyNot: fc.array(fc.constantFrom("pho-1000", "tab-1001", "hea-1075", "nope"), { maxLength: 20 }),
    partial: fc.boolean(),
  }, { requiredKeys: ["constraints"] });
  const analysis = fc.asyncProperty(asked, async (body) => {
    const req = { method: "POST", url: "/v1/catalogs/demo/explain", headers: admin, body: JSON.stringify(body) };
    await checkReply(server.url, ["/v1/catalogs/{name}/explain", "post"], req, explainOp.responses);
    const res = await fetch(server.url + req.url, req);
    if (res.status !== 200) return;
    const reply = await res.json();
    const where = JSON.stringify(body) + "\n-> " + JSON.stringify(reply);
    for (const part of ["preview", "whyNot"]) assert.equal(part in reply, part in body, part + ": " + where);
    assert.equal("withoutCounts" in reply, body.withoutCounts === true, "withoutCounts: " + where);
    assert.equal("complete" in reply, body.partial === true, "complete: " + where);
    if (body.withoutCounts) assert.equal(reply.withoutCounts.length, body.constraints.length, where);
    if ("preview" in body) assert.ok(reply.preview.length <= body.preview, where);
    if ("whyNot" in body) assert.deepEqual(reply.whyNot.map((w) => w.id), body.whyNot, where);
    for (const r of reply.relaxations) {
      assert.equal("preview" in r, "preview" in body, where);
      assert.equal("members" in r, body.members === true, where);
      assert.equal("pareto" in r, body.pareto === true, where);
      if ("preview" in body) assert.ok(r.preview.length <= Math.min(body.preview, r.results), where);
    }
    const locks = body.constraints.some((c) => c.locked);
    for (const k of reply.conflicts) assert.equal("relaxable" in k, locks, where);
  });
  const out = await fc.check(analysis, { numRuns: runs });
  if (out.failed) {
    failed++;
    console.error(`FAIL explain analyses\n${out.errorInstance?.message ?? ""}\n${fc.defaultReportMessage(out)}`);
  } else {
    console.log(`ok   explain analyses (${out.numRuns} cases)`);
  }
} finally {
  await server.stop();
}
if (failed) {
  console.error(`${failed} operation(s) failed`);
  process.exit(1);
}
