// A small client for orinthd's public routes: explain and attributes.
// An ES module without dependencies; it runs in browsers and in Node 18+.
//
//   import { createClient } from "./orinthd.js";
//   const shop = createClient({ baseUrl: "https://search.example", readKey: "..." });
//   const facets = await shop.attributes("products", { top: 20 });
//   const answer = await shop.explain("products", {
//     constraints: [{ attr: "price", op: "le", value: 300 }],
//     minItems: 5,
//   });

/**
 * @typedef {"eq"|"ne"|"le"|"ge"|"in"|"notIn"|"allOf"|"anyOf"|"noneOf"} Op
 *
 * @typedef {object} Constraint
 * @property {string} attr  the attribute's name
 * @property {Op} op
 * @property {number|string} [value]  operand of eq, ne, le, ge
 * @property {Array<number|string>} [values]  operand of in, notIn and the set operators
 *
 * @typedef {object} ExplainRequest
 * @property {Constraint[]} constraints
 * @property {number} [minItems]  items needed (default 1)
 * @property {number} [maxSize]  largest reported relaxation or conflict
 * @property {"cost"|"canonical"} [order]
 *
 * @typedef {object} Change
 * @property {number} constraint  position in the request's constraints
 * @property {"clear"|"adapt"} action
 * @property {number} [value]  the new bound, for "adapt"
 * @property {number} cost
 *
 * @typedef {object} Relaxation
 * @property {Change[]} changes
 * @property {number} results  items it would yield
 * @property {number} cost
 *
 * @typedef {object} Conflict
 * @property {number[]} constraints  positions, ascending
 * @property {Change[]} local
 *
 * @typedef {object} ExplainReply
 * @property {number} items
 * @property {number} matching
 * @property {boolean} success
 * @property {Relaxation[]} relaxations
 * @property {Conflict[]} conflicts
 * @property {number} tookMs
 *
 * @typedef {object} ValueCount
 * @property {string} value
 * @property {number} count
 *
 * @typedef {object} Attribute
 * @property {string} name
 * @property {"numeric"|"text"|"set"} kind
 * @property {number} items  live items with a value
 * @property {number} [min]  numeric, when some item has a value
 * @property {number} [max]
 * @property {number} [distinct]  text and set
 * @property {ValueCount[]} [values]  text and set: the most frequent first
 *
 * @typedef {object} Attributes
 * @property {string} name
 * @property {number} items
 * @property {Attribute[]} attributes
 *
 * @typedef {object} ClientOptions
 * @property {string} [baseUrl]  the service, e.g. "https://search.example"; "" for the page's own
 * @property {string} [readKey]  sent as X-Orinth-Key
 * @property {typeof fetch} [fetch]  defaults to the global fetch
 *
 * @typedef {object} CallOptions
 * @property {AbortSignal} [signal]
 */

/** A refused request: the reply's status, error code and message. */
export class OrinthdError extends Error {
  /**
   * @param {number} status
   * @param {string} code  e.g. "rate_limited", "bad_constraint"
   * @param {string} message
   * @param {number|null} retryAfter  seconds, from Retry-After (429 and 503)
   */
  constructor(status, code, message, retryAfter) {
    super(message);
    this.name = "OrinthdError";
    this.status = status;
    this.code = code;
    this.retryAfter = retryAfter;
  }
}

/**
 * @param {ClientOptions} [options]
 */
export function createClient(options = {}) {
  const baseUrl = (options.baseUrl ?? "").replace(/\/+$/, "");
  const doFetch = options.fetch ?? globalThis.fetch.bind(globalThis);
  const headers = options.readKey ? { "X-Orinth-Key": options.readKey } : {};

  /** @returns {Promise<any>} */
  async function call(method, path, body, signal) {
    const init = { method, headers: { ...headers }, signal };
    if (body !== undefined) {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    const res = await doFetch(baseUrl + path, init);
    const text = await res.text();
    let data = null;
    try {
      data = text ? JSON.parse(text) : null;
    } catch {
      data = null;
    }
    if (!res.ok) {
      const retry = res.headers.get("Retry-After");
      throw new OrinthdError(
        res.status,
        data?.error ?? "http_" + res.status,
        data?.message ?? text.trim(),
        retry === null ? null : Number(retry),
      );
    }
    return data;
  }

  const catalogPath = (name) => "/v1/catalogs/" + encodeURIComponent(name);

  return {
    /**
     * Explains a constraint query over a catalog.
     * @param {string} catalog
     * @param {ExplainRequest} request
     * @param {CallOptions} [opts]
     * @returns {Promise<ExplainReply>}
     */
    explain(catalog, request, opts = {}) {
      return call("POST", catalogPath(catalog) + "/explain", request, opts.signal);
    },

    /**
     * The catalog's attributes with their bounds and most frequent values.
     * @param {string} catalog
     * @param {CallOptions & {top?: number}} [opts]  top: values per attribute (0 to 100, default 10)
     * @returns {Promise<Attributes>}
     */
    attributes(catalog, opts = {}) {
      const query = opts.top === undefined ? "" : "?top=" + encodeURIComponent(String(opts.top));
      return call("GET", catalogPath(catalog) + "/attributes" + query, undefined, opts.signal);
    },
  };
}

/**
 * The constraints after applying a relaxation: cleared ones are removed,
 * adapted ones take their new bound. Positions refer to constraints.
 * @param {Constraint[]} constraints
 * @param {Relaxation} relaxation
 * @returns {Constraint[]}
 */
export function applyRelaxation(constraints, relaxation) {
  const byPos = new Map(relaxation.changes.map((c) => [c.constraint, c]));
  const out = [];
  constraints.forEach((c, i) => {
    const change = byPos.get(i);
    if (!change) out.push(c);
    else if (change.action === "adapt") out.push({ ...c, value: change.value });
  });
  return out;
}
